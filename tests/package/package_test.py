#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The Debian package as a user meets it: built by CPack from this build,
checked by lintian, installed with dpkg, used by real users, purged.

  package_test.py BUILD_DIR            the package, per-user files, one tray
                                       per user, start at login, the
                                       question whether members of varno
                                       may capture, a group varno of
                                       people refused, purge
  package_test.py BUILD_DIR capture    capturing as a member of the group
                                       varno, and what a user outside it is
                                       told; needs varno-capture in the
                                       package (exit 77 without it)

As root (exit 77 otherwise, or when a package varno is installed already:
the test would replace it). Everything it makes is removed again: the
package, the group, the test users and their homes, the namespaces.
"""

import ctypes
import fcntl
import glob
import grp
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from varnotest import block  # noqa: E402
from varnotest.waiting import wait_for  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
MODE = sys.argv[2] if len(sys.argv) > 2 else "package"
TAG = str(os.getpid())
MAP = "VarnoTray"
CAPTURE = "/usr/lib/varno/varno-capture"
EXAMPLE = "/usr/share/varno/VarnoRanges.ini"
ALREADY = "Varno Tray is already running\n"
USER_PROGRAMS = ["VarnoTray", "varno-adapters", "varno-counters", "varno-exporter", "varno-history", "varno-ranges",
                 "varno-replay"]
EXPORTER_UNIT = "/usr/lib/systemd/user/varno-exporter.service"
QUESTION = "varno/members-capture"
CAPABILITIES = "cap_net_admin,cap_net_raw=eip"


def run(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def installed(package="varno"):
    r = run("dpkg-query", "-W", "-f=${Status}", package, check=False)
    return r.returncode == 0 and "ok installed" in r.stdout


class User:
    """A real user made for the test, removed with its home afterwards."""

    def __init__(self, name, groups=()):
        run("useradd", "--create-home", "--shell", "/bin/sh", "--user-group", name)
        self.name = name
        for g in groups:
            run("adduser", "--quiet", name, g)
        entry = pwd.getpwnam(name)
        self.uid, self.gid, self.home = entry.pw_uid, entry.pw_gid, entry.pw_dir

    def remove(self):
        run("userdel", "--remove", self.name, check=False)

    def cmd(self, *args):
        # The user's own rights and groups, as after logging in.
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--init-groups", *args]

    def env(self, rundir, **extra):
        env = {"HOME": self.home, "USER": self.name, "LOGNAME": self.name, "LANG": "C.UTF-8",
               "PATH": "/usr/local/bin:/usr/bin:/bin", "XDG_RUNTIME_DIR": rundir, "QT_QPA_PLATFORM": "offscreen"}
        env.update(extra)
        return env

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        for p in (os.path.dirname(path), path):
            os.chown(p, self.uid, self.gid)


class Tray:
    """The installed VarnoTray, started by name through PATH as a desktop
    would, as the user."""

    def __init__(self, user, work, rundir, name="tray", prefix=(), **extra_env):
        self.errfile = os.path.join(work, f"{name}.err")
        with open(self.errfile, "w") as err:
            self.proc = subprocess.Popen([*prefix, *user.cmd("VarnoTray")], env=user.env(rundir, **extra_env),
                                         cwd=user.home, stdout=subprocess.DEVNULL, stderr=err)

    @property
    def stderr(self):
        with open(self.errfile, errors="replace") as f:
            return f.read()

    def end(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=15)

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            self.proc.kill()
            self.proc.wait()


def make_rundir(work, user, name):
    path = os.path.join(work, name)
    os.mkdir(path, 0o700)
    os.chown(path, user.uid, user.gid)
    return path


def range_name(rundir, k=0):
    data = block.copy(rundir)
    return block.record(data, k)[0] if data else None


def build_package(work):
    out = os.path.join(work, "deb")
    r = run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out, check=False)
    assert r.returncode == 0, f"cpack failed:\n{r.stdout}\n{r.stderr}"
    debs = glob.glob(os.path.join(out, "varno_*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def package_files(deb):
    return [line.split(None, 5)[5].lstrip(".") for line in run("dpkg-deb", "-c", deb).stdout.splitlines()]


# ---------------------------------------------------------------------------
# The package itself

def lintian_has_no_errors(deb):
    r = run("lintian", "--fail-on", "error", "--info", "--display-level", ">=warning", deb, check=False)
    print(r.stdout, end="")
    assert r.returncode == 0, f"lintian reports errors:\n{r.stdout}{r.stderr}"
    print("ok: lintian reports no errors")


def contents_are_complete(deb):
    files = set(package_files(deb))
    expected = {f"/usr/bin/{p}" for p in USER_PROGRAMS}
    expected |= {f"/usr/share/man/man1/{p}.1.gz" for p in USER_PROGRAMS}
    expected |= {"/usr/lib/varno/varno-nbtstat", "/usr/lib/varno/varno-ping", EXAMPLE,
                 "/usr/share/applications/varno.desktop", "/usr/share/icons/hicolor/scalable/apps/varno.svg",
                 "/usr/share/doc/varno/copyright", "/usr/share/doc/varno/changelog.gz", EXPORTER_UNIT}
    expected |= {f"/usr/share/icons/hicolor/{s}x{s}/apps/varno.png" for s in (16, 22, 24, 32, 48)}
    missing = sorted(expected - files)
    assert not missing, f"not in the package: {missing}"
    outside = sorted(f for f in files if not f.startswith("/usr/"))
    assert not outside, f"outside /usr: {outside}"
    print("ok: the package holds the programs, helpers, example, desktop entry, icons, manual pages and docs")


def assert_hardened(program):
    """Built with Debian's hardening: relocations read-only after start
    (RELRO, bind now) and the stack protector in place."""
    dynamic = run("readelf", "-dW", program).stdout
    segments = run("readelf", "-lW", program).stdout
    symbols = run("readelf", "--dyn-syms", "-W", program).stdout
    assert "BIND_NOW" in dynamic, f"{program} is not linked with -z now"
    assert "GNU_RELRO" in segments, f"{program} has no RELRO segment"
    assert "__stack_chk_fail" in symbols, f"{program} is built without the stack protector"


def installed_as_expected(files):
    group = grp.getgrnam("varno")
    assert group.gr_gid < 1000, f"group varno is not a system group: {group.gr_gid}"
    for f in files:
        if not os.path.isfile(f) or os.path.islink(f):
            continue
        mode = os.stat(f).st_mode
        assert not mode & (stat.S_ISUID | stat.S_ISGID), f"{f} is setuid or setgid"
        caps = run("getcap", f).stdout.strip()
        if f == CAPTURE:
            st = os.stat(f)
            assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, group.gr_gid, 0o750), \
                f"{f}: {st.st_uid}:{st.st_gid} {oct(stat.S_IMODE(st.st_mode))}"
            assert "cap_net_admin,cap_net_raw=eip" in caps, f"{f}: {caps!r}"
        else:
            assert not caps, f"{f} holds capabilities: {caps}"
        if f.startswith(("/usr/bin/", "/usr/lib/varno/")):
            assert_hardened(f)
    with open("/usr/share/applications/varno.desktop") as f:
        entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    assert {"Network", "Monitor"} <= set(entry["Categories"].rstrip(";").split(";")), entry["Categories"]
    assert shutil.which(entry["Exec"], path="/usr/bin") == "/usr/bin/VarnoTray", entry["Exec"]
    assert os.path.exists(f"/usr/share/icons/hicolor/scalable/apps/{entry['Icon']}.svg")
    # systemd reads the exporter's user unit as written, and finds its
    # program (the manual page is checked above).
    r = run("systemd-analyze", "verify", "--man=no", EXPORTER_UNIT, check=False)
    assert r.returncode == 0 and not r.stderr.strip(), f"systemd-analyze verify:\n{r.stdout}{r.stderr}"
    print("ok: group varno; no program but the capture helper holds capabilities; every program hardened; "
          "the desktop entry starts the tray; "
          "systemd accepts the exporter's user unit")


# ---------------------------------------------------------------------------
# The installed tray, as an ordinary user

def first_start_puts_files_in_the_users_folder(user, work):
    with open(EXAMPLE) as f:
        example = f.read()
    cases = [
        # what, extra environment, the folder that must hold the files
        ("XDG_CONFIG_HOME unset", {}, user.path(".config", "varno")),
        ("XDG_CONFIG_HOME set", {"XDG_CONFIG_HOME": user.path("settings")}, user.path("settings", "varno")),
        ("XDG_CONFIG_HOME relative, so ignored", {"XDG_CONFIG_HOME": "settings"}, user.path(".config", "varno")),
    ]
    for n, (what, env, folder) in enumerate(cases):
        for d in (user.path(".config"), user.path("settings")):
            shutil.rmtree(d, ignore_errors=True)
        rundir = make_rundir(work, user, f"run-first-{n}")
        tray = Tray(user, work, rundir, f"first-{n}", **env)
        try:
            ranges = os.path.join(folder, "VarnoRanges.ini")
            wait_for(f"{what}: the example ranges", lambda: os.path.exists(ranges) or tray.proc.poll() is not None)
            wait_for(f"{what}: the block", lambda: block.copy(rundir) or tray.proc.poll() is not None)
            assert tray.proc.poll() is None, f"{what}: the tray ended: {tray.stderr}"
            with open(ranges) as f:
                assert f.read() == example, f"{what}: the copy differs from {EXAMPLE}"
            for p in (folder, os.path.dirname(folder), ranges):
                st = os.lstat(p)
                assert (st.st_uid, st.st_gid) == (user.uid, user.gid), f"{what}: {p} is not the user's"
            assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700, f"{what}: {folder} is open to others"
            assert not os.path.exists(user.path(".local", "share", "varno")), f"{what}: history folder made"
            assert tray.end() == 0, f"{what}: {tray.stderr}"
            assert not glob.glob("/usr/bin/*.ini") and not glob.glob("/usr/lib/varno/*.ini")
            print(f"ok: first start, {what}: the example ranges in {folder}")
        finally:
            tray.kill()


def exporter_serves_the_users_tray(user, work, rundir):
    """The installed varno-exporter, as the user, reads the running tray's
    block and the quota of the ranges file the user's settings name, for
    scrapes with the token it made in the user's folder."""
    errfile = os.path.join(work, "exporter.err")
    with open(errfile, "w") as err:
        proc = subprocess.Popen(user.cmd("varno-exporter", "--listen", "127.0.0.1:0"), env=user.env(rundir),
                                cwd=user.home, stdout=subprocess.DEVNULL, stderr=err)
    try:
        def port():
            assert proc.poll() is None, open(errfile).read()
            text = open(errfile).read()
            return int(text.split("127.0.0.1:")[1].split("/")[0]) if "127.0.0.1:" in text else None
        metrics = f"http://127.0.0.1:{wait_for('varno-exporter', port)}/metrics"
        token_file = user.path(".config", "varno", "varno-exporter.token")
        st = os.lstat(token_file)
        assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (user.uid, 0o600), f"{token_file}: {st}"
        with open(token_file) as f:
            token = f.read().strip()
        try:
            urllib.request.urlopen(metrics, timeout=15)
            raise AssertionError("a scrape without the token was answered")
        except urllib.error.HTTPError as e:
            assert e.code == 401, e.code
        request = urllib.request.Request(metrics, headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(request, timeout=15) as r:
            page = r.read().decode()
        for line in ("varno_up 1\n", 'varno_range_quota_bytes{range="1",name="Mine"} 5000000000\n'):
            assert line in page, f"{line!r} not in\n{page}"
        assert 'varno_range_bytes_total{range="1",name="Mine"} ' in page, page
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=15) == 0, open(errfile).read()
        print("ok: the installed varno-exporter serves the user's tray and the quota of the user's ranges file, "
              "with the token it made in the user's folder")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def settings_come_from_the_users_folder(user, work):
    """Returns the folder that now holds the user's settings."""
    shutil.rmtree(user.path(".config"), ignore_errors=True)
    folder = user.path(".config", "varno")
    # A bare ranges file name is looked for in the same folder.
    user.write(os.path.join(folder, "VarnoTray.ini"),
               "[Settings]\nAdaptor Index=0\nStart Connected=1\nAllow Ranges File=Mine.ini\n")
    user.write(os.path.join(folder, "Mine.ini"),
               "[Range 1]\nDisplay Name=Mine\nSource IPs=*ANY*\nDest IPs=*ANY*\nSource Ports=*ANY*\n"
               "Dest Ports=*ANY*\nMonthly Quota=5 GB\n")
    rundir = make_rundir(work, user, "run-settings")
    tray = Tray(user, work, rundir, "settings")
    try:
        wait_for("the range of Mine.ini", lambda: range_name(rundir) == "Mine" or tray.proc.poll() is not None)
        assert tray.proc.poll() is None, tray.stderr
        assert not os.path.exists(os.path.join(folder, "VarnoRanges.ini")), "the example overrode settings"
        exporter_serves_the_users_tray(user, work, rundir)
        assert tray.end() == 0, tray.stderr
        print("ok: the installed tray reads ~/.config/varno/VarnoTray.ini and the ranges it names there")
    finally:
        tray.kill()
    return folder


