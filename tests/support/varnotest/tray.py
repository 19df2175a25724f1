# SPDX-License-Identifier: GPL-3.0-or-later
"""VarnoTray as a process of a test or the benchmark: a copy in a folder of
its own (its settings and ranges sit beside it), a private runtime folder
for its block, and the lines it writes on standard error."""

import os
import re
import shutil
import signal
import subprocess

from .netns import in_ns, run

# The line from which on every frame on the adapter counts.
STARTED_LINE = "Varno Tray: capture started on {adapter}\n"
STATS_LINE = re.compile(r"^Varno Tray: capture stopped: received (\d+), dropped (\d+)$", re.M)
# The tray and the programs it starts, which it finds beside itself.
PROGRAMS = ("VarnoTray", "varno-capture")


def copy_programs(bin_dir, folder, programs=PROGRAMS):
    """Copies programs of the build into folder, which every user may enter:
    another user runs them there, wherever the build lies (root's home is
    mode 0700)."""
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)
    for program in programs:
        shutil.copy(os.path.join(bin_dir, program), folder)
        os.chmod(os.path.join(folder, program), 0o755)


def adapter_index(bin_dir, ns, adapter):
    """The adapter's index as the tray counts them, in namespace ns."""
    for line in run(*in_ns(ns, os.path.join(bin_dir, "varno-adapters"))).stdout.splitlines():
        fields = line.split("\t")
        if fields[1:2] == [adapter]:
            return int(fields[0])
    raise AssertionError(f"{adapter} is not among the capture adapters")


def ranges_text(ranges):
    """A ranges file of (display name, source IPs, dest IPs, source ports,
    dest ports) rows, numbered from 1."""
    return "".join(f"[Range {n}]\nDisplay Name={name}\nSource IPs={s}\nDest IPs={d}\n"
                   f"Source Ports={sp}\nDest Ports={dp}\n\n" for n, (name, s, d, sp, dp) in enumerate(ranges, 1))


def settings_text(index, ranges_file=None):
    """Settings that start monitoring the adapter at index at once."""
    text = f"[Settings]\nAdaptor Index={index}\nStart Connected=1\n"
    return text + (f"Allow Ranges File={ranges_file}\n" if ranges_file else "")


def offscreen_env(rundir, base=None):
    """The environment of a tray without a display, rundir its private
    runtime folder."""
    env = dict(os.environ if base is None else base, XDG_RUNTIME_DIR=str(rundir), QT_QPA_PLATFORM="offscreen")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def stop(proc, sig=signal.SIGTERM, timeout=20):
    """Ends the process as a user's signal does, killing it when it hangs;
    its exit status."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()
