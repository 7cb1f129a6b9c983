"""The statistics of repeated ratings, distribution-free: a timing on a shared
machine is not normally distributed, and a few slow runs must not decide.

- The interval of a median is the order-statistic interval: the k-th smallest
  to the k-th largest of n samples, with the largest k whose coverage is at
  least 95%. With fewer than six samples no such k exists and the interval
  is the whole range, whose coverage (93.8% for five) it states. A single
  sample has no interval.
- Two sets of samples differ significantly when the exact two-sided
  Mann-Whitney U test rejects equality at 5% (beyond 2500 pairs of samples,
  its normal approximation). Too few samples can never reach 5% (3 against
  3: at best 10%); for them the test cannot decide, whatever they show.
"""

import fractions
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
    best, coverage = _largest_k(n, confidence)
    return ordered[best - 1], ordered[n - best], coverage


def _largest_k(n, confidence):
    """(k, its coverage): the largest k from 1 to n // 2 whose coverage is at
    least `confidence`, else 1. The coverage, the binomial(n, 1/2)
    probability of k..n-k, is summed from the middle outward, so that it
    takes some sqrt(n) steps, not n: a hand-made file of many runs is quick."""
    k = n // 2
    if k < 1:
        return 1, _coverage(n, 1)
    total = 1 << n
    wanted = fractions.Fraction(confidence)
    term = math.comb(n, k)              # C(n, k), and C(n, n - k) the same
    middle = term if 2 * k == n else 2 * term
    while middle * wanted.denominator < wanted.numerator * total and k > 1:
        term = term * k // (n - k + 1)   # C(n, k - 1) from C(n, k)
        k -= 1
        middle += 2 * term
    return k, middle / total


def _coverage(n, k):
    """The probability that the k-th smallest and k-th largest of n samples
    enclose the median: 1 - 2 P(B < k) for B binomial(n, 1/2)."""
    below = sum(math.comb(n, i) for i in range(k)) / 2 ** n
    return 1 - 2 * below


def summary(samples):
    """The median, and its interval where there is one: a single sample has
    none (low, high and coverage are None)."""
    if len(samples) < 2:
        return {"median": statistics.median(samples), "low": None, "high": None,
                "coverage": None, "n": len(samples)}
    low, high, coverage = median_interval(samples)
    return {"median": statistics.median(samples), "low": low, "high": high,
            "coverage": round(coverage, 4), "n": len(samples)}


def intervals_apart(first, second):
    """-1 when `first`'s interval lies wholly below `second`'s, 1 when
    above, 0 when they overlap (the difference is within the noise); None
    when either has no interval (a single run), which says nothing."""
    if None in (first["low"], first["high"], second["low"], second["high"]):
        return None
    if first["high"] < second["low"]:
        return -1
    if first["low"] > second["high"]:
        return 1
    return 0


def difference(rating, base_rating):
    """'faster', 'slower' or 'within noise' of a rating against the
    baseline's, by their intervals; None without intervals."""
    apart = intervals_apart(rating, base_rating)
    return None if apart is None else {1: "faster", -1: "slower", 0: "within noise"}[apart]


def smallest_p(n, m):
    """The smallest two-sided p that the exact test can give for n runs
    against m: both sets wholly apart, one of the two most extreme of the
    C(n + m, n) splits."""
    if n == 0 or m == 0:
        return 1.0
    return min(1.0, 2 / math.comb(n + m, n))


def can_reach_significance(n, m, level=SIGNIFICANCE):
    """Whether n runs against m can ever differ significantly: 3 against 3
    cannot (at best p = 10%), 4 against 4 can (2.9%)."""
    return smallest_p(n, m) < level


def min_runs_for_significance(level=SIGNIFICANCE):
    """The fewest runs a side with which a difference can be significant:
    4 (at best p = 2.9%); velm-matrix warns at its start below it."""
    runs = 1
    while not can_reach_significance(runs, runs, level):
        runs += 1
    return runs


# Beyond this many pairs the exact distribution costs seconds, and the
# normal approximation (with the ties' correction) is within a few percent of it.
EXACT_PAIRS = 2500


