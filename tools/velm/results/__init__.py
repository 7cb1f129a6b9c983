"""The results: the results model (`schema`: a class for each level of a
results file, which writes it, reads it back and checks it), the words of
its checks (`checks`), and what was measured where with the machine's state
(`provenance`). Below the views, which render them, and the commands, which
write them."""
