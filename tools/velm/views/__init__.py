"""The views of the results: the table (`table`), the terminal's summary
(`summary`), the chart (`chart`), the results page (`page`), a run's results
folder (`results_folder`, which writes the file of every module here that
names one: `table`'s results.md, `results_json`'s results.json, `chart`'s
chart.svg), and velm-matrix's compare and report of results files
(`compare`, `report`)."""
