"""page: the results page of `velm-matrix report --html FILE`, one HTML file
that holds all it shows: the tables, the chart as inline SVG, the calls and
instructions of every routine, the provenance of each file and each build,
and the report's notes and warnings. It has no script and loads nothing
(a policy in the page forbids every fetch), so that it reads offline and
travels as a mail's attachment. Every text that comes from a results file is
escaped: a name holding `<script>` or `&` shows as those characters."""

import html
import re

from .. import formats, outputfile
from ..cli import Usage
from ..configurations import PHASES
from ..results import provenance as provenances
from ..results.schema import ResultsFile
from .table import cycle_figures, has_interval, markdown, table_cells
from ..workload import CALLS_PER_RUN, COUNTED, DIVISION

# Nothing may be fetched: no image, font, style sheet, frame or script; the
# page's own <style> alone is allowed.
POLICY = "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'"

# The headings of the table cells (table.table_cells), by key; a cell of
# another key shows under its key's words.
HEADINGS = {
    "name": "configuration", "kind": "kind", "instructions": "instructions per run",
    "instructions_ratio": "ratio to baseline",
    "cycles": "estimated cycles per run (band)", "cycles_ratio": "cycles ratio to baseline",
    "per_mhz": "runs/s per MHz (band)", "calls": "calls", "workload": "workload code (bytes)",
    "sections": "text / data / bss", "per_second": "runs/s (median)",
    "interval": "interval of the median", "time_vs_baseline": "runs/s vs baseline",
    "status": "status",
}
# Cells that hold figures, set right as in the text tables.
NUMERIC = {"instructions", "instructions_ratio", "cycles", "cycles_ratio", "per_mhz", "workload",
           "per_second"}
# The page fits a window of 1280 px without scrolling sideways: the tables
# wrap their texts (a figure stays on its line), the chart shrinks to the
# width, and a compile command scrolls in a box of its own.
STYLE = """
body { font-family: sans-serif; font-size: 14px; color: #222; margin: 1.5em; }
h1 { font-size: 22px; } h2 { font-size: 18px; margin-top: 2em; border-bottom: 1px solid #ccc; }
h3 { font-size: 15px; margin-top: 1.5em; }
table { border-collapse: collapse; margin: 0.5em 0 1em; max-width: 100%; }
th, td { border: 1px solid #ccc; padding: 3px 6px; vertical-align: top; text-align: left; }
th { background: #f2f2f2; font-weight: bold; }
td { overflow-wrap: break-word; }
td:first-child { min-width: 15em; }
span.whole { white-space: nowrap; }
td.number { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.number.band { white-space: normal; overflow-wrap: normal; }
tr.failed td { background: #fbe9ec; }
tr.group th { background: #e6e6e6; }
td.fault { color: #b00020; font-weight: bold; }
.warnings li { color: #b00020; }
dl { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: 2px 12px; }
dt { font-weight: bold; } dd { margin: 0; min-width: 0; overflow-wrap: anywhere; }
dd ul { margin: 0; padding-left: 1.2em; }
code { font-family: monospace; font-size: 13px; overflow-wrap: anywhere; }
.chart svg { max-width: 100%; height: auto; }
pre.command { font-size: 12px; margin: 2px 0 6px; padding: 4px 6px; background: #f7f7f7;
              border: 1px solid #ddd; overflow-x: auto; max-width: 100%; box-sizing: border-box; }
ul.commands { padding-left: 1.2em; } ul.commands li { min-width: 0; }
"""


def visible(text):
    """`text` with every character that would not show as itself (control
    characters, lone surrogates, separators other than the space) written
    as its escape, as Python writes it: a name holding a tab shows \\t."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in str(text))


def escaped(text):
    """`text` as HTML text or an attribute's value: nothing in it is markup."""
    return html.escape(visible(text), quote=True)


def prose(line):
    """A line of the text report in HTML: escaped, its `code` spans as code."""
    parts = escaped(line).split("`")
    if len(parts) % 2 == 0:             # an odd backtick stays one
        parts[-2:] = ["`".join(parts[-2:])]
    return "".join(f"<code>{part}</code>" if index % 2 else part
                   for index, part in enumerate(parts))


