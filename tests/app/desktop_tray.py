#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A real desktop: VarnoTray under Xvfb with a real XEmbed tray host (trayer).

The icon appears in the tray; a right-click opens the menu (driven with
xdotool); the menu's enabled items follow Start and Stop, seen through what
clicking them does to the shared block: a disabled Stop does nothing, Start
loads the ranges (names in the block, one batch), Stop clears (one batch).
Screenshots of the open menu are kept in ARTIFACT_DIR.

Then a second tray whose shared block cannot be created (a folder in its
place): the error report shows the warning sign, and after it the icon is in
the tray all the same, its menu opens, and Exit ends the program.

Usage: desktop_tray.py BIN_DIR ARTIFACT_DIR     (exit 77 = skipped)
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from varnotest.desktop import (geometry, missing_tool, private_folders, start_tray_host, start_x,  # noqa: E402
                               stop_all, xdo)
from varnotest.waiting import wait_for  # noqa: E402

BIN = os.path.abspath(sys.argv[1])
ARTIFACTS = os.path.abspath(sys.argv[2])


def program_window(env, smallest_height):
    """A mapped top-level window of the program at least that high, as xwininfo shows it."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout
    for line in tree.splitlines():
        if '("VarnoTray" ' not in line:
            continue
        # ... ("VarnoTray" "Varno Tray")  149x138+651+16  +651+16
        size, _, pos = line.split(")")[-1].split()[0].partition("+")
        width, height = map(int, size.split("x"))
        x, y = map(int, pos.split("+"))
        if height >= smallest_height:
            return {"X": x, "Y": y, "WIDTH": width, "HEIGHT": height}
    return None


def popup(env):
    """The open menu: a top-level window of the program, taller than an icon."""
    return program_window(env, 61)


def sign_colours(env, box, shot):
    """Pixels of the message box's sign (its left part, clear of the button):
    how many are yellow (the warning triangle) and how many blue (the
    information circle); None while the box is not drawn yet."""
    width = min(64, box["WIDTH"])
    area = f"{width}x{box['HEIGHT']}+{box['X']}+{box['Y']}"
    subprocess.run(["import", "-window", "root", "-crop", area, os.path.join(ARTIFACTS, shot)], env=env, check=True)
    ppm = subprocess.run(["import", "-window", "root", "-crop", area, "-depth", "8", "ppm:-"], env=env,
                         check=True, stdout=subprocess.PIPE).stdout
    # P6, width, height, maximum, then the pixels.
    fields = ppm.split(maxsplit=4)
    pixels = fields[4]
    yellow = blue = light = 0
    for i in range(0, len(pixels) - 2, 3):
        r, g, b = pixels[i], pixels[i + 1], pixels[i + 2]
        if r > 180 and g > 180 and b < 90:
            yellow += 1
        elif b > 150 and r < 120 and b - r > 60:
            blue += 1
        elif r > 180 and g > 180 and b > 180:
            light += 1
    # A box that is mapped but not yet drawn is black.
    return (yellow, blue) if light > len(pixels) // 6 else None


def without_block(env, work, tray_host, procs):
    """A folder where the shared block should be: start-up reports "Can't
    Create Memory Map", and the tray must still be usable."""
    rundir = os.path.join(work, "run-without-block")
    os.mkdir(rundir, 0o700)
    os.mkdir(os.path.join(rundir, "VarnoTray"))
    tray_env = dict(env, XDG_RUNTIME_DIR=rundir)
    tray = subprocess.Popen([os.path.join(work, "VarnoTray")], env=tray_env, stderr=subprocess.PIPE, text=True)
    procs.append(tray)

    def report():
        # The box as it is now: Qt may move or resize it after it is mapped.
        for window in xdo(env, "search", "--onlyvisible", "--name", "^Varno Tray$", check=False).split():
            try:
                g = geometry(env, window)
            except subprocess.CalledProcessError:  # gone meanwhile
                continue
            if g.get("HEIGHT", 0) >= 60:
                return g
        return None

    wait_for("the error report", report)
    yellow, blue = wait_for("the error report drawn",
                            lambda: (lambda box: box and sign_colours(env, box, "error-report-sign.png"))(report()))
    assert yellow >= 100 and blue < 20, f"not the warning sign: {yellow} yellow, {blue} blue pixels"
    boxes = xdo(env, "search", "--onlyvisible", "--name", "^Varno Tray$", check=False).split()
    for window in boxes:
        xdo(env, "windowfocus", "--sync", window, check=False)
    xdo(env, "key", "Return")
    wait_for("the report to close", lambda: not program_window(env, 60), timeout=5)

    host = wait_for("the icon in the tray without a block",
                    lambda: (lambda g: g if g["WIDTH"] >= 16 else None)(geometry(env, tray_host)))
    icon_x, icon_y = host["X"] + host["WIDTH"] // 2, host["Y"] + host["HEIGHT"] // 2
    xdo(env, "mousemove", str(icon_x), str(icon_y), "click", "3")
    wait_for("the menu without a block", lambda: popup(env))
    time.sleep(0.3)
    subprocess.run(["import", "-window", "root", os.path.join(ARTIFACTS, "menu-without-block.png")], env=env,
                   check=True)
    assert tray.poll() is None, "the tray ended before Exit"
    # The access key of E&xit.
    xdo(env, "key", "x")
    status = tray.wait(timeout=15)
    err = tray.stderr.read()
    assert status == 0, f"exit status {status}: {err}"
    assert "Can't Create Memory Map" not in err, "the report went to standard error, not to a message box"
    print("ok: without its block the tray showed the warning, then its icon; Exit ended it")


