"""The statistics (velm.stats): the medians' intervals, the verdicts, intervals
apart and ratios, and the exact test of unequal sets of runs against
enumeration.

Usage: stats_test.py [unittest options]
"""

import copy
import itertools
import json
import os
import random
import statistics
import unittest
from unittest import mock

from velm_package import HERE
from velm import stats
from velm.results import schema


def enumerated_p(first, second):
    """The two-sided p of the U test by brute force: U (pairs won, ties a
    half) of every split of the pooled samples into sets of the two sizes,
    and the share of splits at least as far from the middle as the observed."""
    pooled = list(first) + list(second)
    m = len(first)

    def u(chosen):
        rest = [pooled[i] for i in range(len(pooled)) if i not in chosen]
        return sum(1.0 if pooled[i] > y else 0.5 if pooled[i] == y else 0.0
                   for i in chosen for y in rest)

    middle = m * len(second) / 2
    observed = abs(u(set(range(m))) - middle)
    splits = [set(chosen) for chosen in itertools.combinations(range(len(pooled)), m)]
    return sum(abs(u(chosen) - middle) >= observed - 1e-9 for chosen in splits) / len(splits)


class UnequalSamples(unittest.TestCase):
    def test_p_values_against_enumeration(self):
        cases = [
            # (first, second): unequal sizes both ways, with ties and without
            ([1], [2, 3, 4, 5, 6]),
            ([10, 11, 12, 13, 14], [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]),
            ([5, 6], [1, 2, 3, 4, 7, 8, 9]),
            ([1, 2, 3, 4, 5, 6, 7], [4, 5]),
            ([3, 3, 3, 4], [3, 4, 4, 5, 5, 6]),              # ties across the two sets
            ([2, 2, 2], [2, 2, 2, 2, 2]),                    # all tied: p = 1
            ([1.5, 2.5, 2.5, 9.0, 1.0, 4.0], [2.5, 3.0, 7.5]),
            ([100, 101, 102, 103, 104], [83, 83.5, 84, 84.2, 84.4, 84.6, 84.8, 85, 85.5, 86]),
        ]
        generator = random.Random(12)
        for _ in range(40):         # and small random sets, many with ties
            top = generator.choice((3, 6, 1000))
            cases.append(([generator.randint(0, top) for _ in range(generator.randint(1, 6))],
                          [generator.randint(0, top) for _ in range(generator.randint(1, 8))]))
        for first, second in cases:
            with self.subTest(first=first, second=second):
                self.assertAlmostEqual(stats.mann_whitney_p(first, second),
                                       enumerated_p(first, second), places=12)
                self.assertAlmostEqual(stats.mann_whitney_p(second, first),
                                       enumerated_p(first, second), places=12)

    def test_smallest_p_and_whether_significance_can_be_reached(self):
        cases = [
            # (n, m, smallest p, can reach 5%)
            (3, 3, 0.1, False),
            (3, 4, 2 / 35, False),
            (4, 4, 2 / 70, True),
            (3, 5, 2 / 56, True),
            (1, 1, 1.0, False),
            (1, 39, 0.05, False),       # exactly 5% is not below it
            (1, 40, 2 / 41, True),
            (5, 10, 2 / 3003, True),
            (0, 5, 1.0, False),
        ]
        for n, m, smallest, reachable in cases:
            with self.subTest(n=n, m=m):
                self.assertAlmostEqual(stats.smallest_p(n, m), smallest)
                self.assertAlmostEqual(stats.smallest_p(m, n), smallest)
                self.assertEqual(stats.can_reach_significance(n, m), reachable)
                if n and m:         # the most extreme split gives it
                    self.assertAlmostEqual(
                        stats.mann_whitney_p(list(range(n)), list(range(100, 100 + m))),
                        smallest)

    def test_the_fewest_runs_that_can_decide(self):
        self.assertEqual(stats.min_runs_for_significance(), 4)
        self.assertEqual(stats.min_runs_for_significance(0.01), 5)    # 2/252, where 4 give 2/70

    def test_verdicts_of_unequal_sets(self):
        old = [100, 101, 102, 103, 104]
        slower = [83, 83.5, 84, 84.2, 84.4, 84.6, 84.8, 85, 85.5, 86]     # 20.7% slower
        cases = [
            (old, slower, "slower"),
            (slower, old, "faster"),
            (old, [99, 100.5, 101, 101.5, 102, 102.5, 103, 103.5, 104, 106],
             "no significant change"),
            ([1, 2, 3], [1000, 2000, 3000], "cannot decide: 3 runs against 3"),
            ([5], [5], "cannot decide: 1 run against 1"),
            ([1, 2, 3], [7, 8, 9, 10, 11], "faster"),
        ]
        for before, after, verdict in cases:
            with self.subTest(before=before, after=after):
                self.assertEqual(stats.verdict(before, after), verdict)

    def test_larger_sets_are_quick_and_close_to_exact(self):
        for seed, size, top in ((5, 30, 40), (0, 40, 4)):      # few ties; many, near 5%
            generator = random.Random(seed)
            first = [generator.randint(0, top) for _ in range(size)]
            second = [generator.randint(1, top + 1) for _ in range(size * 3 // 2)]
            exact = stats._exact_p(first, second)
            with self.subTest(size=size, top=top, p=exact):
                self.assertAlmostEqual(stats._normal_p(first, second), exact, delta=0.05 * exact)
        generator = random.Random(5)
        # Beyond the exact range, the approximation; a hand-edited file with
        # thousands of runs must not hang compare.
        first = [generator.random() for _ in range(50)]
        second = [generator.random() + 0.1 for _ in range(51)]
        self.assertEqual(stats.mann_whitney_p(first, second[:50]),
                         stats._exact_p(first, second[:50]))      # 2500 pairs: still exact
        self.assertEqual(stats.mann_whitney_p(first, second), stats._normal_p(first, second))
        many = [generator.random() for _ in range(3000)]
        p = stats.mann_whitney_p(many, [x + 0.05 for x in many[:2000]])
        self.assertTrue(0 < p < 0.05, p)
        self.assertEqual(stats.mann_whitney_p(many, many), 1.0)

    def test_median_intervals_of_many_runs(self):
        # The interval from the middle outward, against the coverage summed
        # from the tails as its definition has it: the same k and coverage.
        for n in list(range(1, 120)) + [301, 500]:
            with self.subTest(n=n):
                k = max([1] + [k for k in range(1, n // 2 + 1)
                               if stats._coverage(n, k) >= stats.CONFIDENCE])
                low, high, coverage = stats.median_interval(list(range(n)))
                self.assertEqual((low, high), (k - 1, n - k))
                self.assertAlmostEqual(coverage, stats._coverage(n, k), places=12)
        # As many runs as a results file may hold: the interval of the
        # median holds some sqrt(n) runs each side, at 95% at least.
        low, high, coverage = stats.median_interval(list(range(schema.MAX_RATED_RUNS)))
        self.assertEqual((low, high), (4901, 5098))
        self.assertTrue(0.95 <= coverage < 0.952, coverage)

    def test_one_run_has_no_interval_and_no_label(self):
        one, other = stats.summary([36e6]), stats.summary([30e6])
        self.assertEqual((one["low"], one["high"], one["coverage"], one["n"]),
                         (None, None, None, 1))
        self.assertIsNone(stats.intervals_apart(one, other))
        self.assertIsNone(stats.difference(one, other))
        self.assertIsNone(stats.difference(stats.summary([1, 2, 3, 4, 5]), one))
        self.assertEqual(stats.ratio_interval(other, one), (1.2, None, None))
        five = stats.summary([10, 11, 12, 13, 14])
        self.assertEqual(stats.difference(stats.summary([20, 21, 22, 23, 24]), five), "faster")
        self.assertEqual(stats.difference(five, stats.summary([12, 13, 14, 15, 16])),
                         "within noise")


class Statistics(unittest.TestCase):
    def test_median_intervals(self):
        cases = [
            # (samples, low, high, coverage)
            ([5, 1, 3, 2, 4], 1, 5, 0.9375),            # five: the whole range, 93.8%
            (list(range(10)), 1, 8, 0.978515625),       # ten: second smallest to second largest
            (list(range(20)), 5, 14, 0.9586105346679688),
            ([7.0], 7.0, 7.0, 0.0),
        ]
        for samples, low, high, coverage in cases:
            with self.subTest(samples):
                self.assertEqual(stats.median_interval(samples), (low, high, coverage))

    def test_verdicts(self):
        cases = [
            # (old, new, p-value, verdict)
            ([10, 11, 12, 13, 14], [20, 21, 22, 23, 24], 2 / 252, "faster"),
            ([20, 21, 22, 23, 24], [10, 11, 12, 13, 14], 2 / 252, "slower"),
            ([10, 11, 12, 13, 14], [10.5, 11.5, 12.5, 13.5, 14.5], 0.6904761904761905,
             "no significant change"),
            ([1, 2, 3, 4], [1, 2, 3, 4], 1.0, "no significant change"),
            ([1, 2, 3], [1, 2, 3], 1.0, "cannot decide: 3 runs against 3"),
            # Three against three can never reach 5%: the best is 2/20.
            ([1, 2, 3], [7, 8, 9], 0.1, "cannot decide: 3 runs against 3"),
        ]
        for old, new, p, verdict in cases:
            with self.subTest(old=old, new=new):
                self.assertAlmostEqual(stats.mann_whitney_p(old, new), p)
                self.assertEqual(stats.verdict(old, new), verdict)

    def test_intervals_apart_and_ratio(self):
        low = {"median": 10, "low": 9, "high": 11}
        high = {"median": 20, "low": 19, "high": 21}
        overlapping = {"median": 11, "low": 10, "high": 12}
        self.assertEqual(stats.intervals_apart(low, high), -1)
        self.assertEqual(stats.intervals_apart(high, low), 1)
        self.assertEqual(stats.intervals_apart(low, overlapping), 0)
        self.assertEqual(stats.ratio_interval(low, high), (2.0, 19 / 11, 21 / 9))
        self.assertIsNone(stats.ratio_interval({"median": 0, "low": 0, "high": 0}, high))
        self.assertIsNone(stats.ratio_interval(None, high))


def fixture(name):
    with open(os.path.join(HERE, "fixtures", "results", name), encoding="utf-8") as file:
        return json.load(file)


class NewStatistic(unittest.TestCase):
    """A statistic of a configuration's rated runs is a key of stats.summary,
    and nothing else: the results file's rating writes it, reads it back from
    the runs and refuses a stored value that its runs do not give."""

    def test_a_key_added_to_the_summary_is_written_and_checked(self):
        summary = stats.summary

        def with_mean(samples):
            return {**summary(samples), "mean": statistics.mean(samples)}

        older, current = (fixture(name) for name in ("host-a.json", "host-a-busy.json"))
        with mock.patch.object(stats, "summary", with_mean):
            # Files written before the statistic are still read.
            schema.ResultsFile.check(older)
            schema.ResultsFile.check(current)
            configs, baseline = schema.ResultsFile.configurations(current)
            written = json.loads(schema.ResultsFile.text(configs, baseline,
                                                         current["provenance"]))
            rated = [c for c in written["configurations"] if c["rating"]]
            self.assertTrue(rated)
            for config in rated:
                self.assertEqual(config["rating"]["mean"],
                                 statistics.mean(run["runs_per_second"] for run in config["runs"]))
            schema.ResultsFile.check(written)
            denied = copy.deepcopy(written)
            next(c for c in denied["configurations"] if c["rating"])["rating"]["mean"] *= 1.5
            with self.assertRaisesRegex(schema.Malformed, r"rating\.mean is .*, but its runs give"):
                schema.ResultsFile.check(denied)


if __name__ == "__main__":
    unittest.main()
