"""The processes that a run starts (velm.processes): each its own processor
time, pinned, a grandchild's counted, a time-out that ends the whole group.

Usage: processes_test.py [unittest options]
"""

import os
import subprocess
import sys
import unittest

import velm_package  # noqa: F401 (puts the package on the path)
from velm import processes


class Processes(unittest.TestCase):
    def test_processor_time_is_the_childs_own_and_pinned(self):
        before = os.sched_getaffinity(0)
        cpu = max(before)
        burn = ("import os, time\nwhile time.process_time() < 0.3: pass\n"
                "print(os.sched_getaffinity(0))")
        result = processes.run([sys.executable, "-c", burn], cpu=cpu)
        self.assertEqual(result.stdout.strip(), str({cpu}))
        self.assertGreaterEqual(result.cpu_seconds, 0.3)
        self.assertEqual(os.sched_getaffinity(0), before, "the tool's own affinity is restored")

    def test_a_grandchilds_processor_time_counts_when_its_parent_waited(self):
        burn = "import time\nwhile time.process_time() < 0.3: pass"
        result = processes.run([sys.executable, "-c",
                                f"import subprocess, sys; subprocess.run([sys.executable, '-c', "
                                f"{burn!r}])"])
        self.assertGreaterEqual(result.cpu_seconds, 0.3)

    def test_a_timeout_kills_the_process_group(self):
        with self.assertRaises(subprocess.TimeoutExpired):
            processes.run(["sh", "-c", "sleep 30 & sleep 30"], timeout=0.5)
        self.assertEqual(processes.descendants(), [])


if __name__ == "__main__":
    unittest.main()
