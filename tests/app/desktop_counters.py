#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The counters window on a real desktop: VarnoTray under Xvfb with a real
XEmbed tray host (trayer), capturing on one end of a veth pair between two
network namespaces while known UDP traffic flows across it.

A left-click on the icon opens "Varno Counters". While the traffic flows, the
table's figures (copied with Ctrl+C, which gives the exact byte counts) equal
the shared block's, range by range: the last period's amount, and the total
as it was at that period's end. Two screenshots a few periods apart show the
chart moving; they are kept in ARTIFACT_DIR. When the traffic has stopped, the
totals are what was sent. A right-click still opens the menu, and its Stop
still stops; a click on the icon hides the window in front and shows it
again; Escape only hides it; the window's Exit ends the program as Exit does.

Usage: desktop_counters.py BIN_DIR ARTIFACT_DIR     (as root; exit 77 = skipped)
"""

import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from varnotest.desktop import (geometry, missing_tool, private_folders, start_tray_host, start_x,  # noqa: E402
                               stop_all, xdo)
from varnotest.netns import in_ns, run, setup_network, teardown_network  # noqa: E402
from varnotest.waiting import wait_for  # noqa: E402

BIN = os.path.abspath(sys.argv[1])
ARTIFACTS = os.path.abspath(sys.argv[2])
TAG = str(os.getpid())
NS_A, NS_B = "varno-win-a" + TAG, "varno-win-b" + TAG
IF_A, IF_B = "vwa" + TAG, "vwb" + TAG
ADDR_A, ADDR_B = "10.232.0.1", "10.232.0.2"
TITLE = "Varno Counters"

# name, dest ports; every other field *ANY*
RANGES = [("Video", "5000"), ("Voice", "6000"), ("Both", "5000,6000")]


SENDER = f"""
import json, os, socket, sys, time
stop = sys.argv[1]
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sizes = [100, 700, 1400, 37, 900, 5]
sent = {{"5000": 0, "6000": 0}}
i = 0
while not os.path.exists(stop):
    for port in (5000, 6000):
        size = sizes[i % len(sizes)] // (1 if port == 5000 else 3)
        u.sendto(b"v" * size, ("{ADDR_A}", port))
        sent[str(port)] += size + 28
    i += 1
    # Each period a different amount, so that two periods are told apart.
    time.sleep(0.001 * (1 + i % 7))
print(json.dumps(sent), flush=True)
"""


def counters_window(env):
    found = xdo(env, "search", "--onlyvisible", "--name", "^" + TITLE + "$", check=False).split()
    return found[0] if found else None


def menu_window(env):
    """The open menu: a window of the program taller than an icon that is not the counters window."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout
    for line in tree.splitlines():
        if '("VarnoTray" ' not in line or '"' + TITLE + '"' in line:
            continue
        size, _, pos = line.split(")")[-1].split()[0].partition("+")
        width, height = map(int, size.split("x"))
        x, y = map(int, pos.split("+"))
        if height >= 61:
            return {"X": x, "Y": y, "WIDTH": width, "HEIGHT": height}
    return None