def hold_still(proc, rundir):
    """Stops a tray at a moment it does not hold the block's lock."""
    def stopped_without_lock():
        os.kill(proc.pid, signal.SIGSTOP)
        fd = os.open(os.path.join(rundir, "LOCK" + MAP), os.O_RDWR | os.O_NOFOLLOW)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            os.kill(proc.pid, signal.SIGCONT)
            return False
        finally:
            os.close(fd)
    wait_for("the tray to stop outside a lock", stopped_without_lock)


def second_copy_is_refused(user, work, rundir, first, prefix=()):
    hold_still(first.proc, rundir)
    try:
        before = block.copy(rundir)
        second = Tray(user, work, rundir, "second", prefix=prefix)
        try:
            status = second.proc.wait(timeout=30)
        finally:
            second.kill()
        assert status == 1, f"the second copy: exit status {status}: {second.stderr!r}"
        assert second.stderr == ALREADY, repr(second.stderr)
        assert block.copy(rundir) == before, "the second copy changed the block"
    finally:
        os.kill(first.proc.pid, signal.SIGCONT)
    assert first.proc.poll() is None, "the first copy ended"


def one_tray_per_user(user, work):
    rundir = make_rundir(work, user, "run-single")
    first = Tray(user, work, rundir, "single")
    try:
        wait_for("the first tray's range", lambda: range_name(rundir) == "Mine" or first.proc.poll() is not None)
        second_copy_is_refused(user, work, rundir, first)
        assert first.end() == 0, first.stderr
        print("ok: a second installed tray of the user is refused and leaves the block as it was")
    finally:
        first.kill()


