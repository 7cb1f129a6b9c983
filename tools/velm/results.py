"""Results files: written as a run goes, read back by compare and report."""

import json
import os

from .chart import svg_chart
from .cli import Usage
from .configurations import Configuration
from .table import markdown

SCHEMA_VERSION = 2


def results_document(configs, baseline, provenance):
    return {
        "schema_version": SCHEMA_VERSION,
        "provenance": provenance,
        "baseline": baseline.name if baseline else None,
        "configurations": [
            {"name": c.name, "kind": c.kind, "status": "FAILED" if c.failure else "ok",
             "reason": c.failure, "note": c.note, "count": c.count, "runs": c.runs,
             "rating": c.rating(), "counts": c.counts, "size": c.size, **c.provenance}
            for c in configs
        ],
    }


def write_results(out_dir, configs, baseline, provenance):
    """Writes the three files through temporary names, so that an interrupted
    write leaves the last complete ones."""
    documents = {
        "results.md": markdown(configs, baseline, provenance),
        "results.json": json.dumps(results_document(configs, baseline, provenance), indent=2)
        + "\n",
        "chart.svg": svg_chart([("", configs, baseline)],
                               title=f"velm on {provenance['host_processor']}"),
    }
    for name, text in documents.items():
        path = os.path.join(out_dir, name)
        with open(path + ".tmp", "w", encoding="utf-8") as file:
            file.write(text)
        os.replace(path + ".tmp", path)


def prepare_out(path, force):
    """Checks the results folder before any run; returns (path, created)."""
    if os.path.exists(path) and not os.path.isdir(path):
        raise Usage(f"--out {path} is a file, not a folder")
    created = not os.path.exists(path)
    if not created and os.listdir(path) and not force:
        raise Usage(f"--out {path} already holds files: name a new folder, or add --force to "
                    "overwrite them")
    try:
        os.makedirs(path, exist_ok=True)
        probe = os.path.join(path, ".velm-matrix-probe")
        with open(probe, "w", encoding="utf-8") as file:
            file.write("")
        os.remove(probe)
    except OSError as error:
        raise Usage(f"--out {path} cannot be written: {error.strerror}") from None
    return path, created


def load_results(path):
    try:
        with open(path, encoding="utf-8") as file:
            data = json.load(file)
        if not isinstance(data.get("configurations"), list):
            raise KeyError("configurations")
        return data
    except OSError as error:
        raise Usage(f"cannot read {path}: {error.strerror}") from None
    except (ValueError, KeyError, TypeError, AttributeError):
        raise Usage(f"{path} is not a velm-matrix results.json") from None


def _samples(config):
    runs = config.get("runs") or []
    return [run["runs_per_second"] for run in runs
            if isinstance(run, dict) and isinstance(run.get("runs_per_second"), (int, float))
            and run["runs_per_second"] > 0]


def loaded_configuration(data):
    """A configuration of a results file, as the table and chart read it."""
    return Configuration(
        name=data.get("name", "?"), target=data.get("target") or "?",
        kind=data.get("kind", "native"),
        failure=data.get("reason") or ("FAILED" if data.get("status") == "FAILED" else None),
        counts=data.get("counts"), size=data.get("size"), note=data.get("note"),
        count=data.get("count"), runs=[{"runs_per_second": value} for value in _samples(data)])
