"""A velm-matrix run's results document (results.json): the run's provenance,
its baseline and a document a configuration, as velm.results.schema checks
and reads them back."""

from ..configurations import PHASES, log_files
from .schema import SCHEMA_VERSION


def configuration_status(c):
    """(status, reason): "FAILED" with the first failure, "interrupted" with
    what stopped its rounds, or "ok"."""
    if c.failure:
        return "FAILED", c.failure
    rating = c.phases.get("rating", {})
    if rating.get("status") == "interrupted":
        return "interrupted", rating["detail"]
    return "ok", None


def configuration_document(c):
    status, reason = configuration_status(c)
    return {"name": c.name, "target": c.target, "kind": c.kind,
            "status": status, "reason": reason,
            "failed_phase": c.failed_phase, "note": c.note,
            "phases": {name: c.phases.get(name, {"status": "skipped", "detail": None})
                       for name in PHASES},
            "counts": c.counts, "size": c.size, "count": c.count, "runs": c.runs,
            "rating": c.rating(), "timed": c.timed, "host_clock": c.host_clock,
            "copies": c.copies, **c.provenance,
            **({"stderr_files": log_files(c)} if c.logs else {})}


def results_document(configs, baseline, provenance):
    return {
        "schema_version": SCHEMA_VERSION,
        "provenance": provenance,
        "baseline": baseline.name if baseline else None,
        "configurations": [configuration_document(c) for c in configs],
    }