def autostart_starts_the_tray(user, work):
    """The README's way: the desktop entry copied into ~/.config/autostart,
    started as a session starts autostart entries (dex, of the XDG autostart
    rules), only this folder searched so that no other entry runs."""
    autostart = user.path(".config", "autostart")
    user.write(os.path.join(autostart, "varno.desktop"), open("/usr/share/applications/varno.desktop").read())
    rundir = make_rundir(work, user, "run-login")
    errfile = os.path.join(work, "login.err")
    # dex starts the entry and ends; the tray it leaves behind is then ours
    # to find, end and wait for.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    with open(errfile, "w") as err:
        session = subprocess.run(user.cmd("dex", "--autostart", "--search-paths", autostart),
                                 env=user.env(rundir), cwd=user.home, stdout=subprocess.DEVNULL, stderr=err)
    trays = [pid for pid in own_children() if exe_of(pid) == "/usr/bin/VarnoTray"]
    try:
        assert session.returncode == 0, open(errfile).read()
        assert len(trays) == 1, f"trays started: {trays}; {open(errfile).read()}"
        # "Start Connected" from the settings made above: monitoring starts
        # from login on, and the ranges are in the block.
        wait_for("the tray started at login", lambda: range_name(rundir) == "Mine")
        os.kill(trays[0], signal.SIGTERM)
        _, status = os.waitpid(trays[0], 0)
        trays = []
        assert os.waitstatus_to_exitcode(status) == 0, open(errfile).read()
        print("ok: the desktop entry in ~/.config/autostart starts the tray, which starts monitoring")
    finally:
        for pid in trays:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)


