#!/usr/bin/env python3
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
import tempfile

import desktop_counters as desk
from waiting import wait_for

BIN = os.path.abspath(sys.argv[1])
ARTIFACTS = os.path.abspath(sys.argv[2])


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
    for tool in ("Xvfb", "trayer", "xdotool", "import", "xwininfo"):
        if not shutil.which(tool):
            print("missing", tool)
            return 77
    os.makedirs(ARTIFACTS, exist_ok=True)
    work = tempfile.mkdtemp(prefix="varno-quota-")
    rundir = os.path.join(work, "run")
    os.mkdir(rundir, 0o700)
    env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS") and k != "QT_QPA_PLATFORM"}
    env.update(XDG_RUNTIME_DIR=rundir)
    procs = []
    desk.setup_network()
    log_path = os.path.join(ARTIFACTS, "quota-tray.log")
    try:
        desk.start_desktop(env, procs)
        for program in ("VarnoTray", "varno-capture"):
            shutil.copy(os.path.join(BIN, program), work)
        adapters = desk.run(*desk.in_ns(desk.NS_A, os.path.join(BIN, "varno-adapters"))).stdout.splitlines()
        index = next(int(l.split("\t")[0]) for l in adapters if l.split("\t")[1:2] == [desk.IF_A])
        with open(os.path.join(work, "VarnoRanges.ini"), "w") as f:
            f.write("[Range 1]\nDisplay Name=Video\nSource IPs=*ANY*\nDest IPs=*ANY*\n"
                    "Source Ports=*ANY*\nDest Ports=5000\nMonthly Quota=1 kB\n")
        with open(os.path.join(work, "VarnoTray.ini"), "w") as f:
            f.write(f"[Settings]\nAdaptor Index={index}\nStart Connected=1\n")
        tray_log = open(log_path, "w")
        tray = subprocess.Popen(desk.in_ns(desk.NS_A, os.path.join(work, "VarnoTray")), env=env, stderr=tray_log)
        procs.append(tray)
        wait_for("the capture", lambda: "capture started" in open(log_path).read())
        before = {w for w in program_windows(env) if visible(env, w)}

        # 600 and then 500 IPv4 bytes to the range: 80 % and 100 % of 1 kB.
        desk.run(*desk.in_ns(desk.NS_B, sys.executable, "-c", f"""
import socket
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.sendto(b"q" * 572, ("{desk.ADDR_A}", 5000))
u.sendto(b"q" * 472, ("{desk.ADDR_A}", 5000))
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
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        desk.teardown_network()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
