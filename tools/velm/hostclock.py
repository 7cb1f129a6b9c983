"""The host's clock, for cycles per run and runs per second per MHz on native
configurations.

- Counted: where perf_event_open offers the hardware cycle counter
  (PERF_COUNT_HW_CPU_CYCLES, user mode only), the cycles of the rated runs
  themselves, less those of the run of one (the start-up and report), as the
  instructions are the difference of two counts.
- Measured: elsewhere (virtual machines and containers often expose no
  hardware counter), the clock probe (bench/clock_probe.cpp, built with the
  host preset) times a long chain of dependent single-cycle integer
  additions with CLOCK_MONOTONIC, pinned to the processor of the rated runs,
  before and after each rated round. A probe whose samples spread wider than
  MAX_SPREAD is taken again once; a clock whose probes still spread too wide,
  or whose probes' medians spread wider than MAX_DRIFT, gives no figure, and
  says why.

Either way the figures are the clock in MHz with its source, cycles per run
(the clock over runs per second) and runs per second per MHz (10^6 over the
cycles per run). What the system reports (/proc/cpuinfo's "cpu MHz",
cpufreq's scaling_cur_freq and its range) is set beside the measured clock,
with a warning where they disagree beyond the turbo range.
"""

import ctypes
import errno
import os
import platform
import statistics
import struct

from . import processes, stats

# A probe's samples may spread this far (the median's order-statistic
# interval, over the median) before the probe is refused; the probes'
# medians, before and after the rounds, this far (measured alike: with two
# probes, from the one to the other): a clock that turbo moves by a few
# percent still gives a figure, its spread stated beside it.
MAX_SPREAD = 0.05
MAX_DRIFT = 0.10
# Short samples, many: a sample of about 0.6 ms at 3 GHz is shorter than a
# scheduler's time slice, so that a processor shared by time slices leaves
# most samples whole, and the median takes no notice of the others.
SAMPLES = 41
ADDITIONS = 2_000_000
# Where cpufreq gives no range, a clock up to this factor above the
# reported one is within turbo (servers boost to 1.3 to 1.6 times their base
# clock, desktops to 1.3 to 1.9; a virtual machine's "cpu MHz" is often the
# base); below it, a few percent.
TURBO_FACTOR = 2.0
BELOW_TOLERANCE = 0.05
PROBE_TARGET = "velm_clock_probe"


class Refused(Exception):
    """No clock figure: the message says why."""


# The measured clock.


def parse_samples(text):
    """The probe's output, "ADDITIONS NANOSECONDS" a line: the MHz of each sample."""
    samples = []
    for number, line in enumerate(text.splitlines(), start=1):
        fields = line.split()
        try:
            additions, nanoseconds = (int(field) for field in fields)
        except ValueError:
            raise Refused(f"the clock probe's line {number} is {line[:60]!r}, not "
                          "'ADDITIONS NANOSECONDS'") from None
        if additions <= 0 or nanoseconds <= 0:
            raise Refused(f"the clock probe's line {number} holds no time: {line[:60]!r}")
        samples.append(additions / nanoseconds * 1000)
    if not samples:
        raise Refused("the clock probe gave no sample")
    return samples


def spread(values):
    """The width of the median's order-statistic interval over the median:
    robust to the few samples that a shared machine stretches."""
    low, high, _ = stats.median_interval(values)
    return (high - low) / statistics.median(values)


def summarise(samples, max_spread=MAX_SPREAD):
    """A probe's figure: {"mhz", "spread", "samples"}; Refused when its
    samples spread wider than `max_spread`."""
    median = statistics.median(samples)
    width = spread(samples) if len(samples) > 1 else 0.0
    figure = {"mhz": round(median, 1), "spread": round(width, 4), "samples": len(samples)}
    if width > max_spread:
        raise Refused(f"the clock probe's samples spread {width:.1%} around {median:.0f} MHz, "
                      f"wider than {max_spread:.0%}: the processor was shared or changed its "
                      "clock while it was measured")
    return figure


def run_probe(command, cpu, timeout=60, samples=SAMPLES, additions=ADDITIONS):
    """One probe's figure, pinned to `cpu`."""
    try:
        result = processes.run(command + [str(samples), str(additions)], cpu=cpu,
                               timeout=timeout)
    except OSError as error:
        raise Refused(f"cannot run the clock probe {command[0]}: {error.strerror}") from None
    if result.returncode != 0:
        last = (result.stderr.strip().splitlines() or ["no message"])[-1]
        raise Refused(f"the clock probe exited with status {result.returncode}: {last[:120]}")
    return summarise(parse_samples(result.stdout))