def notes(text):
    """The text report's lines other than its headings and tables, in HTML:
    paragraphs, and lists of the lines that start with '- '."""
    out, listed = [], False
    for line in text.splitlines():
        if not line.strip() or line.startswith(("#", "|")):
            if listed:
                out.append("</ul>")
                listed = False
            continue
        if line.startswith("- "):
            if not listed:
                out.append("<ul>")
                listed = True
            out.append(f"<li>{prose(line[2:])}</li>")
            continue
        if listed:
            out.append("</ul>")
            listed = False
        out.append(f"<p>{prose(line)}</p>")
    if listed:
        out.append("</ul>")
    return out


# A name's parts up to this long never break inside: a flag, a compiler, a
# target; a longer one may, so that no cell is wider than the window.
WHOLE_PART = 30
NAME_PART_RE = re.compile(r"[^: ]*:|[^: ]+| +")


def name_html(text):
    """A configuration's name as HTML that breaks only at sensible points:
    after a ':' (a <wbr>) and at its spaces, never inside a target, a
    compiler or a flag (-O2 stays whole, however narrow the column)."""
    out = []
    for part in NAME_PART_RE.findall(visible(text)):
        if part.isspace() or len(part) > WHOLE_PART:
            out.append(escaped(part))
        else:
            out.append(f'<span class="whole">{escaped(part)}</span>')
        if part.endswith(":"):
            out.append("<wbr>")
    return "".join(out)


def table(headings, rows, classes=None, css=""):
    """A table: `rows` are (cells, the row's class or None), or (a heading, "group")
    for a row that heads the rows below it across the table; `classes` gives
    a column, by its index, a class of its own; a cell given as (text, class)
    has that class too. A first column of configurations breaks its names
    only at sensible points (name_html)."""
    classes = classes or {}
    names = headings[0] == "configuration"

    def cell(index, value):
        value, own = value if isinstance(value, tuple) else (value, None)
        css_class = " ".join(c for c in (classes.get(index), own) if c)
        text = name_html(value) if names and index == 0 else escaped(value)
        return (f'<td class="{css_class}">' if css_class else "<td>") + f"{text}</td>"
    out = [f'<table class="{css}">',
           "<thead><tr>" + "".join(f"<th>{escaped(h)}</th>" for h in headings) + "</tr></thead>",
           "<tbody>"]
    for cells, row_class in rows:
        if row_class == "group":
            out.append(f'<tr class="group"><th colspan="{len(headings)}">{escaped(cells)}</th>'
                       "</tr>")
            continue
        out.append((f'<tr class="{row_class}">' if row_class else "<tr>")
                   + "".join(cell(index, value) for index, value in enumerate(cells)) + "</tr>")
    out.append("</tbody></table>")
    return out


def numbers(indices):
    return dict.fromkeys(indices, "number")


def column_classes(keys):
    """Figures set right; the status, which can be long, wraps."""
    return {index: "number" if key in NUMERIC else "text" for index, key in enumerate(keys)
            if key in NUMERIC or key == "status"}


def _configurations(document):
    return ResultsFile.configurations(document)


def group_heading(label, host, document):
    """The row that names a file above its configurations, once."""
    return f"{label}: {host}, {document['provenance']['date']}"


def summary_table(labels, documents, hosts, columns):
    """Every file's configurations in one table, with the text report's
    columns; each file named once, in a row above its configurations."""
    headings = [HEADINGS.get(c, c.replace("_", " ")) for c in columns]
    if "time_vs_baseline" in columns:
        headings[columns.index("time_vs_baseline")] = "runs/s vs the file's baseline"
    rows = []
    for label, document, host in zip(labels, documents, hosts):
        configs, baseline = _configurations(document)
        rows.append((group_heading(label, host, document), "group"))
        for config in configs:
            cells = table_cells(config, baseline)
            rows.append(([cells[c] for c in columns], "failed" if config.failure else None))
    return table(headings, rows, column_classes(columns), css="summary")


# A file's own tables split the cells in two, so that each fits the window:
# the figures of speed, and those of work and code.
SPEED = ("name", "kind", "instructions", "cycles", "per_mhz", "per_second", "interval",
         "time_vs_baseline", "status")
WORK = ("name", "instructions_ratio", "cycles_ratio", "calls", "workload", "sections")


