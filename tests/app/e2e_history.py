#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""End to end: the history survives Exit, a restart and a hard kill.

VarnoTray counts known traffic on a veth pair (the set-up and the observer
of e2e_counting.py). After Exit, varno-history --json gives every range
exactly the bytes the block held; after a restart, more traffic and a
SIGKILL 12 s later, the sums of both runs still hold exactly, and the
observer's own totals agree.

Usage: e2e_history.py BIN_DIR        (as root; exit 77 = skipped)
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_counting as net  # noqa: E402
from varnotest.waiting import wait_for  # noqa: E402

RANGES = net.RANGES


def history(work, env):
    """Bytes per range name as varno-history beside the tray reports them."""
    r = subprocess.run([os.path.join(work, "varno-history"), "--json", "--by", "month"], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sums = {}
    if r.returncode == 0:
        for row in json.loads(r.stdout):
            assert set(row) == {"name", "number", "start", "bytes"}, row
            assert RANGES[row["number"] - 1][0] == row["name"], row
            sums[row["name"]] = sums.get(row["name"], 0) + row["bytes"]
    return sums


def start_tray(work, env, rundir):
    tray = subprocess.Popen(net.in_ns(net.NS_A, os.path.join(work, "VarnoTray")), env=env,
                            stderr=subprocess.PIPE, text=True)
    wait_for("the block", lambda: os.path.exists(os.path.join(rundir, net.MAP)))
    block = net.Block(rundir)
    wait_for("the range names", lambda: block.read()[1][len(RANGES) - 1][0] == RANGES[-1][0])

    def probe():
        net.run(*net.in_ns(net.NS_B, sys.executable, "-c",
                           "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                           f".sendto(b'p', ('{net.ADDR_A}', 9))"))
        time.sleep(0.1)
        return block.read()[1][0][3] > 0
    wait_for("the first probe to be counted", probe)
    return tray, block


def counted(block):
    """The block's totals once two ticks have passed without traffic."""
    c0 = block.read()[0]
    wait_for("two history ticks", lambda: (block.read()[0] - c0) % 256 >= 2, timeout=5)
    return {name: total for name, _, _, total in block.read()[1]}


def main():
    if os.geteuid() != 0:
        print("needs root for network namespaces")
        return 77
    work = tempfile.mkdtemp(prefix="varno-e2e-history-")
    rundir = os.path.join(work, "run")
    os.mkdir(rundir, 0o700)
    tray = None
    echo = None
    net.setup_network(net.NS_A, net.NS_B, net.IF_A, net.IF_B, net.ADDR_A, net.ADDR_B)
    try:
        env = net.prepare_tray(work, rundir, net.NS_A, net.IF_A, RANGES,
                               ("VarnoTray", "varno-capture", "varno-history"))

        observer = net.Observer()
        observer.start()

        # First run: traffic, then Exit.
        echo = net.start_echo()
        tray, block = start_tray(work, env, rundir)
        net.send_traffic()
        echo.wait(timeout=10)
        first = counted(block)
        tray.send_signal(signal.SIGTERM)
        tray.wait(timeout=15)
        after_exit = history(work, env)
        print("after Exit:", after_exit)
        assert after_exit == {n: b for n, b in first.items() if b}, (after_exit, first)
        assert len(after_exit) == len(RANGES)

        # Second run: more traffic, then a hard kill 12 s later. The tray
        # writes at least every 10 s, so a kill loses nothing older than that.
        echo = net.start_echo()
        tray, block = start_tray(work, env, rundir)
        net.send_traffic()
        echo.wait(timeout=10)
        second = counted(block)
        both = {n: first[n] + second[n] for n in first}
        time.sleep(12)
        tray.send_signal(signal.SIGKILL)
        tray.wait(timeout=15)
        after_kill = history(work, env)
        print("after SIGKILL:", after_kill)
        assert after_kill == both, (after_kill, both)

        # The observer saw the same bytes (the probes aside: some were sent
        # before a capture ran).
        time.sleep(0.2)
        observer.stop = True
        observer.join()
        expected = net.expected_totals(observer.packets)
        for i, (name, *_rule) in enumerate(RANGES[1:], 1):
            assert after_kill[name] == expected[i], (name, after_kill[name], expected[i])
        print("ok")
        return 0
    finally:
        net.end_processes(tray, echo)
        net.teardown_network(net.NS_A, net.NS_B)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
