"""The processors' topology, from /sys/devices/system/cpu/cpu*/topology, and
the plan that pins K copies of a run: distinct physical cores first, in
order of package and core, then the second thread of each core (its SMT
sibling), and so on."""

import os

from . import formats
from .cli import Usage


def parse_list(text):
    """A kernel CPU list ("0-3,8,10-11") as a sorted list of numbers."""
    found = set()
    for part in text.strip().split(","):
        if not part:
            continue
        low, _, high = part.partition("-")
        if not low.isdigit() or (high and not high.isdigit()):
            raise ValueError(f"not a CPU list: {text.strip()!r}")
        found.update(range(int(low), int(high or low) + 1))
    return sorted(found)


def read_topology(cpus, root="/"):
    """{cpu: {"package", "core", "siblings"}} of the processors `cpus`; a
    processor whose topology the system does not give is a core of its own."""
    topology = {}
    for cpu in cpus:
        folder = os.path.join(root, f"sys/devices/system/cpu/cpu{cpu}/topology")
        try:
            with open(os.path.join(folder, "physical_package_id"), encoding="utf-8") as file:
                package = int(file.read().strip())
            with open(os.path.join(folder, "core_id"), encoding="utf-8") as file:
                core = int(file.read().strip())
            with open(os.path.join(folder, "thread_siblings_list"), encoding="utf-8") as file:
                siblings = parse_list(file.read())
        except (OSError, ValueError):
            package, core, siblings = -1, cpu, [cpu]
        topology[cpu] = {"package": package, "core": core, "siblings": siblings}
    return topology


def copies_plan(cpus, topology, k):
    """The processors of k copies: [{"cpu", "package", "core", "smt_sibling_of"}],
    one on each physical core first (the lowest processor of each core, cores
    in order of package and core), then on their second threads, and so on;
    `smt_sibling_of` names the plan's processor whose core a copy shares, or
    is None on a core of its own."""
    if k < 1 or k > len(cpus):
        raise Usage(f"--copies {k}: this process may use "
                    f"{formats.counted(len(cpus), 'processor')} "
                    f"({', '.join(map(str, sorted(cpus)))})")
    cores = {}
    for cpu in sorted(cpus):
        place = topology.get(cpu, {"package": -1, "core": cpu})
        cores.setdefault((place["package"], place["core"]), []).append(cpu)
    ordered = [cores[key] for key in sorted(cores)]
    plan = []
    for thread in range(max(len(threads) for threads in ordered)):
        for threads in ordered:
            if thread < len(threads):
                place = topology.get(threads[thread], {"package": -1, "core": threads[thread]})
                plan.append({"cpu": threads[thread], "package": place["package"],
                             "core": place["core"],
                             "smt_sibling_of": threads[0] if thread else None})
    return plan[:k]


def plan_text(plan):
    """The plan in a line: "4 copies on processors 0, 1, 2 (cores of their own) and 8 (SMT
    sibling of 0)"."""
    own = [str(p["cpu"]) for p in plan if p["smt_sibling_of"] is None]
    shared = [f"{p['cpu']} (SMT sibling of {p['smt_sibling_of']})" for p in plan
              if p["smt_sibling_of"] is not None]
    text = f"{len(plan)} {'copy' if len(plan) == 1 else 'copies'} on processor" \
           f"{'s' if len(plan) > 1 else ''} {', '.join(own)}"
    text += " (a physical core each)" if len(own) > 1 else " (a physical core of its own)"
    if shared:
        text += " and " + ", ".join(shared)
    return text