def main():
    if missing_tool("Xvfb", "trayer", "xdotool", "import"):
        return 77
    work, rundir, env = private_folders(ARTIFACTS, "varno-desktop-")
    procs = []
    try:
        start_x(env, procs, open(os.path.join(ARTIFACTS, "xvfb.log"), "w"))
        tray_host = start_tray_host(env, procs, open(os.path.join(ARTIFACTS, "trayer.log"), "w"))

        adapters = subprocess.run([os.path.join(BIN, "varno-adapters")], check=True, stdout=subprocess.PIPE,
                                  text=True).stdout.splitlines()
        lo = next(int(l.split("\t")[0]) for l in adapters if l.split("\t")[1:2] == ["lo"])
        # The tray captures through the helper beside it.
        for program in ("VarnoTray", "varno-capture"):
            shutil.copy(os.path.join(BIN, program), work)
        with open(os.path.join(work, "VarnoTray.ini"), "w") as f:
            f.write(f"[Settings]\nAdaptor Index={lo}\n")
        with open(os.path.join(work, "VarnoRanges.ini"), "w") as f:
            f.write("[Range 1]\nDisplay Name=Everything\nSource IPs=*ANY*\nDest IPs=*ANY*\n"
                    "Source Ports=*ANY*\nDest Ports=*ANY*\n")
        tray = subprocess.Popen([os.path.join(work, "VarnoTray")], env=env, stderr=subprocess.PIPE, text=True)
        procs.append(tray)

        def counters():
            out = subprocess.run([os.path.join(BIN, "varno-counters"), "--json"], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            return json.loads(out.stdout) if out.returncode == 0 else None

        wait_for("the shared block", counters)
        # The icon is embedded: the tray host grows from nothing to hold it.
        host = wait_for("the icon in the tray",
                        lambda: (lambda g: g if g["WIDTH"] >= 16 else None)(geometry(env, tray_host)))
        icon_x, icon_y = host["X"] + host["WIDTH"] // 2, host["Y"] + host["HEIGHT"] // 2

        def open_menu(shot):
            xdo(env, "mousemove", str(icon_x), str(icon_y), "click", "3")
            menu = wait_for("the menu", lambda: popup(env))
            time.sleep(0.3)
            subprocess.run(["import", "-window", "root", os.path.join(ARTIFACTS, shot)], env=env, check=True)
            return menu

        def click_item(menu, row):
            # Start and Stop are the first two rows, each about 22 pixels
            # high at the default font, below a few pixels of frame.
            y = menu["Y"] + 11 + 22 * row
            xdo(env, "mousemove", str(menu["X"] + 30), str(y), "click", "1")
            wait_for("the menu to close", lambda: not popup(env), timeout=5)

        count = lambda: counters()["change_count"]
        # Read only now: the block exists before the tray's start-up clears
        # it, and the icon is embedded only once start-up has returned.
        c0 = count()
        menu = open_menu("menu-idle.png")
        xdo(env, "mousemove", str(menu["X"] + 30), str(menu["Y"] + 11 + 22), "click", "1")  # Stop: disabled
        time.sleep(0.5)
        assert popup(env), "a click on a disabled item closed the menu"
        xdo(env, "key", "Escape")
        wait_for("the menu to close", lambda: not popup(env), timeout=5)
        assert count() == c0, "a disabled Stop did something"

        menu = open_menu("menu-before-start.png")
        click_item(menu, 0)  # Start
        wait_for("Start to load the ranges", lambda: counters()["records"] and counters()["records"][0]["name"] == "Everything")
        assert count() != c0, "Start wrote nothing into the block"

        # While monitoring, the once-a-second tick changes the block too, so
        # Stop is seen by what it does: the amounts go to zero and the ticks
        # end. A datagram on loopback gives it amounts to clear.
        total = lambda: counters()["records"][0]["total_amount"]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            wait_for("traffic to be counted", lambda: s.sendto(b"x" * 100, ("127.0.0.1", 9)) and total() > 0)

        def settled():
            before = count()
            time.sleep(1.5)
            return total() == 0 and count() == before

        menu = open_menu("menu-monitoring.png")
        click_item(menu, 1)  # Stop: enabled now, clears the counts
        wait_for("Stop to clear the amounts and end the ticks", settled)

        # Configure (the fourth item, below a separator) opens the dialog;
        # Escape cancels it and changes nothing.
        settings = open(os.path.join(work, "VarnoTray.ini")).read()
        menu = open_menu("menu-idle-again.png")
        xdo(env, "mousemove", str(menu["X"] + 30), str(menu["Y"] + 78), "click", "1")
        def dialog_window():
            # The dialog itself, mapped and at its full size.
            for w in xdo(env, "search", "--onlyvisible", "--name", "^Varno Configuration$", check=False).split():
                g = subprocess.run(["xdotool", "getwindowgeometry", "--shell", w], env=env, text=True,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                if g.returncode == 0 and "WIDTH=" in g.stdout and geometry(env, w)["WIDTH"] >= 300:
                    return w
            return None
        dialog = wait_for("the configuration dialog", dialog_window)
        time.sleep(0.5)
        subprocess.run(["import", "-window", "root", os.path.join(ARTIFACTS, "configuration-dialog.png")],
                       env=env, check=True)
        size = geometry(env, dialog)
        assert size["WIDTH"] >= 343 and size["HEIGHT"] >= 197, size
        xdo(env, "windowfocus", "--sync", dialog, check=False)
        xdo(env, "key", "Escape", check=False)
        wait_for("the dialog to close",
                 lambda: not xdo(env, "search", "--onlyvisible", "--name", "^Varno Configuration$",
                                 check=False).split(), timeout=5)
        assert open(os.path.join(work, "VarnoTray.ini")).read() == settings
        print("ok: icon shown, menu opened, Start and Stop followed; screenshots in", ARTIFACTS)

        tray.terminate()
        assert tray.wait(timeout=10) == 0
        wait_for("the icon to leave the tray", lambda: geometry(env, tray_host)["WIDTH"] < 16, timeout=10)
        without_block(env, work, tray_host, procs)
        return 0
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
