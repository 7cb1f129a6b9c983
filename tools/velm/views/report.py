"""report: results files from several machines in one table and one chart,
each file's rows named by its label, each host's runs per second on an axis
of its own."""

import contextlib
import datetime
import os
import shutil
import sys

from .. import ROOT, formats
from . import page, summary
from .chart import group_coverage, svg_chart
from ..cli import Parser, Usage, write_output
from ..formats import shown_path
from .results_folder import new_folder, prepare_out
from ..results import provenance as provenances
from ..results.schema import ResultsFile, load_results
from .table import has_interval, table_cells

COLUMNS = ("name", "kind", "instructions", "calls", "workload", "per_second", "interval",
           "time_vs_baseline", "status")


def labels_for(files, given):
    """A label for each file: those given with --label, in order, or the
    file's name as given, numbered where one file is named twice."""
    if given:
        if len(given) != len(files):
            raise Usage(f"--label given {formats.counted(len(given), 'time')} for "
                        f"{formats.counted(len(files), 'results file')}: "
                        "give one for each file, in order, or none")
        for label in given:
            if not label.strip() or not label.isprintable():
                raise Usage(f"--label {label!r} is empty or holds a control character")
        repeated = next((label for label in given if given.count(label) > 1), None)
        if repeated is not None:
            raise Usage(f"--label '{repeated}' stands twice: each file needs a label of its own")
        return list(given)
    shown = [shown_path(path) for path in files]
    return [f"{name} (#{position})" if shown.count(name) > 1 else name
            for position, name in enumerate(shown, start=1)]


def host_names(documents):
    """The name that each file's host goes by: its host name, with the
    processor where two hosts share a name."""
    keys = [(d["provenance"]["host_name"] or d["provenance"]["host_processor"],
             d["provenance"]["host_processor"]) for d in documents]
    names = [name for name, _ in set(keys)]
    return [name if names.count(name) == 1 else f"{name} ({processor})"
            for name, processor in keys]


def copies_cells(config):
    """A row of K copies at once, labelled so, its aggregate in the runs
    per second; never a ratio to a single copy's figure."""
    summary = (config.copies or {}).get("summary")
    if not summary:
        return None
    aggregate = summary["aggregate"]
    k = config.copies["k"]
    return {"name": f"{config.name}, {formats.counted(k, 'copy', 'copies')} at once (aggregate)",
            "kind": "native",
            "per_second": formats.rate_full(aggregate["median"]),
            "interval": (f"{formats.rate_full(aggregate['low'])} to "
                         f"{formats.rate_full(aggregate['high'])}"
                         if has_interval(aggregate) else ""),
            "time_vs_baseline": (f"scaling efficiency {summary['efficiency']:.3f}"
                                 if summary["efficiency"] is not None else ""),
            "status": "FAILED" if config.failure else "ok"}


def report_text(files, labels, documents, hosts):
    """The report's Markdown, and the chart's groups: one for each file."""
    lines = ["| results | host | configuration | kind | instructions per run | calls | workload "
             "code (bytes) | runs/s (median) | interval of the median | runs/s vs the file's "
             "baseline | status |",
             "|---|---|---|---|---:|---|---:|---:|---|---|---|"]
    sources, groups = [], []
    for path, label, document, host in zip(files, labels, documents, hosts):
        p = document["provenance"]
        # Each on its one line, whatever a hand-edited file holds.
        sources.append("- " + formats.cell(
            f"{label}: {host}, {p['host_processor']}, {p['date']}; "
            f"{p['logical_processors']} logical processors, {p['os']}; commit {p['commit']}")
            + (f"; from `{shown_path(path)}`" if label != shown_path(path) else ""))
        configs, baseline = ResultsFile.configurations(document)
        coverage = group_coverage(configs)[0]
        if coverage:
            sources[-1] += f"; intervals of the median: {coverage}"
        busy = provenances.busy(p)
        if busy:
            sources[-1] += formats.cell("; WARNING: the machine was busy while velm rated: "
                                        + "; ".join(busy))
        groups.append((f"{label}: {host}, {p['date']}", configs, baseline))
        for config in configs:
            rows = [table_cells(config, baseline), copies_cells(config)]
            for cells in filter(None, rows):
                lines.append(f"| {formats.cell(label)} | {formats.cell(host)} | "
                             + " | ".join(formats.cell(cells.get(column, ""))
                                          for column in COLUMNS) + " |")
    text = ("# velm results from several machines\n\n" + "\n".join(lines) + "\n\n"
            + "\n".join(sources) + "\n\nRuns per second compare only within a host, and each "
            "host's stand on an axis of their own in the chart. Instructions per run do not "
            "depend on the host: they compare across hosts for builds of one instruction set, "
            "and across instruction sets (x86-64 against ARM, ARM state against Thumb) they "
            "count unlike instructions.\n")
    return text, groups


