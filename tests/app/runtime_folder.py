#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Two users without XDG_RUNTIME_DIR (ssh without logind, su, cron) count at
the same time, while a third user has taken every fixed name first.

Real users made with useradd: mallory puts a FIFO where the block used to
live (/dev/shm/VarnoTray), a file of hers as its lock, and folders named
/tmp/varno-UID and /dev/shm/varno-UID for both other users. Then:

1. varno-counters as alice says at once that there is no block, instead of
   waiting on the FIFO;
2. alice's and bob's trays both start, capture on one end of a veth pair
   and count the frames sent into it, each into a block of their own, in a
   private folder of theirs (mode 0700) that the link in their state folder
   names;
3. varno-counters as each of them shows their own range and count;
4. mallory's files and folders are still there, untouched.

Usage: runtime_folder.py BIN_DIR        (as root; exit 77 = skipped)
"""

import json
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from varnotest.netns import Namespace, run  # noqa: E402
from varnotest.frames import send_frames, udp_frame  # noqa: E402
from varnotest.waiting import wait_for  # noqa: E402

BIN = os.path.abspath(sys.argv[1])
TAG = str(os.getpid())
IF_A, IF_B = "vfa" + TAG, "vfb" + TAG
FRAMES = 20
PAYLOAD = 100


class User:
    """A real user made for the test, with a home in the test's folder."""

    def __init__(self, name, work):
        home = os.path.join(work, "home-" + name)
        run("useradd", "--create-home", "--home-dir", home, "--shell", "/bin/sh", "--user-group", name)
        entry = pwd.getpwnam(name)
        self.name, self.uid, self.gid, self.home = name, entry.pw_uid, entry.pw_gid, home

    def remove(self):
        run("userdel", "--remove", self.name, check=False)

    def cmd(self, *args):
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups", *args]

    def env(self):
        # What a login without logind leaves: no XDG_RUNTIME_DIR.
        return {"HOME": self.home, "USER": self.name, "LOGNAME": self.name, "LANG": "C.UTF-8",
                "PATH": "/usr/bin:/bin", "QT_QPA_PLATFORM": "offscreen"}

    def private_folders(self):
        prefix = f"varno-{self.uid}."
        return [os.path.join("/dev/shm", n) for n in os.listdir("/dev/shm") if n.startswith(prefix)]


def tray_folder(work, user, index, range_name):
    """The programs the user runs, with settings and ranges beside them; the
    helper alone holds the capture capabilities."""
    folder = os.path.join(work, "tray-" + user.name)
    os.mkdir(folder, 0o755)
    for program in ("VarnoTray", "varno-capture", "varno-counters"):
        shutil.copy(os.path.join(BIN, program), folder)
    run("setcap", "cap_net_raw,cap_net_admin=eip", os.path.join(folder, "varno-capture"))
    with open(os.path.join(folder, "VarnoTray.ini"), "w") as f:
        f.write(f"[Settings]\nAdaptor Index={index}\nStart Connected=1\n")
    with open(os.path.join(folder, "VarnoRanges.ini"), "w") as f:
        f.write(f"[Range 1]\nDisplay Name={range_name}\nSource IPs=*ANY*\nDest IPs=*ANY*\n"
                "Source Ports=*ANY*\nDest Ports=*ANY*\n")
    # The history goes beside the programs too.
    os.chown(folder, user.uid, user.gid)
    return folder


def counters(user, folder):
    return subprocess.run(user.cmd(os.path.join(folder, "varno-counters"), "--json"), env=user.env(),
                          cwd=user.home, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=10)


def take_the_names(mallory, victims):
    """What mallory makes before the others start: every fixed name."""
    made = {}

    def as_mallory(code):
        run(*mallory.cmd(sys.executable, "-c", code))

    as_mallory("import os\nos.mkfifo('/dev/shm/VarnoTray', 0o666)\n"
               "open('/dev/shm/LOCKVarnoTray', 'w').write('mallory')\n")
    made["/dev/shm/VarnoTray"] = "fifo"
    made["/dev/shm/LOCKVarnoTray"] = "file"
    for v in victims:
        for folder in (f"/tmp/varno-{v.uid}", f"/dev/shm/varno-{v.uid}"):
            as_mallory(f"import os\nos.mkdir({folder!r})\nos.chmod({folder!r}, 0o777)\n")
            made[folder] = "folder"
    return made


def untouched(made, mallory):
    for path, kind in made.items():
        st = os.lstat(path)
        assert st.st_uid == mallory.uid, f"{path} changed owner"
        want = {"fifo": stat.S_ISFIFO, "file": stat.S_ISREG, "folder": stat.S_ISDIR}[kind]
        assert want(st.st_mode), f"{path} is no longer a {kind}"
    with open("/dev/shm/LOCKVarnoTray") as f:
        assert f.read() == "mallory", "mallory's file was written"