def full_tables(configs, baseline):
    """One file's tables: every cell that the text tables have, those that no
    row fills left out."""
    cells = [table_cells(config, baseline) for config in configs]
    out = []
    for columns, css in ((SPEED, "configurations"), (WORK, "work")):
        keys = [key for key in columns if key in ("name", "status")
                or any(row[key] for row in cells)]
        rows = [([row[key] for key in keys], "failed" if config.failure else None)
                for row, config in zip(cells, configs)]
        out += table([HEADINGS.get(key, key.replace("_", " ")) for key in keys], rows,
                     column_classes(keys), css=css)
    copied = [c for c in configs if (c.copies or {}).get("summary")]
    if copied:
        out.append("<h3>Copies at once</h3>")
        rows = []
        for config in copied:
            summary, rating = config.copies["summary"], config.rating()
            aggregate = summary["aggregate"]
            rows.append(([config.name, str(config.copies["k"]),
                          formats.rate_full(aggregate["median"]),
                          f"{formats.rate_full(aggregate['low'])} to "
                          f"{formats.rate_full(aggregate['high'])}" if has_interval(aggregate)
                          else "",
                          ", ".join(formats.rate_full(v) for v in summary["copy_medians"]),
                          formats.coverage(summary["spread"]),
                          formats.rate_full(rating["median"]) if rating else "",
                          f"{summary['efficiency']:.3f}" if summary["efficiency"] is not None
                          else ""], "failed" if config.failure else None))
        out += table(["configuration", "copies", "aggregate runs/s (median)",
                      "interval of the median", "each copy's median runs/s",
                      "spread between copies", "one copy's runs/s, same rounds",
                      "scaling efficiency"], rows, numbers((1, 2, 5, 6, 7)), css="copies")
    return out


def routine_names(configs, key):
    """The routines of the counts' `key`, the workload's first, in its order."""
    names = [name for name in COUNTED if any(
        name in (c.counts or {}).get(key, {}) for c in configs)]
    for config in configs:
        names += [name for name in (config.counts or {}).get(key, {}) if name not in names]
    return names


def _figure(value):
    return f"{value:g}" if isinstance(value, (int, float)) else ""


def routine_tables(configs):
    """Calls per run of every routine against the workload's (those that
    differ marked), the instructions in each routine's own code, and, on a
    modelled core, the estimated cycles there."""
    names = routine_names(configs, "calls_per_run")
    workload = [_figure(CALLS_PER_RUN[name]) if name in CALLS_PER_RUN else
                "0 or 1" if name == DIVISION else "" for name in names]
    rows = [(["the workload"] + workload, None)]
    for config in configs:
        counted = (config.counts or {}).get("calls_per_run")
        if counted is None:
            rows.append(([config.name] + ["not counted"] * len(names), None))
            continue
        expected = dict(CALLS_PER_RUN,
                        **({DIVISION: 1} if DIVISION in counted else {}))
        # A count that is not the workload's is marked, and a routine never called shows 0.
        rows.append(([config.name] + [
            (_figure(counted.get(name, 0)), "fault") if name in expected
            and counted.get(name, 0) != expected[name] else _figure(counted.get(name, ""))
            for name in names], "failed" if config.failure else None))
    out = ["<h3>Calls per run</h3>"]
    out += table(["configuration"] + names, rows, numbers(range(1, len(names) + 1)), css="calls")
    own = routine_names(configs, "own_instructions_per_run")
    rows = []
    for config in configs:
        counted = (config.counts or {}).get("own_instructions_per_run")
        rows.append(([config.name] + ([formats.instructions(counted[name]) if name in counted
                                       else "" for name in own]
                                      if counted is not None else ["not counted"] * len(own)),
                     "failed" if config.failure else None))
    out.append("<h3>Instructions per run in each routine's own code (callees excluded)</h3>")
    out += table(["configuration"] + own, rows, numbers(range(1, len(own) + 1)), css="own")
    modelled = [c for c in configs if cycle_figures(c)]
    if modelled:
        names = [name for name in COUNTED
                 if any(name in cycle_figures(c)["own"] for c in modelled)]
        rows = []
        for config in modelled:
            own_cycles = cycle_figures(config)["own"]
            rows.append(([config.name, cycle_figures(config)["core"]] + [
                f"{formats.cycles(band['estimate'])} ({formats.cycles(band['low'])} to "
                f"{formats.cycles(band['high'])})"
                if (band := own_cycles.get(name)) else "" for name in names], None))
        out.append("<h3>Estimated cycles per run in each routine's own code (band)</h3>")
        # A band wraps under its estimate where the window is narrow.
        out += table(["configuration", "core model"] + names, rows,
                     dict.fromkeys(range(2, len(names) + 2), "number band"), css="own-cycles")
    return out


