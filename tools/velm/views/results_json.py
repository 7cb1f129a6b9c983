"""The results folder's results.json: the results model's own writing of
the file (velm.results.schema), read back by compare, report and the page."""

from ..results.schema import ResultsFile

# The results folder's results file (see results_folder).
FOLDER_FILE = "results.json"
FOLDER_ORDER = 2


def folder_text(configs, baseline, provenance):
    return ResultsFile.text(configs, baseline, provenance)
