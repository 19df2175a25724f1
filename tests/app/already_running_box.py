#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Where there is a display, a second VarnoTray of the user says that one is
already running in a message box as well as on standard error, and exits
with status 1 once the box is closed; the first runs on.

Under Xvfb; a screenshot of the box is kept in ARTIFACT_DIR.

Usage: already_running_box.py BIN_DIR ARTIFACT_DIR     (exit 77 = skipped)
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from varnotest.desktop import missing_tool, private_folders, start_x, stop_all, xdo  # noqa: E402
from varnotest.waiting import wait_for  # noqa: E402

BIN = os.path.abspath(sys.argv[1])
ARTIFACTS = os.path.abspath(sys.argv[2])
ALREADY = "Varno Tray is already running\n"


def main():
    if missing_tool("Xvfb", "xdotool", "import"):
        return 77
    work, rundir, env = private_folders(ARTIFACTS, "varno-box-")
    procs = []
    try:
        start_x(env, procs, subprocess.DEVNULL)
        shutil.copy(os.path.join(BIN, "VarnoTray"), work)
        tray = os.path.join(work, "VarnoTray")
        first_err = open(os.path.join(work, "first.err"), "w+")
        first = subprocess.Popen([tray], env=env, stderr=first_err)
        procs.append(first)
        wait_for("the first tray's block", lambda: os.path.exists(os.path.join(rundir, "VarnoTray"))
                 or first.poll() is not None)
        assert first.poll() is None, "the first tray ended"

        second = subprocess.Popen([tray], env=env, stderr=subprocess.PIPE, text=True)
        procs.append(second)
        box = wait_for("the message box", lambda: xdo(env, "search", "--onlyvisible", "--name", "^Varno Tray$",
                                                      check=False).split() or second.poll() is not None)
        assert second.poll() is None, f"no box; the second tray ended: {second.stderr.read()!r}"
        subprocess.run(["import", "-window", "root", os.path.join(ARTIFACTS, "already-running.png")],
                       env=env, check=True)
        xdo(env, "windowfocus", "--sync", box[0], check=False)
        xdo(env, "key", "Return", check=False)
        status = second.wait(timeout=15)
        err = second.stderr.read()
        assert status == 1, f"exit status {status}: {err!r}"
        assert err == ALREADY, repr(err)
        assert first.poll() is None, "the first tray ended"
        first_err.seek(0)
        assert "already running" not in first_err.read()
        print("ok: the second tray showed a box and said so on standard error; screenshot in", ARTIFACTS)
        return 0
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
