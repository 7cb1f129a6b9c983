#!/usr/bin/env python3
"""QEMU's model of a board as a lab's device, for a LAVA device dictionary's
commands: its console a TCP server on 127.0.0.1 (what ser2net gives a lab),
its reset and power through QEMU's monitor and its PID.

  lab_qemu.py start --state DIR --port P --qemu QEMU --machine M [--running]
                    [--option OPT]... IMAGE
      QEMU in the background, halted (or running, with --running, so that
      the board prints its first prompt before any console connects);
      DIR holds its PID and its monitor's socket.
  lab_qemu.py reset --state DIR [--after S]
      system_reset and cont, through the monitor (--after: S seconds later,
      from a process of its own, so that what is typed first is lost)
  lab_qemu.py stop --state DIR      ends that QEMU, by its PID
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import time


def start(args):
    os.makedirs(args.state, exist_ok=True)
    pid_file = os.path.join(args.state, "pid")
    monitor = os.path.join(args.state, "monitor")
    command = [args.qemu, "-M", args.machine, "-nodefaults", "-display", "none",
               "-serial", f"tcp:127.0.0.1:{args.port},server=on,wait=off",
               "-monitor", f"unix:{monitor},server=on,wait=off",
               "-icount", f"shift={args.shift}", "-daemonize", "-pidfile", pid_file]
    for option in args.option:
        command += option.split()
    if not args.running:
        command.append("-S")
    command += ["-kernel", os.path.abspath(args.image)]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, check=False)
    if result.returncode != 0:
        print(f"lab_qemu: {args.qemu} exited with status {result.returncode}", file=sys.stderr)
        return 1
    if args.running:
        time.sleep(1.0)                 # its first prompt goes to no console
    return 0


def reset(args):
    if args.after:
        subprocess.Popen([sys.executable, os.path.abspath(__file__), "reset", "--state",
                          args.state, "--delay", str(args.after)], start_new_session=True,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
        return 0
    time.sleep(args.delay)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as monitor:
        monitor.settimeout(10)
        monitor.connect(os.path.join(args.state, "monitor"))
        for line in (b"system_reset\n", b"cont\n"):
            monitor.sendall(line)
            time.sleep(0.1)
        monitor.recv(65536)
    return 0


def stop(args):
    try:
        with open(os.path.join(args.state, "pid"), encoding="ascii") as file:
            pid = int(file.read().strip())
    except (OSError, ValueError):
        return 0                        # never started, or stopped already
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return 0
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    os.remove(os.path.join(args.state, "pid"))
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="lab_qemu")
    commands = parser.add_subparsers(dest="command", required=True)
    begin = commands.add_parser("start")
    begin.add_argument("--state", required=True)
    begin.add_argument("--port", required=True, type=int)
    begin.add_argument("--qemu", required=True)
    begin.add_argument("--machine", required=True)
    begin.add_argument("--shift", type=int, default=7)
    begin.add_argument("--running", action="store_true")
    begin.add_argument("--option", action="append", default=[])
    begin.add_argument("image")
    again = commands.add_parser("reset")
    again.add_argument("--state", required=True)
    again.add_argument("--after", type=float, default=0.0)
    again.add_argument("--delay", type=float, default=0.0)
    commands.add_parser("stop").add_argument("--state", required=True)
    args = parser.parse_args(argv)
    return {"start": start, "reset": reset, "stop": stop}[args.command](args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