def own_children():
    pids = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as f:
            pids += [int(p) for p in f.read().split()]
    return pids


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def purge_leaves_nothing(files):
    run("dpkg", "--purge", "varno")
    assert not installed(), "varno is still installed"
    assert not run("debconf-show", "varno").stdout.strip(), "the purge left debconf's answer"
    left = []
    for f in files:
        if not os.path.lexists(f):
            continue
        # Folders such as /usr/share/icons belong to other packages too.
        if os.path.isdir(f) and not os.path.islink(f) and run("dpkg-query", "-S", f, check=False).returncode == 0:
            continue
        left.append(f)
    assert not left, f"left after purge: {left}"
    assert not glob.glob("/var/lib/dpkg/info/varno.*"), glob.glob("/var/lib/dpkg/info/varno.*")
    assert "varno" not in run("dpkg-statoverride", "--list").stdout
    try:
        grp.getgrnam("varno")
        raise AssertionError("the group varno is left")
    except KeyError:
        pass
    print(f"ok: purge removed all {len(files)} paths of the package and the group varno")


# ---------------------------------------------------------------------------
# Whether members of varno may capture: asked through debconf, kept for
# upgrades, applied at every configure

def answer(value):
    """What an administrator preseeds, or the dialog would have set."""
    run("debconf-set-selections", input=f"varno {QUESTION} boolean {value}\n")


