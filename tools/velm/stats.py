"""The statistics of repeated ratings, distribution-free: a timing on a shared
machine is not normally distributed, and a few slow runs must not decide.

- The interval of a median is the order-statistic interval: the k-th smallest
  to the k-th largest of n samples, with the largest k whose coverage is at
  least 95%. With fewer than six samples no such k exists and the interval
  is the whole range, whose coverage (93.8% for five) it states.
- Two sets of samples differ significantly when the exact two-sided
  Mann-Whitney U test rejects equality at 5%.
"""

import math
import statistics

CONFIDENCE = 0.95
SIGNIFICANCE = 0.05


def median_interval(samples, confidence=CONFIDENCE):
    """(low, high, coverage) of the median of `samples`."""
    ordered = sorted(samples)
    n = len(ordered)
    if n == 0:
        raise ValueError("no samples")
    best = 1
    for k in range(1, n // 2 + 1):
        if _coverage(n, k) >= confidence:
            best = k
        else:
            break
    return ordered[best - 1], ordered[n - best], _coverage(n, best)


def _coverage(n, k):
    """The probability that the k-th smallest and k-th largest of n samples
    enclose the median: 1 - 2 P(B < k) for B binomial(n, 1/2)."""
    below = sum(math.comb(n, i) for i in range(k)) / 2 ** n
    return 1 - 2 * below


def summary(samples):
    low, high, coverage = median_interval(samples)
    return {"median": statistics.median(samples), "low": low, "high": high,
            "coverage": round(coverage, 4), "n": len(samples)}


def intervals_apart(first, second):
    """-1 when `first`'s interval lies wholly below `second`'s, 1 when
    above, 0 when they overlap (the difference is within the noise)."""
    if first["high"] < second["low"]:
        return -1
    if first["low"] > second["high"]:
        return 1
    return 0


def mann_whitney_p(first, second):
    """The exact two-sided p-value of the Mann-Whitney U test (ties count a
    half), from the distribution of U over all splits of the pooled samples."""
    m, n = len(first), len(second)
    if m == 0 or n == 0:
        raise ValueError("no samples")
    # Rank sums, doubled so that the mid-ranks of ties stay whole numbers.
    pooled = sorted([(value, 0) for value in first] + [(value, 1) for value in second])
    doubled = [int(round(2 * rank)) for rank in _mid_ranks([value for value, _ in pooled])]
    observed = sum(rank for rank, (_, sample) in zip(doubled, pooled) if sample == 0)
    # ways[k][total]: the subsets of k pooled items whose doubled ranks sum to total.
    ways = [dict() for _ in range(m + 1)]
    ways[0][0] = 1
    for rank in doubled:
        for k in range(m, 0, -1):
            for total, count in ways[k - 1].items():
                ways[k][total + rank] = ways[k].get(total + rank, 0) + count
    centre = m * (m + n + 1)        # the doubled expected rank sum of the first sample
    distance = abs(observed - centre)
    extreme = sum(count for total, count in ways[m].items() if abs(total - centre) >= distance)
    return min(1.0, extreme / math.comb(m + n, m))


def _mid_ranks(ordered):
    ranks = []
    index = 0
    while index < len(ordered):
        end = index
        while end + 1 < len(ordered) and ordered[end + 1] == ordered[index]:
            end += 1
        ranks += [(index + end) / 2 + 1] * (end - index + 1)
        index = end + 1
    return ranks


def verdict(old_samples, new_samples):
    """'faster', 'slower' or 'no significant change' of a rating (runs per
    second, higher is faster) from old to new, by the Mann-Whitney U test."""
    if mann_whitney_p(old_samples, new_samples) >= SIGNIFICANCE:
        return "no significant change"
    return ("faster" if statistics.median(new_samples) > statistics.median(old_samples)
            else "slower")


def ratio_interval(old, new):
    """The new median over the old one, with the interval that the two
    medians' intervals allow: (ratio, low, high), None where a median is
    missing or not positive."""
    if not old or not new or min(old["low"], old["median"], new["median"]) <= 0:
        return None
    return (new["median"] / old["median"], new["low"] / old["high"], new["high"] / old["low"])