def report(argv):
    parser = Parser(prog="velm-matrix report",
                    description="Merges results files from several machines into one table and "
                                "one chart, a group a file, an axis of runs per second a host.")
    parser.add_argument("files", nargs="+", metavar="RESULTS.json")
    parser.add_argument("--label", action="append", default=[], metavar="NAME",
                        help="the name of a file's rows, once for each file in order "
                             "(default the file's name)")
    parser.add_argument("--out", help="folder for report.md and chart.svg "
                                      "(default results/report-DATE-TIME)")
    parser.add_argument("--force", action="store_true", help="overwrite a folder's files")
    parser.add_argument("--html", metavar="FILE",
                        help="also write a results page: one HTML file with the tables, the "
                             "chart, every routine's counts and the provenance, that loads "
                             "nothing from elsewhere (alone, without --out, no folder is made)")
    args = parser.parse_args(argv)
    if args.out == "":
        parser.error("--out is empty: name a folder, or leave --out out for the default")
    if args.out and os.path.isfile(os.path.join(args.out, "results.json")):
        # Its chart.svg is the run's own.
        raise Usage(f"--out {shown_path(args.out)} holds a velm-matrix run's results "
                    "(results.json), whose chart.svg the report would replace: name another "
                    "folder")
    # Everything that can refuse the input does so before a folder exists.
    labels = labels_for(args.files, args.label)
    documents = [load_results(path) for path in args.files]
    page_path = page.destination(args.html, args.files) if args.html is not None else None
    hosts = host_names(documents)
    text, groups = report_text(args.files, labels, documents, hosts)
    chart = svg_chart(groups, title="velm: results by host", hosts=hosts)
    html = page.results_page(args.files, labels, documents, hosts, text, chart, COLUMNS) \
        if page_path else None
    out_dir, created = None, False
    if args.out:
        out_dir, created = prepare_out(args.out, args.force)
    elif not page_path:
        # A folder of its own, never shared with a report made in the same second.
        out_dir, created = new_folder(
            os.path.join(ROOT, "results"),
            "report-" + datetime.datetime.now().strftime("%Y-%m-%d-%H%M%S")), True
    written = []
    where = out_dir
    try:
        for name, content in (("report.md", text), ("chart.svg", chart)) if out_dir else ():
            path = os.path.join(out_dir, name)
            with open(path, "w", encoding="utf-8") as file:
                written.append(path)
                file.write(content)
        if page_path:
            where = args.html
            page.write_page(page_path, html)
    except OSError as error:
        print(f"velm-matrix: cannot write the report to {shown_path(where)}: {error.strerror}",
              file=sys.stderr)
        if created:
            shutil.rmtree(out_dir, ignore_errors=True)
        else:
            for path in written:
                with contextlib.suppress(OSError):
                    os.remove(path)
        return 1
    # The terminal's summary: the full tables are report.md's and the page's.
    shown = summary.report_lines(labels, documents, hosts,
                                 [(configs, baseline) for _, configs, baseline in groups],
                                 os.path.join(out_dir, "report.md") if out_dir else None)
    if not write_output("\n".join(shown) + "\n"):
        return 1                        # the files stand; the one line said what was lost
    if out_dir:
        print(f"velm-matrix: report in {shown_path(out_dir)} (report.md, chart.svg)",
              file=sys.stderr)
    if page_path:
        print(f"velm-matrix: results page in {shown_path(args.html)}", file=sys.stderr)
    return 0
