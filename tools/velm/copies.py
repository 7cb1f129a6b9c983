"""Several copies of a run at once (velm-matrix --copies K): what their
rounds give together, against the single copy rated in the same rounds."""

import statistics

from . import stats


def new(k):
    return {"k": k, "rounds": [], "summary": None}


def aggregate(runs):
    """The runs per second of copies run at once: all their runs over the
    wall time that they shared, from their common start (the moment they
    were given their count) to the last copy's end. Their runs per second
    summed would count a copy that waited for its processor as if it had
    run beside the others all along."""
    shared = max((run["wall_seconds"] for run in runs), default=0)
    return round(sum(run["count"] for run in runs) / shared, 1) if shared > 0 else None


def add_round(copies, round_number, figures):
    """A round's runs, one a copy, and their aggregate runs per second."""
    copies["rounds"].append({"round": round_number, "runs": figures,
                             "aggregate_runs_per_second": aggregate(figures)})


def refuse_round(copies, round_number, figures, reason):
    """A round whose copies did not each have their processor: its runs
    kept, with the reason, and no aggregate."""
    copies["rounds"].append({"round": round_number, "runs": figures,
                             "aggregate_runs_per_second": None, "refused": reason})


def summary(copies, single_rating):
    """{"aggregate", "copy_medians", "spread", "efficiency"}: the median of
    the rounds' aggregate runs per second with its interval, each copy's
    median over the rounds, the spread between the copies' medians (from the
    slowest to the fastest, over their median), and the scaling efficiency:
    the aggregate's median over K times the single copy's, rated in the
    same rounds. None without a complete round."""
    rounds = [r for r in copies["rounds"] if len(r["runs"]) == copies["k"]
              and r["aggregate_runs_per_second"] is not None]
    if not rounds:
        return None
    aggregate = stats.summary([r["aggregate_runs_per_second"] for r in rounds])
    medians = [round(statistics.median(r["runs"][index]["runs_per_second"] for r in rounds), 1)
               for index in range(copies["k"])]
    middle = statistics.median(medians)
    efficiency = (aggregate["median"] / (copies["k"] * single_rating["median"])
                  if single_rating and single_rating["median"] > 0 else None)
    return {"aggregate": aggregate, "copy_medians": medians,
            "spread": round((max(medians) - min(medians)) / middle, 4),
            "efficiency": round(efficiency, 4) if efficiency is not None else None}
