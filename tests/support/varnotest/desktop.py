# SPDX-License-Identifier: GPL-3.0-or-later
"""A desktop for the tray's tests and the benchmark's tray runs: an X server
(Xvfb), a tray host (trayer) and xdotool to look at and click windows."""

import os
import shutil
import subprocess
import tempfile

from .waiting import wait_for


def missing_tool(*tools):
    """The first of tools that is not installed, printed; None when all are."""
    for tool in tools:
        if not shutil.which(tool):
            print("missing", tool)
            return tool
    return None


def private_folders(artifacts, prefix):
    """A work folder of the test's own with a private runtime folder in it,
    and the environment for a tray there: (work, rundir, env)."""
    os.makedirs(artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix=prefix)
    rundir = os.path.join(work, "run")
    os.mkdir(rundir, 0o700)
    return work, rundir, desktop_env(rundir)


def desktop_env(rundir):
    """The test's environment for a tray of its own: no session bus, Qt's
    default platform, and a private runtime folder."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS") and k != "QT_QPA_PLATFORM"}
    env.update(XDG_RUNTIME_DIR=rundir)
    return env


def xdo(env, *args, check=True):
    return subprocess.run(["xdotool", *args], env=env, check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout


def geometry(env, window):
    values = {}
    for line in xdo(env, "getwindowgeometry", "--shell", window).splitlines():
        key, _, value = line.partition("=")
        values[key] = int(value)
    return values


def start_x(env, procs, log, screen="800x600x24"):
    """Starts Xvfb on the first free display and sets DISPLAY in env. Xvfb
    says which display it took: a fixed number could be another server's,
    and the tray host would then live and die with that one."""
    ready_r, ready_w = os.pipe()
    procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(ready_w), "-screen", "0", screen,
                                   "-nolisten", "tcp"], pass_fds=(ready_w,), stderr=log))
    os.close(ready_w)
    with os.fdopen(ready_r) as ready:
        number = ready.readline().strip()
    if not number.isdigit():
        raise AssertionError("Xvfb did not start" + (f"; see {log.name}" if hasattr(log, "name") else ""))
    env.update(DISPLAY=":" + number)
    wait_for("the X server", lambda: subprocess.run(["xdotool", "getmouselocation"], env=env,
                                                    stdout=subprocess.DEVNULL,
                                                    stderr=subprocess.DEVNULL).returncode == 0)


def start_tray_host(env, procs, log):
    """Starts trayer, a real XEmbed tray host, along the top edge, and returns
    its window. One that ends before its window shows is started again, at
    most twice; its own words go to log."""
    trayer_cmd = ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                  "--SetDockType", "true", "--transparent", "false", "--tint", "0x808080"]
    trayers = [subprocess.Popen(trayer_cmd, env=env, stderr=log)]
    procs.append(trayers[0])

    def trayer_window():
        if trayers[-1].poll() is not None and len(trayers) < 3:
            log.write(f"trayer ended with status {trayers[-1].returncode}; starting it again\n")
            log.flush()
            trayers.append(subprocess.Popen(trayer_cmd, env=env, stderr=log))
            procs.append(trayers[-1])
        return xdo(env, "search", "--onlyvisible", "--class", "trayer", check=False).split()

    try:
        return wait_for("trayer", trayer_window)[0]
    except AssertionError:
        log.flush()
        raise AssertionError("timed out waiting for trayer; its output: " + open(log.name).read()[-500:])


def stop_all(procs):
    """Ends the test's processes, the last started first."""
    for p in reversed(procs):
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
