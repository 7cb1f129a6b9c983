"""What was measured where, and the machine's state while it was rated: one
registry of the provenance's keys (KEYS: each key's name, its words, its
check and how it is shown), which velm-matrix and velm-board write through
`collect` and the results model checks through `check`.

The machine's state is read around the rated runs, from /proc and /sys
under a root path: the load average, the threads runnable and the steal
time that the hypervisor took (samples before the rated runs and after each
round), and once the processors' frequency governor, boost, the isolated
processors and ASLR. `busy` says from the samples whether other work may
have taken the rated runs' time:

- at a sample more threads were runnable besides velm's own than the
  processors that the rating left free (the logical processors less those
  its runs used at once: one, or K with --copies);
- at a sample taken LOAD_SETTLE_SECONDS or more after the rated runs began
  (when the one-minute load average no longer holds velm's own builds),
  the load average less the rating's own processors exceeded the free ones;
- between the first and the last sample, the hypervisor stole more than
  STEAL_SHARE of the rated processor's time.
"""

import dataclasses
import datetime
import hashlib
import json
import os
import platform
import subprocess

from .. import ROOT
from .checks import Malformed
from .checks import boolean as _boolean
from .checks import clock as _clock
from .checks import listed as _list
from .checks import number as _number
from .checks import obj as _object
from .checks import text as _text
from ..processes import first_line
from ..topology import parse_list

# The sources whose hash names what was measured.
SOURCE_DIRS = ("src", "port")
# The one-minute load average decays by e in a minute: three minutes after
# the rated runs began, what velm's own builds and counts added is 5 % of it.
LOAD_SETTLE_SECONDS = 180.0
# A hypervisor that takes more than this share of the rated processor's time
# has taken some of the rated runs'.
STEAL_SHARE = 0.01
# At most this many samples of the machine's state a file: with more rounds,
# every n-th round's, and the last.
MAX_SAMPLES = 100
ASLR = {0: "off", 1: "on, except the heap", 2: "on"}


def host_processor(root="/"):
    try:
        with open(os.path.join(root, "proc/cpuinfo"), encoding="utf-8") as file:
            for line in file:
                if line.lower().startswith(("model name", "hardware", "cpu model")):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def project_commit():
    commit = first_line(["git", "-C", ROOT, "rev-parse", "HEAD"])
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True, check=False).stdout.strip()
    return (commit or "unknown") + (" (with uncommitted changes)" if dirty else "")


def source_hash():
    """SHA-256 over the benchmark's and the ports' files, names and contents."""
    digest = hashlib.sha256()
    for folder in SOURCE_DIRS:
        for directory, subdirs, files in os.walk(os.path.join(ROOT, folder)):
            subdirs[:] = sorted(d for d in subdirs if d != "__pycache__")
            for name in sorted(files):
                path = os.path.join(directory, name)
                digest.update(os.path.relpath(path, ROOT).encode() + b"\0")
                with open(path, "rb") as file:
                    digest.update(file.read())
    return digest.hexdigest()


def machine_provenance(repeat, min_seconds):
    return {
        "host_processor": host_processor(),
        "host_machine": platform.machine(),
        "host_name": platform.node(),
        "logical_processors": os.cpu_count(),
        "os": f"{platform.system()} {platform.release()}",
        "kernel": platform.version(),
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "commit": project_commit(),
        "source_hash": source_hash(),
        "repeat": repeat,
        "min_seconds": min_seconds,
    }


# The machine's state, from /proc and /sys under `root`.


def _read(root, path):
    try:
        with open(os.path.join(root, path), encoding="utf-8") as file:
            return file.read().strip()
    except (OSError, UnicodeDecodeError):
        return None


def machine_settings(cpus, root="/"):
    """What stays while velm rates: ASLR, the isolated processors, the
    frequency governor of each rated processor and boost, None where the
    system does not say."""
    aslr = _read(root, "proc/sys/kernel/randomize_va_space")
    isolated = _read(root, "sys/devices/system/cpu/isolated")
    try:
        isolated = parse_list(isolated) if isolated is not None else None
    except ValueError:
        isolated = None
    governors = {}
    for cpu in cpus:
        governor = _read(root, f"sys/devices/system/cpu/cpu{cpu}/cpufreq/scaling_governor")
        if governor:
            governors[str(cpu)] = governor
    boost = _read(root, "sys/devices/system/cpu/cpufreq/boost")
    no_turbo = _read(root, "sys/devices/system/cpu/intel_pstate/no_turbo")
    return {"aslr": int(aslr) if aslr in ("0", "1", "2") else None,
            "isolated_cpus": isolated,
            "governors": governors or None,
            "boost": (boost == "1") if boost in ("0", "1") else
                     (no_turbo == "0") if no_turbo in ("0", "1") else None}


