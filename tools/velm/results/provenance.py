"""What was measured where: the host, the commit and a hash of the sources."""

import datetime
import hashlib
import os
import platform
import subprocess

from .. import ROOT
from ..processes import first_line

# The sources whose hash names what was measured.
SOURCE_DIRS = ("src", "port")


def host_processor():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as file:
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