def helper_capabilities():
    return run("getcap", CAPTURE).stdout.strip()


def assert_helper_owned_as_installed():
    st = os.stat(CAPTURE)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, grp.getgrnam("varno").gr_gid, 0o750), \
        f"{st.st_uid}:{st.st_gid} {oct(stat.S_IMODE(st.st_mode))}"


def the_capture_answer_holds(deb):
    """With the package installed and the default answer, yes."""
    # Yes: an upgrade brings a new helper and gives it the capabilities
    # again, so a setcap -r by hand lasts until then.
    run("setcap", "-r", CAPTURE)
    run("dpkg", "-i", deb)
    assert CAPABILITIES in helper_capabilities(), helper_capabilities()
    # No, through dpkg-reconfigure: taken away at once, and an upgrade keeps
    # the answer; the helper stays root:varno 0750.
    answer("false")
    run("dpkg-reconfigure", "--frontend", "noninteractive", "varno")
    assert not helper_capabilities(), helper_capabilities()
    run("dpkg", "-i", deb)
    assert not helper_capabilities(), "an upgrade gave the capabilities back: " + helper_capabilities()
    assert_helper_owned_as_installed()
    assert f"{QUESTION}: false" in run("debconf-show", "varno").stdout
    # Yes again.
    answer("true")
    run("dpkg-reconfigure", "--frontend", "noninteractive", "varno")
    assert CAPABILITIES in helper_capabilities(), helper_capabilities()
    print("ok: the capture answer holds: yes sets the capabilities at every configure, no keeps them off "
          "through an upgrade, dpkg-reconfigure changes it")