class MeasuredClock:
    """The probes of one run of the rated rounds: before and after each
    round, on the rated runs' processor. `probe` takes a processor and gives
    a probe's figure, or raises Refused (tests inject a set of samples)."""

    def __init__(self, probe, cpu):
        self.probe, self.cpu = probe, cpu
        self.probes = []        # {"round", "when", "mhz", "spread", "samples"} or {"refused"}

    def take(self, round_number, when):
        """One probe; a refused one is taken again once."""
        entry = {"round": round_number, "when": when}
        for attempt in (1, 2):
            try:
                entry.update(self.probe(self.cpu), refused=None)
                break
            except Refused as error:
                entry.update(refused=str(error), attempts=attempt)
        self.probes.append(entry)
        return entry

    def figure(self, max_drift=MAX_DRIFT):
        """{"source", "mhz", "spread", "cpu", "probes", "refused"}: the median of
        the probes' medians and their spread; mhz None, with the reason, where
        a probe was refused twice or the probes spread too wide."""
        result = {"source": "measured", "mhz": None, "spread": None, "cpu": self.cpu,
                  "probes": self.probes, "refused": None}
        refused = [p for p in self.probes if p.get("refused")]
        medians = [p["mhz"] for p in self.probes if not p.get("refused")]
        if not self.probes:
            result["refused"] = "no clock probe was taken"
        elif refused:
            first = refused[0]
            result["refused"] = (f"{len(refused)} of {len(self.probes)} probes refused (round "
                                 f"{first['round']}, {first['when']}): {first['refused']}")
        else:
            median = statistics.median(medians)
            low, high, _ = stats.median_interval(medians)
            width = (high - low) / median
            result.update(mhz=round(median, 1), spread=round(width, 4))
            if width > max_drift:
                result["mhz"] = None
                result["refused"] = (f"the clock probes' medians spread {width:.1%} (from "
                                     f"{low:.0f} to {high:.0f} MHz), wider than "
                                     f"{max_drift:.0%}: the clock changed during the rounds")
        return result


# What the system reports.


def system_clock(cpu, root="/"):
    """What the system says of processor `cpu`'s clock, in MHz: /proc/cpuinfo's
    "cpu MHz", and cpufreq's current, least and greatest where present."""
    reported = {"cpuinfo_mhz": None, "scaling_cur_mhz": None, "min_mhz": None, "max_mhz": None}
    try:
        with open(os.path.join(root, "proc/cpuinfo"), encoding="utf-8") as file:
            current = None
            for line in file:
                key, _, value = line.partition(":")
                key = key.strip().lower()
                if key == "processor":
                    current = int(value) if value.strip().isdigit() else None
                elif key == "cpu mhz" and current == cpu:
                    reported["cpuinfo_mhz"] = round(float(value), 1)
    except (OSError, ValueError):
        pass
    folder = os.path.join(root, f"sys/devices/system/cpu/cpu{cpu}/cpufreq")
    for key, name in (("scaling_cur_mhz", "scaling_cur_freq"), ("min_mhz", "cpuinfo_min_freq"),
                      ("max_mhz", "cpuinfo_max_freq")):
        try:
            with open(os.path.join(folder, name), encoding="utf-8") as file:
                reported[key] = round(int(file.read().strip()) / 1000, 1)   # kHz
        except (OSError, ValueError):
            pass
    return reported


def disagreement(mhz, reported):
    """Why a measured clock disagrees with what the system reports beyond the
    turbo range, or None. The range is cpufreq's where it gives one, else
    from a little below the reported clock to TURBO_FACTOR above it."""
    if mhz is None:
        return None
    base = reported.get("scaling_cur_mhz") or reported.get("cpuinfo_mhz")
    if reported.get("max_mhz"):
        low = (reported.get("min_mhz") or reported["max_mhz"]) * (1 - BELOW_TOLERANCE)
        high = reported["max_mhz"] * (1 + BELOW_TOLERANCE)
        source = f"cpufreq's range {reported.get('min_mhz') or '?'} to {reported['max_mhz']} MHz"
    elif base:
        low, high = base * (1 - BELOW_TOLERANCE), base * TURBO_FACTOR
        source = (f"the reported {base:g} MHz (turbo taken as up to {TURBO_FACTOR:g} times it: "
                  "no cpufreq range)")
    else:
        return None
    if low <= mhz <= high:
        return None
    return (f"the measured clock, {mhz:.0f} MHz, is outside {source}: a core whose additions "
            "take more than a cycle, a throttled or shared processor, or a system that reports "
            "another clock than the core's")


# Counted cycles: perf_event_open through ctypes.

PERF_TYPE_HARDWARE = 0
PERF_COUNT_HW_CPU_CYCLES = 0
PERF_ATTR_SIZE = 64                   # the first version of the structure
EXCLUDE_KERNEL, EXCLUDE_HV, INHERIT = 1 << 5, 1 << 6, 1 << 1
PERF_EVENT_OPEN = {"x86_64": 298, "aarch64": 241}
PERF_FLAG_FD_CLOEXEC = 8


