#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""One VarnoTray per user: real trays, in a network namespace of their own.

A first tray monitors lo and counts. Then, case by case, a second tray:
  - in the same runtime folder while the first runs: it says "Varno Tray is
    already running" on standard error, exits with status 1 and leaves the
    block byte for byte as it was (the first is held still meanwhile, so any
    change would be the second's), and the first counts on, exactly;
  - in another runtime folder: both run, each with its own block;
  - after the first ended (SIGTERM), or was killed and left its lock file
    behind: the second starts and monitors.
A tray whose lock file cannot be used says so, the runtime folder's name
masked, and exits with status 1.

Usage: single_instance.py BIN_DIR        (as root; exit 77 = skipped)
"""

import fcntl
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from varnotest import block as blockfile  # noqa: E402
from varnotest.block import Block  # noqa: E402
from varnotest.netns import Namespace, run  # noqa: E402
from varnotest.tray import STARTED_LINE, adapter_index, copy_programs, offscreen_env  # noqa: E402
from varnotest.waiting import wait_for  # noqa: E402

BIN = os.path.abspath(sys.argv[1])
TAG = str(os.getpid())
MAP = "VarnoTray"
STARTED_LINE = STARTED_LINE.format(adapter="lo")
ALREADY = "Varno Tray is already running\n"
DATAGRAM = 100  # payload; the IPv4 length counted is 28 more


class Tray:
    """A copy of VarnoTray with its own settings and ranges, monitoring lo."""

    def __init__(self, work, name, ns, rundir, range_name):
        self.folder = os.path.join(work, name)
        os.mkdir(self.folder)
        # The tray captures through the helper beside it.
        copy_programs(BIN, self.folder)
        with open(os.path.join(self.folder, "VarnoRanges.ini"), "w") as f:
            f.write(f"[Range 1]\nDisplay Name={range_name}\nSource IPs=*ANY*\nDest IPs=*ANY*\n"
                    "Source Ports=*ANY*\nDest Ports=*ANY*\n")
        with open(os.path.join(self.folder, "VarnoTray.ini"), "w") as f:
            f.write(f"[Settings]\nAdaptor Index={adapter_index(BIN, ns.name, 'lo')}\nStart Connected=1\n")
        self.rundir = rundir
        self.errfile = os.path.join(work, name + ".err")
        env = offscreen_env(rundir)
        with open(self.errfile, "w") as err:
            self.proc = subprocess.Popen(ns.cmd(os.path.join(self.folder, "VarnoTray")), env=env,
                                         stdout=subprocess.DEVNULL, stderr=err)

    @property
    def stderr(self):
        with open(self.errfile, errors="replace") as f:
            return f.read()

    def wait_monitoring(self):
        wait_for("monitoring to start", lambda: STARTED_LINE in self.stderr or self.proc.poll() is not None)
        assert self.proc.poll() is None, f"the tray ended: {self.stderr}"

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def make_rundir(work, name):
    path = os.path.join(work, name)
    os.mkdir(path, 0o700)
    return path


def send_udp(ns, count):
    run(*ns.cmd(sys.executable, "-c",
                "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                f"for i in range({count}):\n    s.sendto(b'x' * {DATAGRAM}, ('127.0.0.1', 9))\n"))


def counts_exactly(ns, block, count):
    before = block.record(0)[3]
    send_udp(ns, count)
    expected = before + count * (DATAGRAM + 28)
    wait_for(f"a total of {expected}", lambda: block.record(0)[3] >= expected)
    assert block.record(0)[3] == expected, f"total {block.record(0)[3]}, expected {expected}"


def hold_still(tray):
    """Stops the tray at a moment it does not hold the block's lock."""
    lock_path = os.path.join(tray.rundir, "LOCK" + MAP)

    def stopped_without_lock():
        os.kill(tray.proc.pid, signal.SIGSTOP)
        fd = os.open(lock_path, os.O_RDWR | os.O_NOFOLLOW)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            os.kill(tray.proc.pid, signal.SIGCONT)
            return False
        finally:
            os.close(fd)
    wait_for("the tray to stop outside a lock", stopped_without_lock)


def second_is_refused(work, ns):
    rundir = make_rundir(work, "run-refused")
    first = Tray(work, "first", ns, rundir, "First")
    second = None
    block = None
    try:
        first.wait_monitoring()
        block = Block(rundir)
        counts_exactly(ns, block, 5)

        hold_still(first)
        before = blockfile.copy(rundir)
        files = sorted(os.listdir(rundir))
        second = Tray(work, "second", ns, rundir, "Second")
        status = second.proc.wait(timeout=30)
        assert status == 1, f"exit status {status}: {second.stderr!r}"
        assert second.stderr == ALREADY, repr(second.stderr)
        assert blockfile.copy(rundir) == before, "the second tray changed the block"
        assert sorted(os.listdir(rundir)) == files, f"{files} became {sorted(os.listdir(rundir))}"
        os.kill(first.proc.pid, signal.SIGCONT)

        assert first.proc.poll() is None, "the first tray ended"
        assert block.record(0)[0] == "First"
        counts_exactly(ns, block, 7)
        first.proc.send_signal(signal.SIGTERM)
        assert first.proc.wait(timeout=15) == 0, first.stderr
        assert ALREADY not in first.stderr
        print("ok: a second tray in the same runtime folder is refused; the first counts on")
    finally:
        if block:
            block.close()
        for t in (first, second):
            if t:
                if t.proc.poll() is None:
                    os.kill(t.proc.pid, signal.SIGCONT)
                t.kill()


def second_starts(work, ns, what, same_folder, end_first):
    rundir = make_rundir(work, "run-" + what.replace(" ", "-"))
    first = Tray(work, "first-" + what.replace(" ", "-"), ns, rundir, "First")
    second = None
    try:
        first.wait_monitoring()
        if end_first == "SIGTERM":
            first.proc.send_signal(signal.SIGTERM)
            assert first.proc.wait(timeout=15) == 0
        elif end_first == "SIGKILL":
            first.kill()
            assert os.path.exists(os.path.join(rundir, "VarnoTray.instance")), "no lock file left behind"
        rundir2 = rundir if same_folder else make_rundir(work, "run2-" + what.replace(" ", "-"))
        second = Tray(work, "second-" + what.replace(" ", "-"), ns, rundir2, "Second")
        second.wait_monitoring()
        assert ALREADY not in second.stderr
        second_block = Block(rundir2)
        try:
            wait_for("the second tray's range", lambda: second_block.record(0)[0] == "Second")
        finally:
            second_block.close()
        if end_first is None:
            assert first.proc.poll() is None, "the first tray ended"
        print(f"ok: {what}: the second tray runs")
    finally:
        for t in (first, second):
            if t:
                t.kill()


def unusable_lock_is_reported_masked(work, ns):
    # The runtime folder's name comes from the environment: what the report
    # quotes of it must not drive the terminal.
    rundir = make_rundir(work, "run-\x1b[31m")
    os.mkdir(os.path.join(rundir, "VarnoTray.instance"))
    tray = Tray(work, "unusable-lock", ns, rundir, "Unused")
    try:
        status = tray.proc.wait(timeout=30)
        shown = os.path.join(work, "run-?[31m", "VarnoTray.instance")
        assert status == 1, f"exit status {status}: {tray.stderr!r}"
        assert tray.stderr == f"Varno Tray: Cannot use {shown}: Is a directory\n", repr(tray.stderr)
        print("ok: a lock file that cannot be used is reported, its folder's name masked")
    finally:
        tray.kill()


def main():
    if os.geteuid() != 0:
        print("needs root for network namespaces")
        return 77
    work = tempfile.mkdtemp(prefix="varno-single-")
    os.chmod(work, 0o755)
    try:
        with Namespace("varno-single-" + TAG) as ns:
            second_is_refused(work, ns)
            unusable_lock_is_reported_masked(work, ns)
            cases = [
                # what, same runtime folder, how the first ended (None: it runs on)
                ("another runtime folder", False, None),
                ("after the first ended", True, "SIGTERM"),
                ("after the first was killed", True, "SIGKILL"),
            ]
            for what, same_folder, end_first in cases:
                second_starts(work, ns, what, same_folder, end_first)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
