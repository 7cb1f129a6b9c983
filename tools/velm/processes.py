"""The processes that a run starts: each in a process group of its own, its
processor time read from the system for that process alone, and all of them
ended with the run.

A process started here is not in the terminal's process group, so that a
Ctrl-C reaches the tool first and not the program under test (whose run
would otherwise end as a failure); the tool then ends them all: its own
groups, and every other descendant, found through /proc (the tool is a
subreaper, so that an orphaned grandchild stays its descendant).
"""

import contextlib
import ctypes
import dataclasses
import os
import re
import signal
import subprocess
import tempfile
import threading
import time

_lock = threading.Lock()
_groups = set()
_stopping = threading.Event()
PR_SET_CHILD_SUBREAPER = 36


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(Exception):
    """A stop signal arrived; the run ends what it started and exits 128 + signo."""

    def __init__(self, signo):
        super().__init__(signo)
        self.signo = signo


# A stop signal that came while the main thread started a thread, held
# until the start is over (RETRY_SECONDS later, by SIGALRM); or while it
# started a process, held until the process is one that the run ends.
_held = []
RETRY_SECONDS = 0.005
_starting = threading.local()


def _starting_a_thread(frame):
    """Whether `frame` is inside threading.Thread.start: an exception raised
    there leaves the new thread to fail in its own start-up, with a traceback
    that Python prints."""
    while frame is not None:
        if frame.f_code is threading.Thread.start.__code__:
            return True
        frame = frame.f_back
    return False


def _on_stop_signal(signo, frame):
    # Later signals wait for the first to be dealt with.
    for each in STOP_SIGNALS:
        signal.signal(each, signal.SIG_IGN)
    _hold_or_raise(signo, frame)


def _hold_or_raise(signo, frame):
    if getattr(_starting, "process", False):
        _held[:] = [signo]
        return
    if _starting_a_thread(frame):
        _held[:] = [signo]
        signal.setitimer(signal.ITIMER_REAL, RETRY_SECONDS)
        return
    _held.clear()
    raise Interrupted(signo)


def _on_retry(_signo, frame):
    if _held:
        _hold_or_raise(_held[0], frame)


def stop_on_signals():
    """SIGINT, SIGTERM and SIGHUP raise Interrupted in the command (once
    any thread that the main thread is starting has started)."""
    signal.signal(signal.SIGALRM, _on_retry)
    for signo in STOP_SIGNALS:
        signal.signal(signo, _on_stop_signal)


# What says why a program, its emulator or its counting tool failed, in the
# order they are looked for: the program's own line, a run script's, the
# emulator's fatal one, a sanitizer's or valgrind's error.
WHY_PATTERNS = (
    re.compile(r"^velm: "),
    re.compile(r"^(run-semihosted|run-qemu-user): "),
    re.compile(r"^qemu[\w.-]*: (fatal: )?|Lockup|[Cc]ould not |uncaught target signal"),
    re.compile(r"ERROR: \w+Sanitizer|runtime error:|runtime does not come first|"
               r"^valgrind: |^==\d+== (Invalid|Conditional|Use of|Syscall param|Process "
               r"terminating|Mismatched|Source and destination|Argument)"),
)


def why(stderr):
    """The line of a failed process's standard error that says why it
    failed: the first that one of WHY_PATTERNS finds, in their order, else
    the last line; None for an empty one."""
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    for pattern in WHY_PATTERNS:
        found = next((line for line in lines if pattern.search(line)), None)
        if found:
            return found
    return lines[-1] if lines else None


@contextlib.contextmanager
def _starting_processes():
    """The block that starts processes and adds them to the run's (to
    `_groups`, or to a list that the caller ends) as one step for a stop
    signal: one that comes inside it is raised as it ends. Raised inside
    Popen, the signal would leave a started process that nothing ends."""
    _starting.process = True
    try:
        yield
    finally:
        _starting.process = False
        if _held:
            signo = _held.pop()
            raise Interrupted(signo)