def attributes():
    """perf_event_attr: hardware cycles, user mode only, the process and the
    threads and children it starts."""
    return struct.pack("=IIQQQQQII", PERF_TYPE_HARDWARE, PERF_ATTR_SIZE,
                       PERF_COUNT_HW_CPU_CYCLES, 0, 0, 0, EXCLUDE_KERNEL | EXCLUDE_HV | INHERIT,
                       0, 0).ljust(PERF_ATTR_SIZE, b"\0")


def _libc_syscall(number, attr, pid, cpu, group, flags):
    libc = ctypes.CDLL(None, use_errno=True)
    buffer = ctypes.create_string_buffer(attr, len(attr))
    fd = libc.syscall(ctypes.c_long(number), buffer, ctypes.c_int(pid), ctypes.c_int(cpu),
                      ctypes.c_int(group), ctypes.c_ulong(flags))
    return fd, ctypes.get_errno()


class CycleCounter:
    """Opens the user-mode cycle counter on a process; `syscall` is the seam
    (number, attr, pid, cpu, group, flags) -> (fd, errno), and `read` reads
    a counter's eight bytes."""

    def __init__(self, syscall=_libc_syscall, read=os.read, machine=None):
        self.syscall, self.read = syscall, read
        self.number = PERF_EVENT_OPEN.get(machine or platform.machine())

    def open(self, pid):
        """A counter's descriptor on `pid` (0: this process); Refused where
        the system offers none."""
        if self.number is None:
            raise Refused(f"no perf_event_open on {platform.machine()} known to this tool")
        try:
            fd, error = self.syscall(self.number, attributes(), pid, -1, -1,
                                     PERF_FLAG_FD_CLOEXEC)
        except (OSError, AttributeError) as failure:
            raise Refused(f"perf_event_open cannot be called: {failure}") from None
        if fd < 0:
            why = {errno.ENOENT: "no hardware cycle counter", errno.ENODEV: "no hardware "
                   "cycle counter", errno.EOPNOTSUPP: "no hardware cycle counter",
                   errno.EACCES: "not allowed (kernel.perf_event_paranoid)",
                   errno.EPERM: "not allowed (kernel.perf_event_paranoid)",
                   errno.ENOSYS: "no perf_event_open in this kernel"}.get(error, "refused")
            raise Refused(f"perf_event_open: {why} ({errno.errorcode.get(error, error)})")
        return fd

    def count(self, fd):
        """The counter's value; the descriptor is closed."""
        try:
            data = self.read(fd, 8)
        finally:
            os.close(fd)
        if len(data) != 8:
            raise Refused(f"the cycle counter gave {len(data)} bytes, not 8")
        return struct.unpack("=Q", data)[0]

    def available(self):
        """None where the counter counts (tried on this process), else why not."""
        try:
            self.count(self.open(0))
            return None
        except Refused as error:
            return str(error)


def counted_per_run(cycles, count, startup_cycles, startup_count=1):
    """Cycles per run from the counted cycles of a rated run of `count` and
    of the run of `startup_count`: their difference over the runs between,
    so that start-up and report cancel."""
    if count <= startup_count:
        raise ValueError("the rated run must make more runs than the start-up's")
    per_run = (cycles - startup_cycles) / (count - startup_count)
    if per_run <= 0:
        raise Refused(f"the counted cycles ({cycles} for {count} runs, {startup_cycles} for "
                      f"{startup_count}) give no cycles per run")
    return per_run


# The figures.


def per_mhz_figures(runs_per_second, mhz, source):
    """{"source", "clock_mhz", "cycles_per_run", "runs_per_second_per_mhz"} of
    a rating at a clock: cycles per run are the clock over runs per second,
    runs per second per MHz 10^6 over them."""
    if not (mhz and mhz > 0 and runs_per_second and runs_per_second > 0):
        return None
    return {"source": source, "clock_mhz": round(mhz, 1),
            "cycles_per_run": round(mhz * 1e6 / runs_per_second, 2),
            "runs_per_second_per_mhz": round(runs_per_second / mhz, 2)}


def counted_figures(runs):
    """The per-MHz figures of runs whose cycles were counted: the median of
    their cycles per run, and the clock they ran at."""
    counted = [run for run in runs if run.get("cycles_per_run")]
    if not counted or len(counted) != len(runs):
        return None
    cycles = statistics.median(run["cycles_per_run"] for run in counted)
    rate = statistics.median(run["runs_per_second"] for run in counted)
    return {"source": "counted", "clock_mhz": round(cycles * rate / 1e6, 1),
            "cycles_per_run": round(cycles, 2), "runs_per_second_per_mhz": round(1e6 / cycles, 2)}