def block(env):
    out = subprocess.run([os.path.join(BIN, "varno-counters"), "--json"], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    if out.returncode != 0:
        return None
    return {r["number"]: r for r in json.loads(out.stdout)["records"]}


def copied_table(env, window):
    """The table's rows as the window copies them: number -> (name, rate, last period, total)."""
    # Empty first, so that a copy that did not happen is not read as one.
    subprocess.run(["xclip", "-selection", "clipboard", "-i", "/dev/null"], env=env, check=True)
    xdo(env, "key", "--window", window, "ctrl+c")
    text = wait_for("the copy", lambda: subprocess.run(
        ["xclip", "-selection", "clipboard", "-o"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        text=True, timeout=5).stdout, timeout=5)
    lines = text.strip("\n").split("\n")
    assert lines[0] == "Range\tName\tRate (bytes/s)\tLast period (bytes)\tTotal (bytes)", lines[0]
    rows = {}
    for line in lines[1:]:
        number, name, rate, last, total = line.split("\t")
        rows[int(number)] = (name, float(rate), int(last), int(total))
    return rows


def consistent_snapshot(env, window):
    """The copied table and the block within one period: the block read on
    both sides of the copy gives the same last-period amounts and the same
    totals at the period's end (total less what came since)."""
    for _ in range(20):
        before = block(env)
        table = copied_table(env, window)
        after = block(env)
        at_end = lambda b: {n: (r["name"], r["last_period_amount"], r["total_amount"] - r["period_amount"])
                            for n, r in b.items() if n <= len(RANGES)}
        if at_end(before) == at_end(after):
            return table, at_end(before)
    raise AssertionError("no copy fell inside one period")


def screenshot(env, window, name):
    path = os.path.join(ARTIFACTS, name)
    subprocess.run(["import", "-window", window, path], env=env, check=True)
    g = geometry(env, window)
    # The chart: the window's lower half, clear of the buttons at its foot.
    crop = f"{g['WIDTH']}x{g['HEIGHT'] // 2 - 40}+0+{g['HEIGHT'] // 2}"
    return subprocess.run(["import", "-window", window, "-crop", crop, "-depth", "8", "ppm:-"], env=env,
                          check=True, stdout=subprocess.PIPE).stdout


def main():
    if os.geteuid() != 0:
        print("needs root for network namespaces")
        return 77
    if missing_tool("Xvfb", "trayer", "xdotool", "import", "xclip", "xwininfo"):
        return 77
    work, rundir, env = private_folders(ARTIFACTS, "varno-counters-")
    stop = os.path.join(work, "stop-sending")
    procs = []
    tray = None
    setup_network(NS_A, NS_B, IF_A, IF_B, ADDR_A, ADDR_B)
    try:
        start_x(env, procs, open(os.path.join(ARTIFACTS, "counters-xvfb.log"), "w"), "1024x768x24")
        tray_host = start_tray_host(env, procs, open(os.path.join(ARTIFACTS, "counters-trayer.log"), "w"))
        # The tray captures through the helper beside it.
        for program in ("VarnoTray", "varno-capture"):
            shutil.copy(os.path.join(BIN, program), work)
        adapters = run(*in_ns(NS_A, os.path.join(BIN, "varno-adapters"))).stdout.splitlines()
        index = next(int(l.split("\t")[0]) for l in adapters if l.split("\t")[1:2] == [IF_A])
        with open(os.path.join(work, "VarnoRanges.ini"), "w") as f:
            for n, (name, ports) in enumerate(RANGES, 1):
                f.write(f"[Range {n}]\nDisplay Name={name}\nSource IPs=*ANY*\nDest IPs=*ANY*\n"
                        f"Source Ports=*ANY*\nDest Ports={ports}\n\n")
        with open(os.path.join(work, "VarnoTray.ini"), "w") as f:
            f.write(f"[Settings]\nAdaptor Index={index}\nStart Connected=1\n")
        tray_log = open(os.path.join(ARTIFACTS, "counters-tray.log"), "w")
        tray = subprocess.Popen(in_ns(NS_A, os.path.join(work, "VarnoTray")), env=env, stderr=tray_log)
        procs.append(tray)

        wait_for("the range names", lambda: (block(env) or {}).get(len(RANGES), {}).get("name") == RANGES[-1][0])
        host = wait_for("the icon in the tray",
                        lambda: (lambda g: g if g["WIDTH"] >= 16 else None)(geometry(env, tray_host)))
        icon_x, icon_y = host["X"] + host["WIDTH"] // 2, host["Y"] + host["HEIGHT"] // 2

        def click_icon(button):
            xdo(env, "mousemove", str(icon_x), str(icon_y), "click", str(button))

        # Monitoring without a window: nothing opens by itself where there
        # is a tray.
        time.sleep(0.5)
        assert counters_window(env) is None, "the window opened without a click"
        click_icon(1)
        window = wait_for("the counters window", lambda: counters_window(env))
        size = wait_for("the window at its size", lambda: (lambda g: g if g["HEIGHT"] >= 300 else None)(
            geometry(env, window)))
        assert size["WIDTH"] >= 400, size

        sender = subprocess.Popen(in_ns(NS_B, sys.executable, "-c", SENDER, stop), stdout=subprocess.PIPE, text=True)
        procs.append(sender)
        wait_for("traffic in the last period", lambda: all(
            r["last_period_amount"] > 0 for n, r in block(env).items() if n <= len(RANGES)), timeout=10)

        # While it flows: the table is the block, range by range.
        table, at_end = consistent_snapshot(env, window)
        for n in range(1, len(RANGES) + 1):
            name, rate, last, total = table[n]
            print(f"range {n} {name!r}: table last period {last}, total {total}; block {at_end[n][1:]}")
            assert (name, last, total) == at_end[n], (n, table[n], at_end[n])
            assert last > 0 and rate > 0, table[n]
        assert table[3][2] == table[1][2] + table[2][2], "Both is not Video plus Voice"

        # The chart moves once a period.
        first = screenshot(env, window, "counters-window-1.png")
        period_end = lambda: (lambda b: b[1]["total_amount"] - b[1]["period_amount"])(block(env))
        for _ in range(2):
            c0 = period_end()
            wait_for("another period", lambda: period_end() != c0, timeout=10)
        second = screenshot(env, window, "counters-window-2.png")
        assert first != second, "the chart did not move"

        with open(stop, "w"):
            pass
        sent = json.loads(sender.communicate(timeout=15)[0])
        # Two periods without traffic: the totals are all in.
        wait_for("the last traffic rolled", lambda: all(
            r["last_period_amount"] == 0 and r["period_amount"] == 0
            for n, r in block(env).items() if n <= len(RANGES)), timeout=10)
        table, at_end = consistent_snapshot(env, window)
        expected = {1: sent["5000"], 2: sent["6000"], 3: sent["5000"] + sent["6000"]}
        for n in expected:
            assert table[n][3] == at_end[n][2] == expected[n], (n, table[n], at_end[n], expected[n])
        print("ok: the table showed the block's figures while traffic flowed, and what was sent after it")

        # The right-click menu is still the menu: Stop (its second item)
        # stops and clears, which the window shows.
        click_icon(3)
        menu = wait_for("the menu", lambda: menu_window(env))
        time.sleep(0.3)
        subprocess.run(["import", "-window", "root", os.path.join(ARTIFACTS, "counters-with-menu.png")], env=env,
                       check=True)
        xdo(env, "mousemove", str(menu["X"] + 30), str(menu["Y"] + 11 + 22), "click", "1")
        wait_for("the menu to close", lambda: not menu_window(env), timeout=5)
        wait_for("Stop to clear the window's totals", lambda: all(
            row[3] == 0 for row in copied_table(env, window).values()), timeout=10)

        # A click on the icon hides the window in front, the next shows it.
        xdo(env, "windowfocus", "--sync", window, check=False)
        click_icon(1)
        wait_for("the window to hide", lambda: counters_window(env) is None, timeout=5)
        # Apart, not a double-click (which only shows the window).
        time.sleep(0.6)
        click_icon(1)
        window = wait_for("the window again", lambda: counters_window(env), timeout=5)
        # Escape closes it: hidden, the program runs on.
        xdo(env, "windowfocus", "--sync", window, check=False)
        xdo(env, "key", "Escape")
        wait_for("Escape to hide the window", lambda: counters_window(env) is None, timeout=5)
        assert tray.poll() is None, "closing the window ended the program"
        time.sleep(0.6)

        # The window's own Exit ends the program as the menu's Exit does.
        click_icon(1)
        window = wait_for("the window for Exit", lambda: counters_window(env), timeout=5)
        xdo(env, "windowfocus", "--sync", window, check=False)
        xdo(env, "key", "alt+x")
        assert tray.wait(timeout=15) == 0
        print("ok: menu, toggle, Escape and Exit; screenshots in", ARTIFACTS)
        return 0
    finally:
        open(stop, "w").close()
        stop_all(procs)
        teardown_network(NS_A, NS_B)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