class Stopped(Exception):
    """The run is being stopped: no process may start."""


@dataclasses.dataclass
class Finished:
    returncode: int
    stdout: str
    stderr: str
    cpu_seconds: float      # user and system time of the process and its waited-for children
    wall_seconds: float
    cycles: int | None = None   # counted in user mode, where a counter was given


def become_subreaper():
    """Orphaned descendants are re-parented to this process, not to init."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def stopping():
    return _stopping.is_set()


def run(command, input_text="", timeout=None, cwd=None, env=None, cpu=None,
        encoding="latin-1", counter=None):
    """Runs `command` to its end with `input_text` on standard input; `cpu`
    pins it to that processor; `counter` (a hostclock.CycleCounter) counts
    its cycles, opened before its input is written. Raises OSError when it cannot start,
    subprocess.TimeoutExpired after `timeout` seconds (the process group is
    killed), Stopped when the run is being stopped."""
    if _stopping.is_set():
        raise Stopped()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = time.monotonic()
        process = counting = timer = None
        expired = threading.Event()
        try:
            with _starting_processes(), _lock:
                if _stopping.is_set():
                    raise Stopped()
                saved = None
                if cpu is not None:
                    # The child inherits the affinity of the thread that starts it.
                    saved = os.sched_getaffinity(0)
                    os.sched_setaffinity(0, {cpu})
                try:
                    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=out,
                                               stderr=err, cwd=cwd, env=env, process_group=0)
                finally:
                    if saved is not None:
                        os.sched_setaffinity(0, saved)
                _groups.add(process.pid)
            if counter is not None:
                counting = counter.open(process.pid)

            def expire():
                expired.set()
                _kill_group(process.pid, signal.SIGKILL)
            if timeout:
                timer = threading.Timer(timeout, expire)
                timer.start()
            try:
                process.stdin.write(input_text.encode())
                process.stdin.close()
            except (BrokenPipeError, OSError):
                pass
            _, status, usage = os.wait4(process.pid, 0)
        except BaseException:
            if process is not None:
                _kill_group(process.pid, signal.SIGKILL)
                process.wait()
            if counting is not None:
                os.close(counting)
            raise
        finally:
            if timer:
                timer.cancel()
            if process is not None:
                with _lock:
                    _groups.discard(process.pid)
        cycles = counter.count(counting) if counting is not None else None
        process.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - started
        if expired.is_set():
            raise subprocess.TimeoutExpired(command, timeout)
        out.seek(0)
        err.seek(0)
        return Finished(process.returncode, out.read().decode(encoding, "replace"),
                        err.read().decode(encoding, "replace"), usage.ru_utime + usage.ru_stime,
                        wall, cycles)


def first_line(command):
    """The first line that `command` writes (its standard output's, else its
    standard error's), stripped; None when it cannot start or writes nothing."""
    try:
        result = run(command, encoding="utf-8")
    except OSError:
        return None
    lines = (result.stdout or result.stderr).splitlines()
    return lines[0].strip() if lines else None


def _kill_group(pgid, signo):
    try:
        os.killpg(pgid, signo)
    except (ProcessLookupError, PermissionError):
        pass


def descendants(root=None):
    """The living (not zombie) descendants of `root` (default this process)."""
    children = {}
    try:
        entries = os.listdir("/proc")
    except OSError:
        return []
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="latin-1") as file:
                fields = file.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields and fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [root or os.getpid()]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def end_all(busy=lambda: False, grace=1.5):
    """Ends every process that this run started and their descendants: no
    new one may start; SIGTERM first, SIGKILL to what is left after `grace`
    seconds; until none is left and `busy()` (threads that may still start
    processes) is false."""
    _stopping.set()
    first_seen = {}
    while True:
        with _lock:
            groups = list(_groups)
        living = descendants()
        if not living and not groups and not busy():
            return
        now = time.monotonic()
        for pid in living:
            first_seen.setdefault(pid, now)
        for pgid in groups:
            _kill_group(pgid, signal.SIGTERM if now - first_seen.get(pgid, now) < grace
                        else signal.SIGKILL)
        for pid in living:
            try:
                os.kill(pid, signal.SIGTERM if now - first_seen[pid] < grace else signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        time.sleep(0.05)


def run_together(commands, cpus, input_text, ready, timeout=None, encoding="latin-1"):
    """Starts `commands` at once, each pinned to its processor of `cpus`,
    and gives each `input_text` only when every one has written `ready` to
    its standard output (or ended without it): a barrier, so that none
    starts its work before all have started up. Returns a Finished for each,
    in order, its processor time its own. Raises OSError when one cannot
    start (those started are ended), subprocess.TimeoutExpired when they
    have not all ended after `timeout` seconds (all are killed), Stopped
    when the run is being stopped."""
    if _stopping.is_set():
        raise Stopped()
    marker = ready.encode(encoding)
    started_at = time.monotonic()
    started = []
    errs = []
    try:
        with _starting_processes(), _lock:
            if _stopping.is_set():
                raise Stopped()
            saved = os.sched_getaffinity(0)
            try:
                for command, cpu in zip(commands, cpus):
                    err = tempfile.TemporaryFile()
                    errs.append(err)
                    os.sched_setaffinity(0, {cpu})
                    process = subprocess.Popen(command, stdin=subprocess.PIPE,
                                               stdout=subprocess.PIPE, stderr=err,
                                               process_group=0)
                    started.append(process)
                    _groups.add(process.pid)
            finally:
                os.sched_setaffinity(0, saved)
    except BaseException:
        for process in started:
            _kill_group(process.pid, signal.SIGKILL)
            process.wait()
        with _lock:
            for process in started:
                _groups.discard(process.pid)
        for err in errs:
            err.close()
        raise
    outputs = [bytearray() for _ in started]
    arrived = [threading.Event() for _ in started]

    def read(index):
        stream = started[index].stdout
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                break
            outputs[index] += chunk
            if marker in outputs[index]:
                arrived[index].set()
        arrived[index].set()            # ended without it: the barrier waits no more
    readers = [threading.Thread(target=read, args=(index,), daemon=True)
               for index in range(len(started))]
    expired = threading.Event()

    def expire():
        expired.set()
        for process in started:
            _kill_group(process.pid, signal.SIGKILL)
    timer = threading.Timer(timeout, expire) if timeout else None
    results = []
    try:
        if timer:
            timer.start()
        for reader in readers:
            reader.start()
        for event in arrived:
            event.wait()
        for process in started:
            try:
                process.stdin.write(input_text.encode())
                process.stdin.flush()
            except (BrokenPipeError, OSError):
                pass
        for process in started:
            try:
                process.stdin.close()
            except (BrokenPipeError, OSError):
                pass
        for process in started:
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
            results.append((process.returncode, usage.ru_utime + usage.ru_stime,
                            time.monotonic() - started_at))
        for reader in readers:
            reader.join()
    except BaseException:
        for process in started:
            _kill_group(process.pid, signal.SIGKILL)
            process.wait()
        raise
    finally:
        if timer:
            timer.cancel()
        with _lock:
            for process in started:
                _groups.discard(process.pid)
        for process in started:
            process.stdout.close()
    if expired.is_set():
        for err in errs:
            err.close()
        raise subprocess.TimeoutExpired(commands[0], timeout)
    finished = []
    for (returncode, cpu_seconds, wall), output, err in zip(results, outputs, errs):
        err.seek(0)
        finished.append(Finished(returncode, output.decode(encoding, "replace"),
                                 err.read().decode(encoding, "replace"), cpu_seconds, wall))
        err.close()
    return finished