def phases_table(configs):
    """Each configuration's phases: ok, FAILED or skipped, with why."""
    rows = []
    for config in configs:
        cells = [config.name]
        for phase in PHASES:
            result = config.phases.get(phase, {"status": "skipped", "detail": None})
            shown = result["status"] + (f": {result['detail']}" if result["detail"] else "")
            cells.append((shown, "text fault") if result["status"] == "FAILED" else
                         (shown, "text") if result["detail"] else shown)
        rows.append((cells, "failed" if config.failure else None))
    return table(["configuration"] + list(PHASES), rows, css="phases")


def builds_table(document):
    """How each configuration was built and run, as its results file says;
    the columns that no configuration fills left out. The compile commands
    follow, each in a box of its own that scrolls where the command is long."""
    headings = ["configuration", "target", "prebuilt program", "compiler", "flags",
                "linker flags", "emulator", "rated at"]
    rows = []
    for c in document["configurations"]:
        rows.append([c["name"], c["target"], c.get("prebuilt") or "",
                     c.get("compiler_version") or c.get("compiler") or "", c.get("flags") or "",
                     c.get("linker_flags") or "", c.get("emulator_version") or c.get("emulator")
                     or "", c.get("rated_at") or ""])
    kept = [index for index in range(len(headings))
            if index < 2 or any(row[index] for row in rows)]
    out = table([headings[index] for index in kept],
                [([row[index] for index in kept], None) for row in rows], css="builds")
    built = [c for c in document["configurations"] if c.get("compile_commands")]
    if built:
        out.append('<h3>Compile commands</h3><ul class="commands">')
        for c in built:
            out.append(f"<li>{escaped(c['name'])}"
                       + "".join(f'<pre class="command">{escaped(unit)}: {escaped(command)}</pre>'
                                 for unit, command in sorted(c["compile_commands"].items()))
                       + "</li>")
        out.append("</ul>")
    return out


# The words of the keys inside the provenance's entries (the host's clock,
# the copies' plan).
WORDS = {"cpu": "processor", "mhz": "MHz", "cpuinfo_mhz": "/proc/cpuinfo's MHz",
         "scaling_cur_mhz": "cpufreq's current MHz", "min_mhz": "cpufreq's least MHz",
         "max_mhz": "cpufreq's greatest MHz", "smt_sibling_of": "SMT sibling of",
         "k": "copies", "plan": "processors of the copies", "counter": "cycle counter",
         "system": "what the system says", "refused": "no figure because"}


def words(key):
    """A field of a provenance entry in words (the registry's for a key of its own)."""
    return WORDS.get(key, provenances.words(key))


def scalar(value):
    """A value of the provenance in words: yes or no, none, a list's items."""
    if isinstance(value, bool):
        return "yes" if value else "no"
    if value is None:
        return "none"
    if isinstance(value, list):
        return ", ".join(scalar(v) for v in value)
    return str(value)


def readable(value):
    """A value of the provenance as HTML: an entry of several fields a list
    of them, each field in words; never the file's JSON."""
    if isinstance(value, dict) and value:
        if all(isinstance(v, dict) for v in value.values()):
            # Keyed entries (the topology, by processor): a line each.
            return "<ul>" + "".join(f"<li>{escaped(words(k))}: {escaped(flat(v))}</li>"
                                    for k, v in value.items()) + "</ul>"
        return "<ul>" + "".join(f"<li>{escaped(words(k))}: {readable(v)}</li>"
                                for k, v in value.items()) + "</ul>"
    if isinstance(value, list) and value and all(isinstance(v, dict) for v in value):
        return "<ul>" + "".join(f"<li>{escaped(flat(v))}</li>" for v in value) + "</ul>"
    return escaped(scalar(value))


def flat(entry):
    """A small entry on one line: 'round 1, when before, MHz 3213.0'."""
    return ", ".join(f"{words(k)} {scalar(v) if not isinstance(v, dict) else flat(v)}"
                     for k, v in entry.items() if v is not None)


def provenance_list(path, provenance):
    out = ["<dl class=\"provenance\">", f"<dt>results file</dt><dd><code>{escaped(path)}</code>"
           "</dd>"]
    for key, value in provenance.items():
        # A key that the registry says in words, in its words; an entry of
        # several fields, field by field.
        shown = escaped(provenances.shown(key, value, provenance)) \
            if provenances.says_itself(key) else readable(value)
        out.append(f"<dt>{escaped(provenances.words(key))}</dt><dd>{shown}</dd>")
    out.append("</dl>")
    return out