def preseeded_no_installs_without_capabilities(deb):
    """A first install answered beforehand, as an unattended one is."""
    answer("false")
    try:
        run("dpkg", "-i", deb)
        assert not helper_capabilities(), helper_capabilities()
        assert_helper_owned_as_installed()
        run("dpkg", "-i", deb)
        assert not helper_capabilities(), "an upgrade gave the capabilities back: " + helper_capabilities()
    finally:
        run("dpkg", "--purge", "varno")
    assert not run("debconf-show", "varno").stdout.strip(), "the purge left debconf's answer"
    print("ok: preseeded no: installed and upgraded without capabilities; the purge forgets the answer")


def a_group_of_people_is_not_taken_over(deb):
    """A group varno that an administrator made for people (not a system
    group): configuring fails and says what to do; nothing gets the
    capabilities, and the purge leaves that group alone."""
    run("groupadd", "varno")
    gid = grp.getgrnam("varno").gr_gid
    try:
        assert gid >= 1000, f"groupadd made a system group: {gid}"
        r = run("dpkg", "-i", deb, check=False)
        told = r.stdout + r.stderr
        assert r.returncode != 0, "dpkg -i went through:\n" + told
        assert f"a group varno exists already with gid {gid}, which is not a system group" in told, told
        assert "then run: dpkg --configure varno" in told, told
        assert not installed(), "the package is configured"
        assert not os.path.exists(CAPTURE) or not helper_capabilities(), helper_capabilities()
        assert CAPTURE not in run("dpkg-statoverride", "--list").stdout
        run("dpkg", "--purge", "varno")
        assert grp.getgrnam("varno").gr_gid == gid, "the purge removed the administrator's group"
    finally:
        run("dpkg", "--purge", "varno", check=False)
        run("groupdel", "varno", check=False)
    print(f"ok: a group varno of people (gid {gid}) is refused with the remedy, and left alone by the purge")


# ---------------------------------------------------------------------------
# Capturing, which only the capture helper may do

def capture_as_group_member_and_outsider(user, outsider, work):
    """A member of varno captures on one end of a veth pair and counts known
    traffic exactly; a second copy is refused while the first counts on; a
    user outside the group is told how to join it."""
    ns_a, ns_b = "varno-pkg-a" + TAG, "varno-pkg-b" + TAG
    if_a, if_b = "vpa" + TAG, "vpb" + TAG
    addr_a, addr_b = "10.232.0.1", "10.232.0.2"
    run("ip", "netns", "add", ns_a)
    run("ip", "netns", "add", ns_b)
    trays = []
    try:
        run("ip", "link", "add", if_a, "type", "veth", "peer", "name", if_b)
        run("ip", "link", "set", if_a, "netns", ns_a)
        run("ip", "link", "set", if_b, "netns", ns_b)
        for ns, ifname, addr in ((ns_a, if_a, addr_a), (ns_b, if_b, addr_b)):
            run("ip", "netns", "exec", ns, "ip", "addr", "add", addr + "/24", "dev", ifname)
            run("ip", "netns", "exec", ns, "ip", "link", "set", ifname, "up")
        adapters = run("ip", "netns", "exec", ns_a, "/usr/bin/varno-adapters").stdout.splitlines()
        index = next(int(l.split("\t")[0]) for l in adapters if l.split("\t")[1:2] == [if_a])
        settings = f"[Settings]\nAdaptor Index={index}\nStart Connected=1\n"
        ranges = ("[Range 1]\nDisplay Name=To A 5000\nSource IPs=*ANY*\nDest IPs=" + addr_a +
                  "\nSource Ports=*ANY*\nDest Ports=5000\n")
        in_a = ("ip", "netns", "exec", ns_a)

        for who in (user, outsider):
            shutil.rmtree(who.path(".config"), ignore_errors=True)
            who.write(who.path(".config", "varno", "VarnoTray.ini"), settings)
            who.write(who.path(".config", "varno", "VarnoRanges.ini"), ranges)

        rundir = make_rundir(work, user, "run-capture")
        tray = Tray(user, work, rundir, "capture", prefix=in_a)
        trays.append(tray)
        wait_for("capture to start", lambda: f"capture started on {if_a}" in tray.stderr
                 or tray.proc.poll() is not None)
        assert tray.proc.poll() is None, tray.stderr

        def total():
            return block.record(block.copy(rundir), 0)[3]

        def send(sizes):
            before = total()
            script = ("import socket\nu = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                      f"for size in {sizes!r}:\n    u.sendto(b'x' * size, ('{addr_a}', 5000))\n"
                      f"u.sendto(b'y', ('{addr_a}', 5001))\n")
            run("ip", "netns", "exec", ns_b, sys.executable, "-c", script)
            expected = before + sum(28 + s for s in sizes)
            wait_for(f"a total of {expected}", lambda: total() >= expected)
            assert total() == expected, f"total {total()}, expected {expected}"

        send([0, 1, 100, 1000, 1472])
        second_copy_is_refused(user, work, rundir, tray, prefix=in_a)
        send([10, 20, 30])
        assert tray.end() == 0, tray.stderr
        print("ok: a member of varno captures and counts exactly; a second copy is refused meanwhile")

        rundir = make_rundir(work, outsider, "run-outsider")
        told = Tray(outsider, work, rundir, "outsider", prefix=in_a)
        trays.append(told)
        advice = f"sudo adduser {outsider.name} varno"
        wait_for("the advice", lambda: advice in told.stderr or told.proc.poll() is not None)
        assert advice in told.stderr, told.stderr
        assert "log in again" in told.stderr, told.stderr
        print(f"ok: a user outside varno is told: {advice}, then log in again")
    finally:
        for t in trays:
            t.kill()
        run("ip", "netns", "del", ns_a, check=False)
        run("ip", "netns", "del", ns_b, check=False)


