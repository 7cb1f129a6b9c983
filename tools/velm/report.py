"""report: results files from several machines in one table and one chart."""

import datetime
import os
import sys

from . import ROOT
from .chart import svg_chart
from .cli import Parser
from .results import load_results, loaded_configuration, prepare_out
from .table import table_cells


def report(argv):
    parser = Parser(prog="velm-matrix report",
                                     description="Merges results files from several machines "
                                                 "into one table and one chart, a group a host.")
    parser.add_argument("files", nargs="+", metavar="RESULTS.json")
    parser.add_argument("--out", help="folder for report.md and chart.svg "
                                      "(default results/report-DATE-TIME)")
    parser.add_argument("--force", action="store_true", help="overwrite a folder's files")
    args = parser.parse_args(argv)
    documents = [load_results(path) for path in args.files]
    out_dir = args.out or os.path.join(
        ROOT, "results", "report-" + datetime.datetime.now().strftime("%Y-%m-%d-%H%M%S"))
    out_dir, _ = prepare_out(out_dir, args.force)
    groups = []
    lines = ["| host | configuration | kind | instructions per run | calls | workload code (bytes) "
             "| runs/s (median) | interval of the median | time vs the host's baseline | status |",
             "|---|---|---|---:|---|---:|---:|---|---|---|"]
    hosts = []
    for path, document in zip(args.files, documents):
        p = document.get("provenance", {})
        host = p.get("host_name") or p.get("host_processor", "?")
        heading = f"{host}: {p.get('host_processor', '?')}, {p.get('date', '?')}"
        hosts.append(f"- {heading}; {p.get('logical_processors', '?')} logical processors, "
                     f"{p.get('os', '?')}; commit {p.get('commit', '?')}; from `{path}`")
        configs = [loaded_configuration(c) for c in document["configurations"]]
        baseline = next((c for c in configs if c.name == document.get("baseline")), None)
        groups.append((heading, configs, baseline))
        columns = ("name", "kind", "instructions", "calls", "workload", "per_second",
                   "interval", "time_vs_baseline", "status")
        for config in configs:
            cells = table_cells(config, baseline)
            lines.append(f"| {host} | " + " | ".join(cells[column] for column in columns) + " |")
    text = ("# velm results from several machines\n\n" + "\n".join(lines) + "\n\n"
            + "\n".join(hosts) + "\n\nRuns per second compare only within a host; "
            "instructions per run compare across hosts and targets.\n")
    with open(os.path.join(out_dir, "report.md"), "w", encoding="utf-8") as file:
        file.write(text)
    with open(os.path.join(out_dir, "chart.svg"), "w", encoding="utf-8") as file:
        file.write(svg_chart(groups, title="velm: results by host"))
    sys.stdout.write(text)
    print(f"velm-matrix: report in {out_dir} (report.md, chart.svg)", file=sys.stderr)
    return 0