def machine_sample(when, cpu, root="/", ticks=None):
    """The machine's load now: the load averages, the threads runnable and
    all threads, and the time that the hypervisor has stolen from processor
    `cpu` (from all processors when `cpu` is None) since the system started."""
    ticks = ticks or os.sysconf("SC_CLK_TCK")
    sample = {"when": when, "uptime_seconds": None, "load_average": None,
              "runnable_threads": None, "threads": None, "steal_seconds": None}
    uptime = _read(root, "proc/uptime")
    loadavg = _read(root, "proc/loadavg")
    stat = _read(root, "proc/stat")
    try:
        if uptime:
            sample["uptime_seconds"] = float(uptime.split()[0])
        if loadavg:
            fields = loadavg.split()
            sample["load_average"] = [float(value) for value in fields[:3]]
            sample["threads"] = int(fields[3].partition("/")[2])
        for line in (stat or "").splitlines():
            name, _, values = line.partition(" ")
            if name == "procs_running":
                sample["runnable_threads"] = int(values)
            elif name == ("cpu" if cpu is None else f"cpu{cpu}"):
                columns = values.split()
                if len(columns) >= 8:
                    sample["steal_seconds"] = round(int(columns[7]) / ticks, 2)
    except (ValueError, IndexError):
        pass
    return sample


