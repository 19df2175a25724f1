#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""VarnoTray as an ordinary user whose Qt plugins come from a folder that
user controls, capturing on a veth pair through varno-capture, which alone
has file capabilities.

Qt loads the platform plugin from that folder (it shows in the tray's memory
map), and yet the tray holds no capability: no effective, permitted or
ambient one. The helper, once capturing, holds none either. The frames sent
into the pair are counted exactly, and SIGTERM ends the tray and its helper.

Usage: tray_unprivileged.py BIN_DIR        (as root; exit 77 = skipped)
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from varnotest.block import Block  # noqa: E402
from varnotest.netns import Namespace, run  # noqa: E402
from varnotest.tray import STARTED_LINE, adapter_index, copy_programs  # noqa: E402
from varnotest.frames import send_frames, udp_frame  # noqa: E402
from varnotest.waiting import wait_for  # noqa: E402

BIN = os.path.abspath(sys.argv[1])
TAG = str(os.getpid())
NOBODY = 65534
IF_A, IF_B = "vua" + TAG, "vub" + TAG
STARTED_LINE = STARTED_LINE.format(adapter=IF_A)
NO_CAPABILITIES = {"CapEff": 0, "CapPrm": 0, "CapAmb": 0}
FRAMES = 25
PAYLOAD = 100


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def capabilities(pid):
    fields = status(pid)
    return {key: int(fields[key], 16) for key in NO_CAPABILITIES}


def helpers_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = status(entry)
            except OSError:
                continue
            if fields.get("PPid") == str(pid) and fields.get("Name") == "varno-capture":
                found.append(int(entry))
    return found


def main():
    if os.geteuid() != 0:
        print("needs root for network namespaces and file capabilities")
        return 77
    work = tempfile.mkdtemp(prefix="varno-unpriv-")
    os.chmod(work, 0o755)
    tray = None
    block = None
    try:
        with Namespace("varno-unpriv-" + TAG) as ns:
            run(*ns.cmd("ip", "link", "add", IF_A, "type", "veth", "peer", "name", IF_B))
            run(*ns.cmd("ip", "link", "set", IF_A, "up"))
            run(*ns.cmd("ip", "link", "set", IF_B, "up"))

            folder = os.path.join(work, "tray")
            copy_programs(BIN, folder)
            helper = os.path.join(folder, "varno-capture")
            if run("setcap", "cap_net_raw,cap_net_admin=eip", helper, check=False).returncode != 0:
                print("cannot set file capabilities here")
                return 77
            with open(os.path.join(folder, "VarnoTray.ini"), "w") as f:
                f.write(f"[Settings]\nAdaptor Index={adapter_index(BIN, ns.name, IF_A)}\nStart Connected=1\n")
            with open(os.path.join(folder, "VarnoRanges.ini"), "w") as f:
                f.write("[Range 1]\nDisplay Name=All\nSource IPs=*ANY*\nDest IPs=*ANY*\n"
                        "Source Ports=*ANY*\nDest Ports=*ANY*\n")

            # The user's own plugin folder, with a platform plugin that Qt
            # will load from it.
            plugins = os.path.join(work, "plugins")
            os.makedirs(os.path.join(plugins, "platforms"))
            qt_platforms = run("qtpaths6", "--query", "QT_INSTALL_PLUGINS", check=False).stdout.strip()
            source = os.path.join(qt_platforms or "/usr/lib/x86_64-linux-gnu/qt6/plugins", "platforms",
                                  "libqoffscreen.so")
            shutil.copy(source, os.path.join(plugins, "platforms"))
            rundir = os.path.join(work, "run")
            os.mkdir(rundir, 0o700)
            for path in (plugins, os.path.join(plugins, "platforms"), rundir):
                os.chown(path, NOBODY, NOBODY)

            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_RUNTIME_DIR": rundir,
                   "QT_QPA_PLATFORM": "offscreen", "QT_PLUGIN_PATH": plugins,
                   "QT_QPA_PLATFORM_PLUGIN_PATH": os.path.join(plugins, "platforms")}
            errfile = os.path.join(work, "tray.err")
            with open(errfile, "w") as err:
                tray = subprocess.Popen(
                    ns.cmd("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                           os.path.join(folder, "VarnoTray")),
                    env=env, stdout=subprocess.DEVNULL, stderr=err)

            def stderr():
                with open(errfile, errors="replace") as f:
                    return f.read()

            wait_for("monitoring to start", lambda: STARTED_LINE in stderr() or tray.poll() is not None)
            assert tray.poll() is None, f"the tray ended: {stderr()}"

            # Qt took code from the user's folder, into a process without
            # any capability.
            with open(f"/proc/{tray.pid}/maps") as f:
                assert os.path.join(plugins, "platforms") in f.read(), "the plugin was not loaded from the folder"
            assert status(tray.pid)["Uid"].split()[:2] == [str(NOBODY)] * 2
            assert capabilities(tray.pid) == NO_CAPABILITIES, f"the tray holds {capabilities(tray.pid)}"
            helpers = helpers_of(tray.pid)
            assert len(helpers) == 1, f"helpers: {helpers}"
            assert capabilities(helpers[0]) == NO_CAPABILITIES, f"the helper holds {capabilities(helpers[0])}"
            assert status(helpers[0])["NoNewPrivs"] == "1"
            with open(f"/proc/{helpers[0]}/environ", "rb") as f:
                assert f.read() == b"", "the helper got an environment"

            # Counted exactly: every frame's IPv4 length, once.
            block = Block(rundir)
            send_frames(ns, IF_B, [udp_frame(i, PAYLOAD) for i in range(FRAMES)])
            expected = FRAMES * (20 + 8 + PAYLOAD)
            wait_for("the frames to be counted", lambda: block.record(0)[3] >= expected)
            assert block.record(0)[3] == expected, f"counted {block.record(0)[3]}, expected {expected}"

            helper_pid = helpers[0]
            tray.send_signal(signal.SIGTERM)
            assert tray.wait(timeout=15) == 0, stderr()
            assert not os.path.exists(f"/proc/{helper_pid}"), "the helper outlived the tray"
            print(f"ok: counted {expected} bytes of {FRAMES} frames as nobody; tray and helper hold no capability")
        return 0
    finally:
        if block:
            block.close()
        if tray and tray.poll() is None:
            tray.kill()
            tray.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