def main():
    if os.geteuid() != 0:
        print("skipped: installing a package needs root")
        return 77
    if installed():
        print("skipped: a package varno is installed on this machine; the test would replace it")
        return 77
    # debconf asks nothing of a test; the answers are preseeded.
    os.environ["DEBIAN_FRONTEND"] = "noninteractive"
    work = tempfile.mkdtemp(prefix="varno-pkg-")
    os.chmod(work, 0o755)  # the test users reach their runtime folders in it
    users = []
    files = []
    try:
        deb = build_package(work)
        if MODE == "capture" and CAPTURE not in package_files(deb):
            print("skipped: varno-capture is not in this build, so the package has no capture helper; "
                  "capturing as a member of the group varno and the advice to a user outside it "
                  "cannot be tried")
            return 77
        if MODE == "package":
            lintian_has_no_errors(deb)
            contents_are_complete(deb)
        run("dpkg", "-i", deb)
        files = run("dpkg", "-L", "varno").stdout.split()
        if MODE == "package":
            installed_as_expected(files)
            user = User("varnot" + TAG)
            users.append(user)
            first_start_puts_files_in_the_users_folder(user, work)
            settings_come_from_the_users_folder(user, work)
            one_tray_per_user(user, work)
            autostart_starts_the_tray(user, work)
            if CAPTURE in files:
                the_capture_answer_holds(deb)
        else:
            member = User("varnom" + TAG, groups=["varno"])
            outsider = User("varnoo" + TAG)
            users += [member, outsider]
            capture_as_group_member_and_outsider(member, outsider, work)
        for u in users:
            u.remove()
        users = []
        purge_leaves_nothing(files)
        if MODE == "package" and CAPTURE in files:
            preseeded_no_installs_without_capabilities(deb)
            a_group_of_people_is_not_taken_over(deb)
        return 0
    finally:
        for u in users:
            u.remove()
        if installed() or run("dpkg-query", "-W", "varno", check=False).returncode == 0:
            run("dpkg", "--purge", "varno", check=False)
        # An answer preseeded for an install that never happened.
        run("debconf-communicate", "varno", input="PURGE\n", check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
