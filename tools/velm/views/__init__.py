"""The views of the results: the table (`table`), the terminal's summary
(`summary`), the chart (`chart`), the results page (`page`), a run's results
folder (`results_folder`), and velm-matrix's compare and report of results
files (`compare`, `report`)."""
