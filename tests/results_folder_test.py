"""A run's results folder (velm.views.results_folder): its files are those of
the views modules that name one, found without a list, so that a module
dropped into the views package is written, named and owned by the folder
with no other change.

Usage: results_folder_test.py [unittest options]
"""

import json
import os
import tempfile
import unittest

from velm_package import HERE
from velm import configurations, views
from velm.views import results_folder

TODAY = ("results.md", "results.json", "chart.svg")
TODAY_WORDS = "results.md with every compile command, results.json, chart.svg"

# A format of the folder's, as a new views module would be.
EXTRA = '''
FOLDER_FILE = "rows.tsv"
FOLDER_ORDER = {order}
FOLDER_WORDS = "rows.tsv a configuration a line"


def folder_text(configs, baseline, provenance):
    return "".join(f"{{c.name}}\\t{{c.kind}}\\n" for c in configs)
'''


def provenance():
    with open(os.path.join(HERE, "fixtures", "results", "host-a-busy.json"),
              encoding="utf-8") as file:
        return json.load(file)["provenance"]


def configuration():
    return configurations.Configuration(name="host:g++:-O2", target="host",
                                        provenance={"target": "host", "compiler": "g++",
                                                    "flags": "-O2"})


class Formats(unittest.TestCase):

    def test_the_folder_holds_the_table_the_results_file_and_the_chart(self):
        self.assertEqual(results_folder.folder_files(), TODAY)
        self.assertEqual(results_folder.folder_words(), TODAY_WORDS)

    def test_a_module_dropped_into_the_views_package_is_written_in_its_order(self):
        cases = [
            # (its FOLDER_ORDER, the folder's files in order)
            (4, TODAY + ("rows.tsv",)),
            (0, ("rows.tsv",) + TODAY),
        ]
        for order, files in cases:
            with self.subTest(order=order), tempfile.TemporaryDirectory() as fixture, \
                    tempfile.TemporaryDirectory() as folder:
                # A fixture folder on the package's path, its module a fresh name each case.
                name = f"rows_tsv_{order}"
                with open(os.path.join(fixture, name + ".py"), "w", encoding="utf-8") as file:
                    file.write(EXTRA.format(order=order))
                views.__path__.append(fixture)
                try:
                    self.assertEqual(results_folder.folder_files(), files)
                    words = results_folder.folder_words()
                    self.assertIn("rows.tsv a configuration a line", words)
                    self.assertIn(TODAY_WORDS, words)
                    out = results_folder.Output(folder, created=True)
                    out.write([configuration()], None, provenance())
                    out.close()
                    self.assertEqual(sorted(os.listdir(folder)), sorted(files))
                    with open(os.path.join(folder, "rows.tsv"), encoding="utf-8") as file:
                        self.assertEqual(file.read(), "host:g++:-O2\tnative\n")
                    with open(os.path.join(folder, "results.json"), encoding="utf-8") as file:
                        self.assertEqual(json.load(file)["configurations"][0]["name"],
                                         "host:g++:-O2")
                    # The run owns the new file as it owns the others.
                    self.assertTrue(out.remove_if_own())
                finally:
                    views.__path__.remove(fixture)
        self.assertEqual(results_folder.folder_files(), TODAY)


if __name__ == "__main__":
    unittest.main()