def sample_due(round_number, repeat):
    """Whether the state is sampled after this round: every round up to
    MAX_SAMPLES - 1 of them, else every n-th, and the last."""
    step = -(-repeat // (MAX_SAMPLES - 1))
    return round_number == repeat or round_number % step == 0


def used_processors(p):
    """The processors that the rated runs used at once: K with --copies, else one."""
    return max(1, (p.get("copies") or {}).get("k") or 1)


def busy(p):
    """Why other work may have taken the rated runs' time, from the samples
    of the provenance `p`: a list of lines, empty when nothing says so."""
    samples = p.get("machine_state") or []
    if not samples:
        return []
    free = p["logical_processors"] - used_processors(p)
    reasons = []
    runnable = [s for s in samples if s["runnable_threads"] is not None]
    if runnable:
        most = max(runnable, key=lambda s: s["runnable_threads"])
        if most["runnable_threads"] - 1 > free:
            reasons.append(f"{most['runnable_threads'] - 1} threads runnable besides velm's "
                           f"{most['when']}, over the {free} processors left free")
    start = next((s["uptime_seconds"] for s in samples if s["uptime_seconds"] is not None), None)
    settled = [s for s in samples if start is not None and s["load_average"] is not None
               and s["uptime_seconds"] is not None
               and s["uptime_seconds"] - start >= LOAD_SETTLE_SECONDS]
    if settled:
        most = max(settled, key=lambda s: s["load_average"][0])
        others = most["load_average"][0] - used_processors(p)
        if others > free:
            reasons.append(f"load average {most['load_average'][0]:.2f} {most['when']}: "
                           f"{others:.2f} besides the rating's, over the {free} processors left "
                           "free")
    stolen = [s for s in samples if s["steal_seconds"] is not None
              and s["uptime_seconds"] is not None]
    if len(stolen) >= 2:
        first, last = stolen[0], stolen[-1]
        elapsed = last["uptime_seconds"] - first["uptime_seconds"]
        steal = last["steal_seconds"] - first["steal_seconds"]
        whole = 1 if p.get("pinned_cpu") is not None else p["logical_processors"]
        if elapsed > 0 and steal > STEAL_SHARE * elapsed * whole:
            reasons.append(f"the hypervisor took {steal:.2f} s of "
                           + (f"processor {p['pinned_cpu']}'s" if whole == 1 else
                              "the processors'")
                           + f" time in the {elapsed:.0f} s of the rated runs "
                           f"({steal / (elapsed * whole):.1%})")
    return reasons


# The registry: each key of a file's provenance, its words, its check and how
# it is shown.


def _shown_plain(value):
    if isinstance(value, bool):
        return "yes" if value else "no"
    if value is None:
        return "none"
    if isinstance(value, list) and all(isinstance(v, (int, float, str)) for v in value):
        return ", ".join(str(v) for v in value)
    if isinstance(value, (dict, list)):
        return json.dumps(value, ensure_ascii=False)
    return str(value)


def _shown_aslr(value):
    return "not said" if value is None else f"{ASLR[value]} ({value})"


def _shown_governors(value):
    if not value:
        return "not said"
    by_governor = {}
    for cpu, governor in value.items():
        by_governor.setdefault(governor, []).append(cpu)
    return "; ".join(f"{governor} on processor{'s' if len(cpus) > 1 else ''} {', '.join(cpus)}"
                     for governor, cpus in by_governor.items())


def _shown_samples(samples):
    return "; ".join(
        f"{s['when']}: load average " + (" ".join(f"{v:.2f}" for v in s["load_average"])
                                         if s["load_average"] else "not said")
        + (f", {s['runnable_threads']} of {s['threads']} threads runnable"
           if s["runnable_threads"] is not None and s["threads"] is not None else "")
        + (f", {s['steal_seconds']:.2f} s stolen since start-up"
           if s["steal_seconds"] is not None else "") for s in samples)


def _shown_busy(reasons):
    return "; ".join(reasons) if reasons else "no: nothing else ran while velm rated"


def _check_cpus(value, where, p):
    _list(value, where)
    for index, cpu in enumerate(value):
        _number(cpu, f"{where}[{index}]", low=0, integer=True)


def _check_isolated(value, where, p):
    if _list(value, where, nullable=True):
        for index, cpu in enumerate(value):
            _number(cpu, f"{where}[{index}]", low=0, integer=True)


def _check_governors(value, where, p):
    if _object(value, where, nullable=True):
        for cpu, governor in value.items():
            _text(governor, f"{where}.{cpu}")


def _check_samples(samples, where, p):
    _list(samples, where)
    if len(samples) > MAX_SAMPLES:
        raise Malformed(f"{where} holds {len(samples)} samples, more than the {MAX_SAMPLES} a "
                        "results file may hold")
    for index, sample in enumerate(samples):
        at = f"{where}[{index}]"
        _object(sample, at, required=("when", "uptime_seconds", "load_average",
                                      "runnable_threads", "threads", "steal_seconds"))
        _text(sample["when"], f"{at}.when")
        _number(sample["uptime_seconds"], f"{at}.uptime_seconds", low=0, nullable=True)
        if _list(sample["load_average"], f"{at}.load_average", nullable=True):
            if len(sample["load_average"]) != 3:
                raise Malformed(f"{at}.load_average holds {len(sample['load_average'])} "
                                "figures, not the 1, 5 and 15 minutes' 3")
            for number, value in enumerate(sample["load_average"]):
                _number(value, f"{at}.load_average[{number}]", low=0, high=1e6)
        for key in ("runnable_threads", "threads"):
            _number(sample[key], f"{at}.{key}", low=0, integer=True, nullable=True)
        _number(sample["steal_seconds"], f"{at}.steal_seconds", low=0, nullable=True)
    times = [s["uptime_seconds"] for s in samples if s["uptime_seconds"] is not None]
    if times != sorted(times):
        raise Malformed(f"{where}: its samples' uptime_seconds go back in time")


def _check_busy(reasons, where, p):
    """The words that the writer gave; what the views say is busy(p), from
    the samples, so that neither an edit nor a later wording changes it."""
    _list(reasons, where)
    for index, reason in enumerate(reasons):
        _text(reason, f"{where}[{index}]")


def _checked(check, **bounds):
    return lambda value, where, p: check(value, where, **bounds)


@dataclasses.dataclass(frozen=True)
class Key:
    name: str
    words: str                  # how the page names it
    check: object               # (value, where, provenance): raises Malformed
    shown: object = _shown_plain    # value -> its text on the page
    since: int = 3              # the schema's version from which a file must hold it
    optional: bool = False      # a file may leave it out (a board's has no copies)
    derived: object = None      # (provenance) -> its value, said again from the others


TEXT = _checked(_text)
KEYS = (
    Key("host_processor", "processor", TEXT),
    Key("host_machine", "machine", TEXT),
    Key("host_name", "host name", TEXT),
    Key("logical_processors", "logical processors", _checked(_number, low=1, integer=True)),
    Key("os", "operating system", TEXT),
    Key("kernel", "kernel", TEXT),
    Key("date", "date", TEXT),
    Key("commit", "commit", TEXT),
    Key("source_hash", "hash of the sources", TEXT),
    Key("repeat", "rated runs of each configuration", _checked(_number, low=1, integer=True)),
    Key("min_seconds", "shortest rated run asked (s)", _checked(_number, above=0)),
    Key("seconds_taken", "seconds taken", _checked(_number, low=0)),
    Key("rated_seconds", "processor seconds of the native rated runs",
        _checked(_number, low=0)),
    Key("seed", "seed of the rounds' order", _checked(_number, integer=True)),
    Key("jobs", "jobs", _checked(_number, low=1, integer=True)),
    Key("cpus", "processors allowed", _check_cpus),
    Key("pinned_cpu", "processor of the rated runs",
        _checked(_number, low=0, integer=True, nullable=True)),
    Key("time_emulated", "emulated configurations timed", _checked(_boolean)),
    # Older files of schema 3 have neither; where they stand, they are checked whole.
    Key("host_clock", "host clock", lambda value, where, p: _check_host_clock(value, where),
        optional=True),
    Key("copies", "copies",
        lambda value, where, p: _check_copies_plan(value, where, p["cpus"]), optional=True),
    Key("board", "board", lambda value, where, p: _check_board(value), optional=True),
    # The machine's state around the rated runs.
    Key("aslr", "address space layout randomisation", _checked(_number, low=0, high=2,
                                                                integer=True, nullable=True),
        shown=_shown_aslr, since=4),
    Key("isolated_cpus", "isolated processors", _check_isolated,
        shown=lambda value: "not said" if value is None else _shown_plain(value) or "none",
        since=4),
    Key("governors", "frequency governor", _check_governors, shown=_shown_governors, since=4),
    Key("boost", "boost", _checked(_boolean, nullable=True),
        shown=lambda value: "not said" if value is None else _shown_plain(value), since=4),
    Key("machine_state", "the machine while velm rated", _check_samples,
        shown=_shown_samples, since=4),
    Key("busy", "busy while velm rated", _check_busy, shown=_shown_busy, since=4,
        derived=busy),
)
BY_NAME = {key.name: key for key in KEYS}


def collect(**values):
    """A provenance of the registry's keys, in its order: a key that it does
    not name is refused, so that no writer adds one of its own."""
    unknown = [name for name in values if name not in BY_NAME]
    if unknown:
        raise KeyError(f"no provenance key {unknown[0]!r} in the registry")
    return {key.name: values[key.name] for key in KEYS if key.name in values}


def check(p, version):
    """Raises Malformed where the provenance `p` of a file of schema
    `version` is not as the registry says."""
    required = [key.name for key in KEYS if not key.optional and key.since <= version]
    _object(p, "provenance", required=required)
    for key in KEYS:
        if key.name in p:
            key.check(p[key.name], f"provenance.{key.name}", p)


def words(name):
    key = BY_NAME.get(name)
    return key.words if key else name.replace("_", " ")


def says_itself(name):
    """Whether the registry has words of its own for the key's value."""
    key = BY_NAME.get(name)
    return bool(key) and key.shown is not _shown_plain


def shown(name, value, p=None):
    """`value` of the key `name` in words; a key derived from the others
    said from them where the provenance `p` is given."""
    key = BY_NAME.get(name)
    if key and key.derived and p is not None:
        value = key.derived(p)
    return (key.shown if key else _shown_plain)(value)


def _check_host_clock(clock, where):
    """The clock of the rated rounds: counted, or measured by the probes."""
    if not _object(clock, where, nullable=True, required=(
            "source", "cpu", "mhz", "spread", "probes", "refused", "counter", "system",
            "disagreement")):
        return
    _text(clock["source"], f"{where}.source", choices=("counted", "measured"))
    _number(clock["cpu"], f"{where}.cpu", low=0, integer=True)
    _clock(clock["mhz"], f"{where}.mhz", unit="mhz", nullable=True)
    _number(clock["spread"], f"{where}.spread", low=0, nullable=True)
    for key in ("refused", "counter", "disagreement"):
        _text(clock[key], f"{where}.{key}", nullable=True)
    if clock["mhz"] is None and clock["source"] == "measured" and not clock["refused"]:
        raise Malformed(f"{where} has no mhz and says not why (refused is null)")
    if clock["mhz"] is not None and clock["refused"]:
        raise Malformed(f"{where} has an mhz, but says it was refused")
    _list(clock["probes"], f"{where}.probes")
    for index, probe in enumerate(clock["probes"]):
        at = f"{where}.probes[{index}]"
        _object(probe, at, required=("round", "when", "refused"))
        _number(probe["round"], f"{at}.round", low=1, integer=True)
        _text(probe["when"], f"{at}.when", choices=("before", "after"))
        _text(probe["refused"], f"{at}.refused", nullable=True)
        if probe["refused"] is None:
            _object(probe, at, required=("mhz", "spread", "samples"))
            _clock(probe["mhz"], f"{at}.mhz", unit="mhz")
            _number(probe["spread"], f"{at}.spread", low=0)
            _number(probe["samples"], f"{at}.samples", low=1, integer=True)
    _object(clock["system"], f"{where}.system",
            required=("cpuinfo_mhz", "scaling_cur_mhz", "min_mhz", "max_mhz"))
    for key in ("cpuinfo_mhz", "scaling_cur_mhz", "min_mhz", "max_mhz"):
        _clock(clock["system"][key], f"{where}.system.{key}", unit="mhz", nullable=True)


def _check_copies_plan(copies, where, cpus):
    """K, the processors of the copies and the topology they were chosen from."""
    if not _object(copies, where, nullable=True, required=("k", "plan", "topology")):
        return
    _number(copies["k"], f"{where}.k", low=1, integer=True)
    _list(copies["plan"], f"{where}.plan")
    if len(copies["plan"]) != copies["k"]:
        raise Malformed(f"{where}.plan has {len(copies['plan'])} processors for k "
                        f"{copies['k']}")
    seen = set()
    for index, place in enumerate(copies["plan"]):
        at = f"{where}.plan[{index}]"
        _object(place, at, required=("cpu", "package", "core", "smt_sibling_of"))
        _number(place["cpu"], f"{at}.cpu", low=0, integer=True)
        _number(place["package"], f"{at}.package", low=-1, integer=True)
        _number(place["core"], f"{at}.core", low=0, integer=True)
        _number(place["smt_sibling_of"], f"{at}.smt_sibling_of", low=0, integer=True,
                nullable=True)
        if place["cpu"] in seen or place["cpu"] not in cpus:
            raise Malformed(f"{at}.cpu {place['cpu']} is "
                            + ("pinned twice" if place["cpu"] in seen else
                               "not among provenance.cpus"))
        seen.add(place["cpu"])
    _object(copies["topology"], f"{where}.topology")
    for cpu, place in copies["topology"].items():
        at = f"{where}.topology.{cpu}"
        _object(place, at, required=("package", "core", "siblings"))
        for key in ("package", "core"):
            _number(place[key], f"{at}.{key}", low=-1, integer=True)
        _list(place["siblings"], f"{at}.siblings")
        for sibling in place["siblings"]:
            _number(sibling, f"{at}.siblings[]", low=0, integer=True)


def _check_board(board):
    """provenance.board: the board, its clock, its port and serial settings."""
    _object(board, "provenance.board", required=(
        "name", "preset", "clock_hz", "port", "baud", "serial", "emulated", "qemu_machine",
        "icount_shift", "reset_command"))
    for key in ("name", "preset", "port", "serial"):
        _text(board[key], f"provenance.board.{key}")
    _clock(board["clock_hz"], "provenance.board.clock_hz")
    _number(board["baud"], "provenance.board.baud", low=1, integer=True)
    _boolean(board["emulated"], "provenance.board.emulated")
    _text(board["qemu_machine"], "provenance.board.qemu_machine",
          nullable=not board["emulated"])
    _number(board["icount_shift"], "provenance.board.icount_shift", low=0, integer=True,
            nullable=not board["emulated"])
    _text(board["reset_command"], "provenance.board.reset_command", nullable=True)
