#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A quota crossing on a real desktop: VarnoTray under Xvfb with a real
XEmbed tray host (trayer) and no notification service on D-Bus, so Qt shows
its own balloon by the icon. Known traffic passes a range's monthly quota;
within the ten seconds of a history write a new window of the program shows
the notice, which is kept as a screenshot in ARTIFACT_DIR, and the tray's
standard error names both marks.

Usage: desktop_quota.py BIN_DIR ARTIFACT_DIR     (as root; exit 77 = skipped)
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from varnotest.desktop import missing_tool, private_folders, start_tray_host, start_x, stop_all  # noqa: E402
from varnotest.netns import in_ns, run, setup_network, teardown_network  # noqa: E402
from varnotest.waiting import wait_for  # noqa: E402

BIN = os.path.abspath(sys.argv[1])
ARTIFACTS = os.path.abspath(sys.argv[2])
TAG = str(os.getpid())
NS_A, NS_B = "varno-quota-a" + TAG, "varno-quota-b" + TAG
IF_A, IF_B = "vqa" + TAG, "vqb" + TAG
ADDR_A, ADDR_B = "10.233.0.1", "10.233.0.2"


def program_windows(env):
    """The program's mapped windows: (id, geometry text)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout
    return {line.split()[0]: line.split(")")[-1].split()[0] for line in tree.splitlines()
            if '("VarnoTray" ' in line}


def visible(env, window):
    info = subprocess.run(["xwininfo", "-id", window], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout
    return "Map State: IsViewable" in info


def main():
    if os.geteuid() != 0:
        print("needs root for network namespaces")
        return 77
    if missing_tool("Xvfb", "trayer", "xdotool", "import", "xwininfo"):
        return 77
    work, rundir, env = private_folders(ARTIFACTS, "varno-quota-")
    procs = []
    setup_network(NS_A, NS_B, IF_A, IF_B, ADDR_A, ADDR_B)
    log_path = os.path.join(ARTIFACTS, "quota-tray.log")
    try:
        start_x(env, procs, open(os.path.join(ARTIFACTS, "quota-xvfb.log"), "w"), "1024x768x24")
        start_tray_host(env, procs, open(os.path.join(ARTIFACTS, "quota-trayer.log"), "w"))
        for program in ("VarnoTray", "varno-capture"):
            shutil.copy(os.path.join(BIN, program), work)
        adapters = run(*in_ns(NS_A, os.path.join(BIN, "varno-adapters"))).stdout.splitlines()
        index = next(int(l.split("\t")[0]) for l in adapters if l.split("\t")[1:2] == [IF_A])
        with open(os.path.join(work, "VarnoRanges.ini"), "w") as f:
            f.write("[Range 1]\nDisplay Name=Video\nSource IPs=*ANY*\nDest IPs=*ANY*\n"
                    "Source Ports=*ANY*\nDest Ports=5000\nMonthly Quota=1 kB\n")
        with open(os.path.join(work, "VarnoTray.ini"), "w") as f:
            f.write(f"[Settings]\nAdaptor Index={index}\nStart Connected=1\n")
        tray_log = open(log_path, "w")
        tray = subprocess.Popen(in_ns(NS_A, os.path.join(work, "VarnoTray")), env=env, stderr=tray_log)
        procs.append(tray)
        wait_for("the capture", lambda: "capture started" in open(log_path).read())
        before = {w for w in program_windows(env) if visible(env, w)}

        # 600 and then 500 IPv4 bytes to the range: 80 % and 100 % of 1 kB.
        run(*in_ns(NS_B, sys.executable, "-c", f"""
import socket
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.sendto(b"q" * 572, ("{ADDR_A}", 5000))
u.sendto(b"q" * 472, ("{ADDR_A}", 5000))
"""))
        balloon = wait_for("the notice by the icon",
                           lambda: next(iter({w for w in program_windows(env) if visible(env, w)} - before), None),
                           timeout=30)
        subprocess.run(["import", "-window", balloon, os.path.join(ARTIFACTS, "quota-notice.png")], env=env,
                       check=True)
        log = open(log_path).read()
        assert '"Video" has used 80 % of its monthly quota' in log, log
        assert '"Video" has used 100 % of its monthly quota: 1.1 KiB of 1000 B.' in log, log
        print("ok")
        return 0
    finally:
        stop_all(procs)
        teardown_network(NS_A, NS_B)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