def mann_whitney_p(first, second):
    """The two-sided p-value of the Mann-Whitney U test (ties count a half):
    exact, from the distribution of U over all splits of the pooled samples,
    up to EXACT_PAIRS pairs; beyond, by the normal approximation."""
    if not first or not second:
        raise ValueError("no samples")
    if len(first) * len(second) <= EXACT_PAIRS:
        return _exact_p(first, second)
    return _normal_p(first, second)


def _doubled_ranks(first, second):
    """The pooled samples' mid-ranks, doubled so that the mid-ranks of ties
    stay whole numbers, and the doubled rank sum of `first`."""
    pooled = sorted([(value, 0) for value in first] + [(value, 1) for value in second])
    doubled = [int(round(2 * rank)) for rank in _mid_ranks([value for value, _ in pooled])]
    observed = sum(rank for rank, (_, sample) in zip(doubled, pooled) if sample == 0)
    return doubled, observed


def _exact_p(first, second):
    if len(first) > len(second):
        first, second = second, first      # the same p; fewer subsets to sum
    m, n = len(first), len(second)
    doubled, observed = _doubled_ranks(first, second)
    # ways[k]: the subsets of k pooled items, as a polynomial in x whose
    # coefficient of x^total counts those whose doubled ranks sum to total;
    # held in one integer, a coefficient every `width` bytes, so that adding
    # an item is a shift and an addition.
    width = (math.comb(m + n, m).bit_length() + 8) // 8
    ways = [0] * (m + 1)
    ways[0] = 1
    for index, rank in enumerate(doubled):
        for k in range(min(index + 1, m), 0, -1):
            ways[k] += ways[k - 1] << (rank * width * 8)
    largest_total = 2 * m * (m + n)
    coefficients = ways[m].to_bytes((largest_total + 1) * width, "little")
    centre = m * (m + n + 1)        # the doubled expected rank sum of the first sample
    distance = abs(observed - centre)
    extreme = sum(int.from_bytes(coefficients[total * width:(total + 1) * width], "little")
                  for total in range(len(coefficients) // width)
                  if abs(total - centre) >= distance)
    return min(1.0, extreme / math.comb(m + n, m))


def _normal_p(first, second):
    m, n = len(first), len(second)
    doubled, observed = _doubled_ranks(first, second)
    total = m + n
    counts = {}
    for rank in doubled:
        counts[rank] = counts.get(rank, 0) + 1
    tie_term = sum(t ** 3 - t for t in counts.values()) / (total * (total - 1))
    variance = m * n / 12 * ((total + 1) - tie_term)
    if variance <= 0:
        return 1.0                  # every value the same
    u = observed / 2 - m * (m + 1) / 2
    z = max(0.0, abs(u - m * n / 2) - 0.5) / math.sqrt(variance)
    return min(1.0, math.erfc(z / math.sqrt(2)))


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
    second, higher is faster) from old to new, by the Mann-Whitney U test;
    'cannot decide: N runs against M' where so few runs can never reach
    significance, whatever they show."""
    if not can_reach_significance(len(old_samples), len(new_samples)):
        runs = "run" if len(old_samples) == 1 else "runs"
        return f"cannot decide: {len(old_samples)} {runs} against {len(new_samples)}"
    if mann_whitney_p(old_samples, new_samples) >= SIGNIFICANCE:
        return "no significant change"
    return ("faster" if statistics.median(new_samples) > statistics.median(old_samples)
            else "slower")


def ratio_interval(old, new):
    """The new median over the old one, with the interval that the two
    medians' intervals allow: (ratio, low, high), low and high None where a
    rating has no interval; None where a median is missing or not positive."""
    if not old or not new or min(old["median"], new["median"]) <= 0:
        return None
    ratio = new["median"] / old["median"]
    if None in (old["low"], old["high"], new["low"], new["high"]) or old["low"] <= 0:
        return ratio, None, None
    return ratio, new["low"] / old["high"], new["high"] / old["low"]
