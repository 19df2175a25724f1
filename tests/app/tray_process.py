#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""VarnoTray as a real process, in a network namespace of its own with a
private runtime folder.

1. SIGINT, SIGTERM and SIGHUP end it as Exit does: exit status 0, the
   capture's figures on standard error (after the line that said it started
   capturing, from which on every frame counts), the dump file gone, the
   period and total amounts cleared (seen by a reader that holds the block)
   or, with no reader, the block removed; the lock file stays (it is never
   removed) and is free.
2. A settings file that its user cannot read is reported, left untouched, and
   the tray goes on running idle until it is ended.

Usage: tray_process.py BIN_DIR        (as root; exit 77 = skipped)
"""

import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from varnotest.block import MAP, Block  # noqa: E402
from varnotest.netns import Namespace, run  # noqa: E402
from varnotest.tray import STARTED_LINE, STATS_LINE, adapter_index, copy_programs, offscreen_env  # noqa: E402
from varnotest.waiting import wait_for  # noqa: E402

BIN = os.path.abspath(sys.argv[1])
TAG = str(os.getpid())
DUMP = "temp.$$$"
NOBODY = 65534
STARTED_LINE = STARTED_LINE.format(adapter="lo")


class Tray:
    """A copy of VarnoTray in a folder of its own (its settings sit beside
    it), running in the namespace with its own runtime folder."""

    def __init__(self, work, ns, settings, user=None, settings_mode=0o644):
        self.folder = os.path.join(work, "tray")
        self.rundir = os.path.join(work, "run")
        for d in (self.folder, self.rundir):
            shutil.rmtree(d, ignore_errors=True)
            os.mkdir(d)
        os.chmod(self.folder, 0o755)
        os.chmod(self.rundir, 0o700)
        if user is not None:
            os.chown(self.rundir, user, user)
        # The tray captures through the helper beside it.
        copy_programs(BIN, self.folder)
        with open(os.path.join(self.folder, "VarnoRanges.ini"), "w") as f:
            f.write("[Range 1]\nDisplay Name=All UDP and TCP\nSource IPs=*ANY*\nDest IPs=*ANY*\n"
                    "Source Ports=*ANY*\nDest Ports=*ANY*\n")
        self.settings = os.path.join(self.folder, "VarnoTray.ini")
        with open(self.settings, "w") as f:
            f.write(settings)
        os.chmod(self.settings, settings_mode)
        self.errfile = os.path.join(work, "tray.err")
        env = offscreen_env(self.rundir)
        program = [os.path.join(self.folder, "VarnoTray")]
        if user is not None:
            # Into the namespace as root, then the user's rights only.
            program = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *program]
        with open(self.errfile, "w") as err:
            self.proc = subprocess.Popen(ns.cmd(*program), env=env, stdout=subprocess.DEVNULL, stderr=err)

    @property
    def stderr(self):
        with open(self.errfile, errors="replace") as f:
            return f.read()

    def path(self, name):
        return os.path.join(self.rundir, name)

    def end(self, sig, timeout=15):
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def lo_index(ns):
    return adapter_index(BIN, ns.name, "lo")


def send_udp(ns, count):
    run(*ns.cmd(sys.executable, "-c",
                "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                f"for i in range({count}):\n    s.sendto(b'x' * 100, ('127.0.0.1', 9))\n"))


def lock_is_free(path):
    fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def signal_ends_as_exit(work, ns, sig, hold_block):
    what = f"{signal.Signals(sig).name}, block {'held by a reader' if hold_block else 'not held'}"
    tray = Tray(work, ns, f"[Settings]\nAdaptor Index={lo_index(ns)}\nStart Connected=1\n")
    block = None
    try:
        # Once the tray says it captures, every frame on the adapter counts.
        wait_for("monitoring to start", lambda: STARTED_LINE in tray.stderr or tray.proc.poll() is not None)
        assert tray.proc.poll() is None, f"{what}: the tray ended early: {tray.stderr}"
        # The dump file exists while the capture runs.
        assert os.path.exists(tray.path(DUMP)), f"{what}: no dump file while capturing"
        sent = 0
        if hold_block:
            block = Block(tray.rundir)

            def counted():
                nonlocal sent
                send_udp(ns, 5)
                sent += 5
                return block.record(0)[3] > 0
            wait_for("traffic to be counted", counted)
            assert block.record(0)[0] == "All UDP and TCP"
        else:
            send_udp(ns, 5)
            sent = 5

        status = tray.end(sig)
        assert status == 0, f"{what}: exit status {status}; stderr: {tray.stderr}"
        figures = STATS_LINE.findall(tray.stderr)
        assert len(figures) == 1, f"{what}: capture figures on stderr: {tray.stderr!r}"
        started = tray.stderr.find(STARTED_LINE)
        assert tray.stderr.count(STARTED_LINE) == 1 and started < STATS_LINE.search(tray.stderr).start(), \
            f"{what}: start and stop lines: {tray.stderr!r}"
        # Every datagram went past the capture, which was open, before the signal.
        assert int(figures[0][0]) >= sent, f"{what}: {figures} after {sent} datagrams"
        assert not os.path.exists(tray.path(DUMP)), f"{what}: the dump file is left"
        assert lock_is_free(tray.path("LOCK" + MAP)), f"{what}: the lock is still held"
        if hold_block:
            name, period, last, total = block.record(0)
            assert (name, period, total) == ("All UDP and TCP", 0, 0), f"{what}: {name!r} {period} {total}"
        else:
            assert not os.path.exists(tray.path(MAP)), f"{what}: the block is left"
        left = sorted(set(os.listdir(tray.rundir)) - {"LOCK" + MAP, MAP})
        assert not left, f"{what}: left in the runtime folder: {left}"
        print(f"ok: {what}: received {figures[0][0]}, dropped {figures[0][1]} after {sent} datagrams")
    finally:
        if block:
            block.close()
        tray.kill()


def unreadable_settings_are_reported(work, ns):
    # Owned by root, mode 0600: the tray's user cannot read it.
    settings = f"[Settings]\nAdaptor Index={lo_index(ns)}\nStart Connected=1\n; kept as it is\n"
    tray = Tray(work, ns, settings, user=NOBODY, settings_mode=0o600)
    try:
        expected = f"Cannot read {tray.settings}: Permission denied"
        # The report goes to standard error without a display.
        wait_for("the report", lambda: expected in tray.stderr or tray.proc.poll() is not None)
        assert tray.proc.poll() is None, f"the tray ended: {tray.stderr}"
        assert tray.stderr.count(expected) == 1, tray.stderr
        assert not os.path.exists(tray.path(DUMP)), "monitoring started without its settings"
        status = tray.end(signal.SIGTERM)
        assert status == 0, f"exit status {status}: {tray.stderr}"
        assert not STATS_LINE.search(tray.stderr) and "capture started" not in tray.stderr, \
            f"a capture that never ran: {tray.stderr!r}"
        with open(tray.settings) as f:
            assert f.read() == settings
        print("ok: an unreadable settings file is reported and kept")
    finally:
        tray.kill()


def main():
    if os.geteuid() != 0:
        print("needs root for network namespaces")
        return 77
    work = tempfile.mkdtemp(prefix="varno-tray-")
    os.chmod(work, 0o755)
    try:
        with Namespace("varno-tray-" + TAG) as ns:
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                for hold in (True, False):
                    signal_ends_as_exit(work, ns, sig, hold)
            unreadable_settings_are_reported(work, ns)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