def main():
    if os.geteuid() != 0:
        print("needs root for users, network namespaces and file capabilities")
        return 77
    if os.path.lexists("/dev/shm/VarnoTray") or os.path.lexists("/dev/shm/LOCKVarnoTray"):
        print("skipped: /dev/shm/VarnoTray or /dev/shm/LOCKVarnoTray exists on this machine")
        return 77
    work = tempfile.mkdtemp(prefix="varno-runtime-")
    os.chmod(work, 0o755)
    users, trays, made = [], [], {}
    try:
        alice = User("vrta" + TAG, work)
        bob = User("vrtb" + TAG, work)
        mallory = User("vrtm" + TAG, work)
        users = [alice, bob, mallory]
        made = take_the_names(mallory, [alice, bob])

        with Namespace("varno-rtf-" + TAG) as ns:
            run(*ns.cmd("ip", "link", "add", IF_A, "type", "veth", "peer", "name", IF_B))
            run(*ns.cmd("ip", "link", "set", IF_A, "up"))
            run(*ns.cmd("ip", "link", "set", IF_B, "up"))
            adapters = run(*ns.cmd(os.path.join(BIN, "varno-adapters"))).stdout.splitlines()
            index = next(int(l.split("\t")[0]) for l in adapters if l.split("\t")[1:2] == [IF_A])
            folders = {alice.name: tray_folder(work, alice, index, "Alice"),
                       bob.name: tray_folder(work, bob, index, "Bob")}

            # 1. No block yet, and a FIFO in its old place: told at once.
            try:
                before = counters(alice, folders[alice.name])
            except subprocess.TimeoutExpired:
                raise AssertionError("varno-counters waited on the FIFO in /dev/shm")
            assert before.returncode == 1 and "there is no counters block" in before.stderr, \
                f"{before.returncode}: {before.stderr}"
            print("ok: varno-counters says at once that there is no block, FIFO or not")

            # 2. Both trays start and capture.
            for user in (alice, bob):
                errfile = os.path.join(work, user.name + ".err")
                with open(errfile, "w") as err:
                    proc = subprocess.Popen(
                        ns.cmd(*user.cmd(os.path.join(folders[user.name], "VarnoTray"))), env=user.env(),
                        cwd=user.home, stdout=subprocess.DEVNULL, stderr=err)
                trays.append((user, proc, errfile))
            for user, proc, errfile in trays:
                def started():
                    with open(errfile, errors="replace") as f:
                        text = f.read()
                    assert proc.poll() is None, f"{user.name}'s tray ended: {text}"
                    return f"capture started on {IF_A}" in text
                wait_for(f"{user.name}'s tray to capture", started)

            send_frames(ns, IF_B, [udp_frame(i, PAYLOAD) for i in range(FRAMES)])
            expected = FRAMES * (20 + 8 + PAYLOAD)

            # 3. Each user reads their own block.
            for user, name in ((alice, "Alice"), (bob, "Bob")):
                def record():
                    r = counters(user, folders[user.name])
                    assert r.returncode == 0, f"{user.name}: {r.returncode}: {r.stderr}"
                    records = json.loads(r.stdout)["records"]
                    return records if records and records[0]["total_amount"] >= expected else None
                records = wait_for(f"{user.name}'s count", record)
                assert [(r["number"], r["name"]) for r in records] == [(1, name)], records
                assert records[0]["total_amount"] == expected, f"{records[0]}, expected {expected}"
                folders_made = user.private_folders()
                assert len(folders_made) == 1, folders_made
                st = os.lstat(folders_made[0])
                assert st.st_uid == user.uid and stat.S_IMODE(st.st_mode) == 0o700, folders_made[0]
                assert set(os.listdir(folders_made[0])) >= {"VarnoTray", "LOCKVarnoTray", "VarnoTray.instance"}, \
                    os.listdir(folders_made[0])
            print(f"ok: alice and bob each count {expected} bytes into a block of their own, "
                  "in a private folder mallory could not take")

            # 4. Nothing of mallory's was used or changed.
            untouched(made, mallory)
            for user, proc, errfile in trays:
                proc.send_signal(signal.SIGTERM)
                assert proc.wait(timeout=15) == 0, open(errfile).read()
            print("ok: mallory's FIFO, file and folders are untouched; both trays end cleanly")
        return 0
    finally:
        for _, proc, _ in trays:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for path in made:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            elif os.path.lexists(path):
                os.unlink(path)
        for user in users:
            for folder in user.private_folders():
                shutil.rmtree(folder, ignore_errors=True)
            user.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