def embedded_chart(svg):
    """The chart's SVG, inside HTML: its namespace is the HTML parser's own,
    and a view box lets it shrink to a narrow window."""
    svg = "\n".join(visible(line) for line in svg.splitlines())
    return re.sub(r'<svg xmlns="http://www.w3.org/2000/svg" width="([\d.]+)" height="([\d.]+)"',
                  r'<svg viewBox="0 0 \1 \2" width="\1" height="\2"', svg, count=1)


def clock_warnings(labels, documents):
    """A line for each file whose host clock disagrees with what the system says."""
    return [f"{label}: the host's clock: {clock['disagreement']}" for label, document in
            zip(labels, documents)
            if (clock := document["provenance"].get("host_clock")) and clock.get("disagreement")]


def failures(labels, documents):
    """A line for each configuration that FAILED: its reason names the phase;
    and one for each file whose machine was busy while velm rated."""
    return [f"{label}: {c['name']} FAILED: {c['reason']}" for label, document in
            zip(labels, documents) for c in document["configurations"]
            if c["status"] == "FAILED"] + [
        f"{label}: the machine was busy while velm rated: " + "; ".join(busy)
        for label, busy in zip(labels, (provenances.busy(d["provenance"]) for d in documents))
        if busy]


def results_page(files, labels, documents, hosts, report_text, chart, columns):
    """The page: `report_text` and `chart` are the text report and its chart,
    whose words and figures it shows; `columns` the text table's."""
    title = "velm results: " + ", ".join(labels)
    out = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
           f'<meta http-equiv="Content-Security-Policy" content="{POLICY}">',
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           f"<title>{escaped(title)}</title>", f"<style>{STYLE}</style>", "</head>", "<body>",
           "<h1>velm results from " + ("one results file" if len(files) == 1 else
                                        f"{len(files)} results files") + "</h1>",
           "<ul class=\"files\">"]
    for label, host, document, index in zip(labels, hosts, documents, range(1, len(files) + 1)):
        out.append(f'<li><a href="#file-{index}">{escaped(label)}</a>: {escaped(host)}, '
                   f"{escaped(document['provenance']['host_processor'])}, "
                   f"{escaped(document['provenance']['date'])}</li>")
    out.append("</ul>")
    failed = failures(labels, documents) + clock_warnings(labels, documents)
    if failed:
        # Only where there are some.
        out.append('<section id="warnings"><h2>Warnings</h2>')
        out.append('<ul class="warnings">' + "".join(f"<li>{escaped(line)}</li>"
                                                     for line in failed) + "</ul>")
        out.append("</section>")
    out.append('<section id="notes"><h2>Notes</h2>')
    out += notes(report_text)
    out.append("</section>")
    out.append('<section id="summary"><h2>Every configuration</h2>')
    out += summary_table(labels, documents, hosts, columns)
    out.append("</section>")
    out.append('<section id="chart"><h2>Chart</h2><div class="chart">')
    out.append(embedded_chart(chart))
    out.append("</div></section>")
    for index, (path, label, document, host) in enumerate(zip(files, labels, documents, hosts),
                                                          start=1):
        configs, baseline = _configurations(document)
        out.append(f'<section id="file-{index}" class="file"><h2>{escaped(label)}: '
                   f"{escaped(host)}, {escaped(document['provenance']['date'])}</h2>")
        out += provenance_list(path, document["provenance"])
        out.append("<h3>Configurations</h3>")
        if configs:
            out += full_tables(configs, baseline)
            out += notes(markdown(configs, baseline, document["provenance"], full=False))
            out += routine_tables(configs)
            out.append("<h3>Phases</h3>")
            out += phases_table(configs)
            out.append("<h3>Builds</h3>")
            out += builds_table(document)
        else:
            out.append("<p>This file holds no configuration.</p>")
        out.append("</section>")
    out += ["</body>", "</html>"]
    return "\n".join(out) + "\n"


# Writing: the place is checked before anything is made, and the page is
# written under a name of its own beside it, then renamed, so that a write that
# fails or is stopped leaves no page cut short.


def destination(path, inputs):
    """The file that `--html PATH` writes, checked (see outputfile.checked)."""
    return outputfile.checked(path, "--html", inputs)


def write_page(target, text):
    """Writes the page to `target` whole, or raises OSError and leaves
    nothing of it (a page that stood there before stays as it was)."""
    outputfile.write_whole(target, text, errors="backslashreplace")
