"""The results: the documents of a results file (`document`, velm-matrix's),
their schema, which checks a file and reads it back (`schema`), and what was
measured where (`provenance`). Below the views, which render them, and the
commands, which write them."""
