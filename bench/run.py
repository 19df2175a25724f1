#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Throughput benchmarks of Varno (make bench).

Offline, on one generated capture, alternating the commands round after round:
  (a) varno-pcaploop: pcap_next_ex doing nothing, the limit of any counter
      that reads through libpcap;
  (b) varno-replay with the example ranges file (app/VarnoRanges.ini);
  (c) varno-replay with 71 address ranges, every match counted;
  (d) pmacctd reading the same file, bytes per source and destination network
      from a networks file that holds (c)'s address ranges;
  with --baseline, (b0) and (c0): (b) and (c) with the varno-replay of another
      build, for a change's paired figures.
Then (b) reading the capture twice in one run, and the same way captures of
10 k, 100 k and 1 M distinct addresses (in the last, nearly every frame
brings a new host and flow), and two captures of 10 M frames with the same
mix of flows over 1 k and 1 M hosts: the first pass meets new hosts, the
second known ones, with the peak memory of each.

Live: a veth pair between two network namespaces made for the run;
tcpreplay sends a 1 M-frame capture at full speed into one end while the
counter captures on the other: the real VarnoTray (offscreen), then, when
Xvfb, trayer and xdotool are there, VarnoTray on a desktop with its icon in
the tray, its counters window hidden and then shown (opened by a click on the
icon), then varno-livecount (the same capture and counting, with pcap_stats).
Once with 1 k distinct addresses, once with 1 M (nearly every frame a new
host). The tray's runs also give the tray's CPU time and how long after the
start of the replay all totals were in.

--flood runs only this: the tray live under a spoofing flood (UDP frames
whose source addresses all differ) sent at --flood-pps, with its resident
memory before, at its peak and after, and whether it counted every frame.

Figures are printed, never judged: a slow run or a live counter that falls
behind is reported, not failed. The offline totals are checked (every counter
against the generator's own figures and against each other); a wrong total,
or a live run that lost frames where pcap_stats shows no drop, makes the exit
status 1.

Generated files go to BUILD_DIR/bench-data (reused while their parameters
stay the same); the results table goes to BUILD_DIR/bench-results.md. The
default run takes about ten minutes and keeps about 2 GB of captures;
--frames 20000000 --rounds 3 measures 20 M frames offline (about 3.5 GB of
captures, half an hour).
"""

import argparse
import contextlib
import csv
import ipaddress
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

LOCAL_IP = "192.168.1.10"
ALL_RANGE_NAME = "All TCP and UDP"
LIVE_FRAMES = 1_000_000
# The few and the many hosts, with the generator's seed for each: captures of
# the same frame count and addresses are one file, shared by the runs.
FEW_AND_MANY = ((1000, 1), (1_000_000, 2))
PMACCT_START_SLEEP = 2.0  # pmacctd sleeps this long before it reads a savefile
NS_PREFIX = "varno-bench-"

SOURCE_DIR = Path(__file__).resolve().parent.parent
EXAMPLE_RANGES = SOURCE_DIR / "app" / "VarnoRanges.ini"

# Namespaces, the desktop and the tray as the tests make them.
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from varnotest import block  # noqa: E402
from varnotest import desktop as testdesktop  # noqa: E402
from varnotest import netns  # noqa: E402
from varnotest import tray as testtray  # noqa: E402
from varnotest.waiting import poll  # noqa: E402

problems = []  # wrong totals and runs that failed; any of them -> exit 1


def log(text):
    print(text, file=sys.stderr, flush=True)


def problem(text):
    problems.append(text)
    log("PROBLEM: " + text)


def fmt_int(n):
    return "–" if n is None else f"{n:,}"


def fmt_rate(fps):
    if fps is None:
        return "–"
    if fps >= 1e6:
        return f"{fps / 1e6:.2f} M"
    return f"{fps / 1e3:.0f} k"


def fmt_mb(kb):
    return "–" if not kb else f"{kb // 1024:,} MB"


def fmt_ratio(x):
    return "–" if x is None else f"{x:.2f}"


def fmt_cpu(hosts_row, which_pass):
    """A pass's processor time per frame as "user + kernel ns"; "–" when no
    round of the capture gave it."""
    user, kernel = hosts_row[which_pass + "_user"], hosts_row[which_pass + "_kernel"]
    return "–" if user is None or kernel is None else f"{user:.0f} + {kernel:.0f} ns"


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def median_int(values):
    m = median(values)
    return None if m is None else round(m)


# ---------------------------------------------------------------------------
# Running and timing a command


class Run:
    def __init__(self):
        self.wall = None  # seconds of work (pmacctd: without its start-up sleep)
        self.cpu = None  # user + system seconds, children included
        self.rss_kb = None
        self.stdout = ""
        self.stderr = ""
        self.status = None


def timed(cmd, scratch, pmacct=False, env=None):
    """Runs cmd and measures it: wall time here; CPU time from the rusage that
    wait4 returns (to the microsecond; a child's own children count once it
    has waited for them); peak memory from /usr/bin/time, whose small child
    does not start out with this interpreter's pages as a fork of it would."""
    run = Run()
    rss_path = scratch / "maxrss.txt"
    cmd = ["/usr/bin/time", "-o", str(rss_path), "-f", "%M"] + [str(c) for c in cmd]
    out_path, err_path = scratch / "stdout.txt", scratch / "stderr.txt"
    started = time.perf_counter()
    work_start = None
    if pmacct:
        # pmacctd logs to standard error as it goes; its work starts when its
        # fixed sleep before reading a savefile ends.
        lines = []
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
        for line in p.stderr:
            lines.append(line)
            if work_start is None and "sleeping for" in line:
                m = re.search(r"sleeping for (\d+) second", line)
                work_start = time.perf_counter() + (float(m.group(1)) if m else PMACCT_START_SLEEP)
        p.stderr.close()
        run.stderr = "".join(lines)
    else:
        with open(out_path, "w") as out, open(err_path, "w") as err:
            p = subprocess.Popen(cmd, stdout=out, stderr=err, env=env)
    _, status, usage = os.wait4(p.pid, 0)
    ended = time.perf_counter()
    p.returncode = run.status = os.waitstatus_to_exitcode(status)
    if not pmacct:
        run.stdout, run.stderr = out_path.read_text(), err_path.read_text()
    run.wall = ended - (work_start if work_start is not None else started)
    run.cpu = usage.ru_utime + usage.ru_stime
    try:
        run.rss_kb = int(rss_path.read_text().split()[-1])
    except (OSError, ValueError, IndexError):
        run.rss_kb = None
    return run


# ---------------------------------------------------------------------------
# Inputs: captures, ranges, networks


def generate(bin_dir, scratch, frames, addresses, seed):
    """A capture and its generator summary, made once per parameter set."""
    name = f"gen-{frames}f-{addresses}a-s{seed}"
    pcap = scratch / (name + ".pcap")
    info_file = scratch / (name + ".json")
    if pcap.exists() and info_file.exists():
        return pcap, json.loads(info_file.read_text())
    log(f"generating {pcap.name} ...")
    p = subprocess.run(
        [str(bin_dir / "varno-pcapgen"), str(pcap), "--frames", str(frames), "--addresses", str(addresses),
         "--seed", str(seed), "--local-ip", LOCAL_IP],
        capture_output=True, text=True, check=True)
    info = {}
    for line in p.stdout.splitlines():
        key, _, value = line.partition(":")
        info[key.strip()] = int(value)
    info_file.write_text(json.dumps(info))
    return pcap, info


def networks():
    """(c)'s address ranges as networks: the LAN and 34 /6 blocks of the
    Internet, none overlapping, so that a longest-prefix lookup (pmacct) and
    a count of every matching range (Varno) must agree."""
    lan = ipaddress.ip_network(LOCAL_IP + "/24", strict=False)
    nets = [lan] + [ipaddress.ip_network(f"{k * 4}.0.0.0/6") for k in range(1, 35)]
    for a in nets:
        for b in nets:
            assert a is b or not a.overlaps(b)
    return nets


def write_ranges71(path, nets):
    sections = []
    number = 1
    for net in nets:
        span = f"{net.network_address}-{net.broadcast_address}"
        for way in ("out", "in"):
            sections.append(
                f"[Range {number}]\n"
                f"Display Name=Net {net} {way}\n"
                f"Source IPs={span if way == 'out' else '*ANY*'}\n"
                f"Dest IPs={span if way == 'in' else '*ANY*'}\n"
                "Source Ports=*ANY*\nDest Ports=*ANY*\n")
            number += 1
    sections.append(f"[Range {number}]\nDisplay Name={ALL_RANGE_NAME}\n"
                    "Source IPs=*ANY*\nDest IPs=*ANY*\nSource Ports=*ANY*\nDest Ports=*ANY*\n")
    assert number == 71
    path.write_text("; 71 address ranges for the throughput benchmark (bench/run.py)\n\n" + "\n".join(sections))


def write_pmacct_conf(scratch, pcap, nets):
    nets_file = scratch / "pmacct-networks.lst"
    nets_file.write_text("".join(f"{net}\n" for net in nets))
    out_file = scratch / "pmacct-out.csv"
    conf = scratch / "pmacctd.conf"
    conf.write_text(
        "daemonize: false\n"
        f"pcap_savefile: {pcap}\n"
        # Exactly the frames Varno counts: untagged IPv4 carrying TCP or UDP.
        "pcap_filter: ip and (tcp or udp)\n"
        f"networks_file: {nets_file}\n"
        "aggregate: src_net, dst_net\n"
        "plugins: print[nets]\n"
        "print_output[nets]: csv\n"
        f"print_output_file[nets]: {out_file}\n"
        # One purge, at the end of the file.
        "print_refresh_time[nets]: 86400\n"
        # A large pipe between the core and the plugin, filled in large
        # buffers: with the defaults the core mostly waits for the plugin.
        "plugin_pipe_size[nets]: 102400000\n"
        "plugin_buffer_size[nets]: 1024000\n")
    return conf, out_file


# ---------------------------------------------------------------------------
# Checking totals


def replay_json(run, label):
    try:
        return json.loads(run.stdout)
    except ValueError:
        problem(f"{label}: no result (exit {run.status}): {run.stderr.strip()[-300:]}")
        return None


def check_replay(result, info, label, passes=1):
    if result is None:
        return
    frames, counted, counted_bytes = (passes * info[k] for k in ("frames", "counted_frames", "counted_bytes"))
    if result["frames"] != frames:
        problem(f"{label}: read {result['frames']} frames, {passes} x the file holds {frames}")
    if result["ipv4_tcp_udp_frames"] != counted:
        problem(f"{label}: {result['ipv4_tcp_udp_frames']} IPv4 TCP/UDP frames, "
                f"{passes} x the generator wrote {counted}")
    every = [r for r in result["ranges"] if r["name"] == ALL_RANGE_NAME]
    if not every or every[0]["packets"] != counted or every[0]["bytes"] != counted_bytes:
        problem(f"{label}: range '{ALL_RANGE_NAME}' does not hold every IPv4 TCP/UDP frame "
                f"({every[0] if every else 'missing'} vs {counted} / {counted_bytes})")


def pmacct_sums(out_file):
    by_src, by_dst = {}, {}
    packets = octets = 0
    with open(out_file, newline="") as f:
        for row in csv.DictReader(f):
            b, p = int(row["BYTES"]), int(row["PACKETS"])
            by_src[row["SRC_NET"]] = by_src.get(row["SRC_NET"], 0) + b
            by_dst[row["DST_NET"]] = by_dst.get(row["DST_NET"], 0) + b
            packets += p
            octets += b
    return by_src, by_dst, packets, octets


def check_pmacct(out_file, ranges71, info, nets, label):
    """pmacct's per-network sums against (c)'s per-range totals."""
    try:
        by_src, by_dst, packets, octets = pmacct_sums(out_file)
    except (OSError, KeyError, ValueError) as e:
        problem(f"{label}: no usable output ({e})")
        return False
    ok = True
    if packets != info["counted_frames"] or octets != info["counted_bytes"]:
        problem(f"{label}: {packets} packets / {octets} bytes, the file holds "
                f"{info['counted_frames']} / {info['counted_bytes']}")
        ok = False
    if ranges71 is not None:
        by_name = {r["name"]: r["bytes"] for r in ranges71["ranges"]}
        for net in nets:
            key = str(net.network_address)
            for way, sums in (("out", by_src), ("in", by_dst)):
                mine = by_name.get(f"Net {net} {way}")
                theirs = sums.get(key, 0)
                if mine != theirs:
                    problem(f"{label}: {net} {way}: pmacct {theirs} bytes, varno-replay {mine}")
                    ok = False
    return ok


# ---------------------------------------------------------------------------
# Offline benchmark


def hosts_rounds(args, bin_dir, scratch, captures):
    """(b) twice over each capture in one run (varno-replay --passes 2): the
    first pass meets every host, pair and port pair for the first time, the
    second only known ones; speeds as varno-replay measures each pass."""
    runs = {name: [] for name, _, _ in captures}
    for r in range(args.wide_rounds):
        for name, pcap, info in captures:
            run = timed([bin_dir / "varno-replay", pcap, EXAMPLE_RANGES, "--local-ip", LOCAL_IP, "--passes", "2",
                         "--json"], scratch)
            label = f"(b) --passes 2 on {name}, round {r + 1}"
            check_replay(replay_json(run, label), info, label, passes=2)
            fps = {int(m.group(1)): float(m.group(2))
                   for m in re.finditer(r"pass (\d+): \d+ frames in [\d.]+ s \((\d+) frames/s\)", run.stderr)}
            # The counting thread's processor time per frame (ns), user and kernel.
            cpu = {int(m.group(1)): (float(m.group(2)) * 1e9 / info["frames"], float(m.group(3)) * 1e9 / info["frames"])
                   for m in re.finditer(r"pass (\d+): counting thread ([\d.]+) s user, ([\d.]+) s system", run.stderr)}
            if run.status != 0 or set(fps) != {1, 2} or set(cpu) != {1, 2}:
                problem(f"{label}: exit status {run.status}, pass speeds {fps}, pass times {cpu}: "
                        f"{run.stderr.strip()[-300:]}")
                continue
            runs[name].append({"first": fps[1], "second": fps[2], "rss_kb": run.rss_kb,
                               "first_user": cpu[1][0], "first_kernel": cpu[1][1],
                               "second_user": cpu[2][0], "second_kernel": cpu[2][1]})
            log(f"  round {r + 1}/{args.wide_rounds} {name}: first pass {fps[1]:12,.0f} frames/s "
                f"({cpu[1][0]:.0f} + {cpu[1][1]:.0f} ns), second {fps[2]:12,.0f} ({cpu[2][0]:.0f} + {cpu[2][1]:.0f} ns), "
                f"peak {fmt_mb(run.rss_kb)}")
    fields = ("first", "second", "first_user", "first_kernel", "second_user", "second_kernel")
    return [{**{f: median([x[f] for x in rs]) for f in fields},
             "rss_kb": max([x["rss_kb"] for x in rs if x["rss_kb"] is not None], default=None),
             "addresses": info["distinct_ipv4"], "frames": info["frames"]}
            for (_, _, info), rs in zip(captures, runs.values())]


def offline(args, bin_dir, scratch, pcap, info, ranges71_file, pmacct_conf, pmacct_out, nets):
    commands = {
        "a": ([bin_dir / "varno-pcaploop", pcap], False),
        "b": ([bin_dir / "varno-replay", pcap, EXAMPLE_RANGES, "--local-ip", LOCAL_IP, "--json"], False),
        "c": ([bin_dir / "varno-replay", pcap, ranges71_file, "--local-ip", LOCAL_IP, "--json"], False),
    }
    if args.baseline is not None:
        baseline = args.baseline.resolve() / "varno-replay"
        commands["b0"] = ([baseline, *commands["b"][0][1:]], False)
        commands["c0"] = ([baseline, *commands["c"][0][1:]], False)
    if pmacct_conf is not None:
        commands["d"] = (["pmacctd", "-f", pmacct_conf], True)
    keys = list(commands)
    runs = {k: [] for k in keys}
    results = {}
    for r in range(args.rounds):
        order = keys[r % len(keys):] + keys[:r % len(keys)]
        for k in order:
            cmd, is_pmacct = commands[k]
            if is_pmacct and pmacct_out.exists():
                pmacct_out.unlink()
            run = timed(cmd, scratch, pmacct=is_pmacct)
            runs[k].append(run)
            log(f"  round {r + 1}/{args.rounds} ({k}) {info['frames'] / run.wall:12,.0f} frames/s"
                f"  cpu {run.cpu if run.cpu is not None else float('nan'):.2f} s")
            label = f"({k}) round {r + 1}"
            if run.status != 0:
                problem(f"{label}: exit status {run.status}: {run.stderr.strip()[-300:]}")
                continue
            if k == "a":
                m = re.search(r"Frames read: (\d+)", run.stdout)
                if not m or int(m.group(1)) != info["frames"]:
                    problem(f"{label}: read {m.group(1) if m else '?'} frames of {info['frames']}")
            elif k in ("b", "c", "b0", "c0"):
                result = replay_json(run, label)
                check_replay(result, info, label)
                if result is not None:
                    results.setdefault(k, result)
            elif k == "d":
                check_pmacct(pmacct_out, results.get("c"), info, nets, label)
    return runs, results


def paired(off):
    """(key, rounds the build ahead, rounds, median of baseline wall over build wall) for (b) and (c),
    round by round against their baseline runs."""
    out = []
    for k in ("b", "c"):
        pairs = [(new.wall, old.wall) for new, old in zip(off[k]["all"], off[k + "0"]["all"])
                 if new.status == 0 and old.status == 0 and new.wall and old.wall]
        out.append((k, sum(1 for new, old in pairs if new < old), len(pairs),
                    median([old / new for new, old in pairs])))
    return out


def summarize(runs, frames):
    out = {}
    for k, rs in runs.items():
        good = [r for r in rs if r.status == 0]
        out[k] = {
            "fps_wall": median([frames / r.wall for r in good if r.wall]),
            "fps_cpu": median([frames / r.cpu for r in good if r.cpu]),
            "rss_kb": max([r.rss_kb for r in good if r.rss_kb is not None], default=None),
            "runs": len(good),
            "all": rs,
        }
    return out


# ---------------------------------------------------------------------------
# Live benchmark


def sh(*cmd, check=True, **kw):
    return subprocess.run([str(c) for c in cmd], check=check, capture_output=True, text=True, **kw)


def remove_stale_namespaces():
    """Namespaces left by a run that was killed outright."""
    p = sh("ip", "netns", "list", check=False)
    for line in p.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.fullmatch(NS_PREFIX + r"(\d+)-(tx|rx)", name)
        if not m:
            continue
        try:
            os.kill(int(m.group(1)), 0)
            continue  # its run is still going
        except ProcessLookupError:
            pass
        except PermissionError:
            continue
        sh("ip", "netns", "delete", name, check=False)


class VethPair:
    """Two namespaces joined by a veth pair; the receiving end has the
    capture's local address and a default route, so that the tray finds
    LOCAL_IP as its own address there. Frames addressed to other MACs are not
    answered by that namespace's stack (no ARP, no IPv6), so the capture sees
    exactly what tcpreplay sends."""

    def __init__(self):
        tag = str(os.getpid())
        self.ns_tx = f"{NS_PREFIX}{tag}-tx"
        self.ns_rx = f"{NS_PREFIX}{tag}-rx"
        self.if_tx = f"vb{tag}t"
        self.if_rx = f"vb{tag}r"

    def __enter__(self):
        try:
            netns.add_veth_pair(self.ns_tx, self.ns_rx, self.if_tx, self.if_rx)
            for ns in (self.ns_tx, self.ns_rx):
                sh("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                   "net.ipv6.conf.default.disable_ipv6=1")
            sh("ip", "-n", self.ns_tx, "link", "set", self.if_tx, "up")
            sh("ip", "-n", self.ns_rx, "link", "set", self.if_rx, "address", "02:be:0c:00:00:01")
            sh("ip", "-n", self.ns_rx, "link", "set", self.if_rx, "arp", "off")
            sh("ip", "-n", self.ns_rx, "addr", "add", LOCAL_IP + "/24", "dev", self.if_rx)
            sh("ip", "-n", self.ns_rx, "link", "set", self.if_rx, "up")
            gateway = str(ipaddress.ip_network(LOCAL_IP + "/24", strict=False).network_address + 1)
            sh("ip", "-n", self.ns_rx, "route", "add", "default", "via", gateway, "dev", self.if_rx, "onlink")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        netns.teardown_network(self.ns_tx, self.ns_rx, self.if_tx)
        return False

    def rx_packets(self):
        p = sh("ip", "-n", self.ns_rx, "-j", "-s", "link", "show", self.if_rx, check=False)
        try:
            return json.loads(p.stdout)[0]["stats64"]["rx"]["packets"]
        except (ValueError, KeyError, IndexError):
            return None

    def replay(self, pcap, pps=None):
        """At full speed, or at pps frames a second."""
        # Without flow statistics: keeping them held tcpreplay to a third of
        # its rate on a capture of a million flows.
        speed = ["--topspeed"] if pps is None else ["--pps", str(pps)]
        p = sh("ip", "netns", "exec", self.ns_tx, "tcpreplay", "-i", self.if_tx, *speed, "--no-flow-stats",
               pcap, check=False)
        text = p.stdout + p.stderr
        out = {"status": p.returncode, "text": text}
        m = re.search(r"Actual: (\d+) packets .* sent in ([\d.]+) seconds", text)
        if m:
            out["sent"], out["seconds"] = int(m.group(1)), float(m.group(2))
        m = re.search(r"Rated: .*?([\d.]+) pps", text)
        if m:
            out["pps"] = float(m.group(1))
        m = re.search(r"Failed packets:\s+(\d+)", text)
        out["failed"] = int(m.group(1)) if m else None
        return out


class Desktop:
    """Xvfb with a tray host (trayer), for the tray's runs with its counters
    window hidden and shown."""

    TITLE = "Varno Counters"

    def __init__(self, scratch):
        self.scratch = scratch
        self.procs = []
        self.env = {}

    def __enter__(self):
        try:
            self.env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS")}
            with open(self.scratch / "desktop.log", "w") as desktop_log:
                testdesktop.start_x(self.env, self.procs, desktop_log, "1024x768x24")
                self.host = testdesktop.start_tray_host(self.env, self.procs, desktop_log)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        testdesktop.stop_all(self.procs)
        return False

    def full_env(self):
        return dict(self.env)

    def xdo(self, *args):
        return testdesktop.xdo(self.env, *args, check=False)

    def icon(self):
        """The centre of the tray's icon once it is embedded."""
        values = dict(line.split("=", 1) for line in self.xdo("getwindowgeometry", "--shell", self.host).split())
        if int(values.get("WIDTH", 0)) < 16:
            return None
        return (int(values["X"]) + int(values["WIDTH"]) // 2, int(values["Y"]) + int(values["HEIGHT"]) // 2)

    def open_window(self):
        """Clicks the icon until the counters window shows; true when it does."""
        where = poll(self.icon, 20, 0.1)
        if not where:
            return False
        self.xdo("mousemove", str(where[0]), str(where[1]), "click", "1")
        return bool(poll(lambda: self.xdo("search", "--onlyvisible", "--name", f"^{self.TITLE}$").split(), 10, 0.1))


def cpu_seconds(pid):
    """User and system time of a running process."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def read_counters(env, map_name=block.MAP):
    """The block's named records by range number, read as any reader reads
    them (a program started for every look would take processor time from
    the counter measured); None while there is no block."""
    data = block.copy(env["XDG_RUNTIME_DIR"], map_name)
    if data is None or len(data) != block.MAP_SIZE:
        return None
    records = {}
    for k in range(block.RECORD_COUNT):
        name, period, last, total = block.record(data, k)
        if name:
            records[k + 1] = {"name": name, "period_amount": period, "last_period_amount": last,
                              "total_amount": total}
    return records


def compare_ranges(counted_bytes, expected, counted_packets=None):
    """counted_bytes / counted_packets: {number: amount}; expected: replay JSON."""
    wrong = []
    for r in expected["ranges"]:
        got = counted_bytes.get(r["number"], 0)
        if got != r["bytes"]:
            wrong.append(f"range {r['number']} {got} of {r['bytes']} bytes")
        elif counted_packets is not None and counted_packets.get(r["number"], 0) != r["packets"]:
            wrong.append(f"range {r['number']} {counted_packets.get(r['number'], 0)} of {r['packets']} packets")
    return wrong




def tray_folder(bin_dir, scratch, pair):
    """The real tray in a folder of its own (its settings file sits beside the
    executable), with settings that start monitoring at once on the veth end,
    and a private runtime folder for its shared block. Returns the folder and
    the environment of an offscreen run, or None."""
    folder = scratch / "tray"
    shutil.rmtree(folder, ignore_errors=True)
    (folder / "run").mkdir(parents=True)
    os.chmod(folder / "run", 0o700)
    # It captures through the helper beside it.
    testtray.copy_programs(bin_dir, folder)
    shutil.copy2(EXAMPLE_RANGES, folder / "VarnoRanges.ini")
    try:
        index = testtray.adapter_index(bin_dir, pair.ns_rx, pair.if_rx)
    except AssertionError as e:
        problem(f"live tray: {e}")
        return None
    (folder / "VarnoTray.ini").write_text(testtray.settings_text(index, folder / "VarnoRanges.ini"))
    return folder, testtray.offscreen_env(folder / "run")


def start_tray(folder, pair, env, tray_log):
    """Starts the tray in the receiving namespace; the process, or None when
    its capture did not start (a problem is noted)."""
    proc = subprocess.Popen(["ip", "netns", "exec", pair.ns_rx, str(folder / "VarnoTray")], env=env,
                            stdout=tray_log, stderr=subprocess.STDOUT)
    # The tray says when its capture is open. Its packet socket exists a
    # moment before that, while libpcap still sets up the ring and the
    # filter; frames sent then are not seen (a run that started on the
    # socket alone missed the first 5,919 frames).
    def capturing():
        if proc.poll() is not None:
            return "ended"
        log_text = (folder / "tray.log").read_text(errors="replace")
        return "ok" if testtray.STARTED_LINE.format(adapter=pair.if_rx) in log_text else None

    state = poll(capturing, 20, 0.1)
    if state != "ok":
        problem(f"live tray: monitoring did not start ({state}); see {folder / 'tray.log'}")
        testtray.stop(proc)
        return None
    return proc


def live_tray(bin_dir, scratch, pair, pcap, expected, desktop=None, window=False):
    """The real tray, offscreen, or on the desktop with its counters window
    hidden or shown."""
    made = tray_folder(bin_dir, scratch, pair)
    if made is None:
        return None
    folder, env = made
    counter = "VarnoTray"
    if desktop:
        env = dict(desktop.full_env(), XDG_RUNTIME_DIR=str(folder / "run"))
        env.pop("QT_QPA_PLATFORM", None)
        counter = "VarnoTray, window " + ("shown" if window else "hidden")

    result = {"counter": counter}
    rx_before = pair.rx_packets()
    with open(folder / "tray.log", "w") as tray_log:
        proc = start_tray(folder, pair, env, tray_log)
        if proc is None:
            return None
        try:
            if desktop and not (desktop.open_window() if window else poll(desktop.icon, 20, 0.1)):
                problem(f"live {counter}: the icon or the window did not show")
                return None
            cpu_before = cpu_seconds(proc.pid)
            started = time.monotonic()
            replay = pair.replay(pcap)
            result["replay"] = replay

            # The tray may still be working through what the kernel holds:
            # wait until every total is right, or nothing moves for 2 s.
            want = {r["number"]: r["bytes"] for r in expected["ranges"]}
            last, last_change = None, time.monotonic()
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline:
                counters = read_counters(env)
                now = {n: rec["total_amount"] for n, rec in (counters or {}).items() if n in want}
                if now == want:
                    break
                if now != last:
                    last, last_change = now, time.monotonic()
                elif time.monotonic() - last_change > 2.0:
                    break
                time.sleep(0.1)
            result["settled_s"] = time.monotonic() - started
            cpu_after = cpu_seconds(proc.pid)
            if cpu_before is not None and cpu_after is not None:
                result["cpu_s"] = cpu_after - cpu_before
            counters = read_counters(env) or {}
            counted = {n: rec["total_amount"] for n, rec in counters.items()}
            result["wrong"] = compare_ranges(counted, expected)
            every = next(r for r in expected["ranges"] if r["name"] == ALL_RANGE_NAME)
            result["counted_share"] = counted.get(every["number"], 0) / every["bytes"] if every["bytes"] else None
            result["helper_cpu_s"] = helper_cpu_seconds(proc.pid)
        finally:
            testtray.stop(proc)
    result["rx"] = (pair.rx_packets() or 0) - (rx_before or 0)
    # At Stop (here: SIGTERM, which exits as Exit does) the tray prints
    # libpcap's figures of the capture on standard error.
    tray_log_text = (folder / "tray.log").read_text(errors="replace")
    if result.get("wrong"):
        # The next round starts afresh in the folder: keep what this one said.
        kept = scratch / f"tray-{time.strftime('%Y%m%d-%H%M%S')}.log"
        kept.write_text(tray_log_text)
        result["log"] = kept
    m = testtray.STATS_LINE.search(tray_log_text)
    if m:
        result.update(received=int(m.group(1)), dropped=int(m.group(2)))
    else:
        problem(f"live tray: no capture figures in {folder / 'tray.log'}")
    return result


FLOOD_FRAME_BYTES = 60  # Ethernet 14, IPv4 20, UDP 8, payload 18


def flood_capture(scratch, frames):
    """A spoofing flood: UDP datagrams to LOCAL_IP port 53 whose source
    addresses all differ (10.0.0.0 upwards, then 11.0.0.0 ...), made once."""
    pcap = scratch / f"flood-{frames}f.pcap"
    if pcap.exists() and pcap.stat().st_size == 24 + frames * (16 + FLOOD_FRAME_BYTES):
        return pcap
    log(f"writing {pcap.name} ...")
    import struct
    dest = bytes(int(x) for x in LOCAL_IP.split("."))
    ethernet = bytes.fromhex("02be0c000001" "02be0c000002" "0800")
    ip_length = FLOOD_FRAME_BYTES - 14
    record = struct.pack("<IIII", 0, 0, FLOOD_FRAME_BYTES, FLOOD_FRAME_BYTES)
    udp = struct.pack("!HHHH", 40000, 53, ip_length - 20, 0) + bytes(ip_length - 28)
    with open(pcap.with_suffix(".part"), "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        chunk = []
        for i in range(frames):
            source = struct.pack("!I", 0x0A000000 + i)
            header = bytearray(b"\x45\x00" + struct.pack("!H", ip_length) + b"\x00\x00\x00\x00\x40\x11\x00\x00"
                               + source + dest)
            total = sum(struct.unpack("!10H", header))
            total = (total & 0xFFFF) + (total >> 16)
            total = (total & 0xFFFF) + (total >> 16)
            header[10:12] = struct.pack("!H", ~total & 0xFFFF)
            chunk.append(record + ethernet + bytes(header) + udp)
            if len(chunk) == 65536:
                out.write(b"".join(chunk))
                chunk.clear()
        out.write(b"".join(chunk))
    pcap.with_suffix(".part").rename(pcap)
    return pcap


def resident_kb(pid):
    """The process's resident memory now (VmRSS), or None."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def live_flood(bin_dir, scratch, frames, pps):
    """The tray under a spoofing flood replayed at pps: its resident memory
    before the flood and at its peak (sampled five times a second), and
    whether it counted every frame."""
    pcap = flood_capture(scratch, frames)
    remove_stale_namespaces()
    want = frames * (FLOOD_FRAME_BYTES - 14)
    result = {"frames": frames, "pps": pps, "expected_bytes": want}
    with VethPair() as pair:
        made = tray_folder(bin_dir, scratch, pair)
        if made is None:
            return None
        folder, env = made
        with open(folder / "tray.log", "w") as tray_log:
            proc = start_tray(folder, pair, env, tray_log)
            if proc is None:
                return None
            try:
                every = None
                counters = read_counters(env) or {}
                every = next((n for n, rec in counters.items() if rec.get("name") == ALL_RANGE_NAME), None)
                result["rss_before_kb"] = resident_kb(proc.pid)
                peak = [result["rss_before_kb"] or 0]
                sampling = [True]

                def sample():
                    while sampling[0]:
                        peak[0] = max(peak[0], resident_kb(proc.pid) or 0)
                        time.sleep(0.2)

                import threading
                sampler = threading.Thread(target=sample)
                sampler.start()
                try:
                    result["replay"] = pair.replay(pcap, pps)
                    # The tray may still be working through what the kernel
                    # holds: wait until the total is right, or nothing moves
                    # for 2 s.
                    last, last_change = None, time.monotonic()
                    while time.monotonic() - last_change < 2.0:
                        counted = (read_counters(env) or {}).get(every, {}).get("total_amount")
                        if counted == want:
                            break
                        if counted != last:
                            last, last_change = counted, time.monotonic()
                        time.sleep(0.1)
                finally:
                    sampling[0] = False
                    sampler.join()
                result["rss_peak_kb"] = peak[0]
                result["rss_after_kb"] = resident_kb(proc.pid)
                result["counted_bytes"] = (read_counters(env) or {}).get(every, {}).get("total_amount")
            finally:
                testtray.stop(proc)
    m = testtray.STATS_LINE.search((folder / "tray.log").read_text(errors="replace"))
    if m:
        result.update(received=int(m.group(1)), dropped=int(m.group(2)))
    if every is None:
        problem(f"flood: no range named {ALL_RANGE_NAME!r} in the example ranges")
    elif result["counted_bytes"] != want:
        problem(f"flood: the tray counted {result['counted_bytes']} bytes of {want}")
    return result


def helper_cpu_seconds(parent):
    """User and system time so far of the varno-capture child of parent
    (the tray, which ip netns exec became); None when there is none."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if name == "varno-capture" and int(fields[1]) == parent:
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return None


def live_driver(bin_dir, scratch, pair, pcap, expected, frames):
    folder = scratch / "livecount"
    shutil.rmtree(folder, ignore_errors=True)
    (folder / "run").mkdir(parents=True)
    os.chmod(folder / "run", 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(folder / "run"))
    cmd = ["ip", "netns", "exec", pair.ns_rx, str(bin_dir / "varno-livecount"), pair.if_rx, str(EXAMPLE_RANGES),
           "--local-ip", LOCAL_IP, "--nodes", str(folder / "Nodes.ini"), "--frames", str(frames),
           "--idle-ms", "2000", "--timeout-ms", "600000"]
    result = {"counter": "varno-livecount"}
    rx_before = pair.rx_packets()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if proc.stdout.readline().strip() != "ready":
            proc.wait(timeout=10)
            problem(f"live varno-livecount: the capture did not open: {proc.stderr.read().strip()}")
            return None
        result["replay"] = pair.replay(pcap)
        out, err = proc.communicate(timeout=660)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    result["rx"] = (pair.rx_packets() or 0) - (rx_before or 0)
    try:
        stats = json.loads(out)
    except ValueError:
        problem(f"live varno-livecount: no result (exit {proc.returncode}): {err.strip()[-300:]}")
        return None
    result.update(received=stats["received"], dropped=stats["dropped"], delivered=stats["delivered"],
                  handled_s=stats["seconds"], helper_cpu_s=stats.get("helper_cpu_seconds"))
    counted = {r["number"]: r["bytes"] for r in stats["ranges"]}
    packets = {r["number"]: r["packets"] for r in stats["ranges"]}
    result["wrong"] = compare_ranges(counted, expected, packets)
    every = next(r for r in expected["ranges"] if r["name"] == ALL_RANGE_NAME)
    result["counted_share"] = counted.get(every["number"], 0) / every["bytes"] if every["bytes"] else None
    return result


def live(args, bin_dir, scratch, captures):
    """captures: (distinct addresses, pcap, expected totals) each."""
    remove_stale_namespaces()
    results = []
    tray = (bin_dir / "VarnoTray").exists()
    runs = [lambda pair, pcap, expected: live_tray(bin_dir, scratch, pair, pcap, expected)] if tray else []
    desktop = None
    if tray and all(shutil.which(tool) for tool in ("Xvfb", "trayer", "xdotool")):
        desktop = Desktop(scratch)
        for window in (False, True):
            runs.append(lambda pair, pcap, expected, window=window:
                        live_tray(bin_dir, scratch, pair, pcap, expected, desktop, window))
    elif tray:
        log("live: Xvfb, trayer or xdotool missing; the tray runs offscreen only")
    runs.append(lambda pair, pcap, expected: live_driver(bin_dir, scratch, pair, pcap, expected, LIVE_FRAMES))
    with VethPair() as pair, (desktop or contextlib.nullcontext()):
        for addresses, pcap, expected in captures:
            log(f"live: {pcap.name}, {args.live_rounds} rounds")
            for r in range(args.live_rounds):
                for run in runs:
                    res = run(pair, pcap, expected)
                    if res is None:
                        continue
                    res["addresses"] = addresses
                    check_live_round(res)
                    rep = res.get("replay", {})
                    log(f"  live round {r + 1}/{args.live_rounds} {res['counter']}: tcpreplay "
                        f"{rep.get('pps', 0):,.0f} pps, received {fmt_int(res.get('received'))}, dropped "
                        f"{fmt_int(res.get('dropped'))}, counted {100 * (res.get('counted_share') or 0):.1f} % "
                        f"of the bytes, totals {'equal' if not res['wrong'] else 'DIFFERENT'}, "
                        f"capture helper {fmt_ns(helper_ns_per_frame(res))} CPU per frame"
                        + (f", tray CPU {res['cpu_s']:.2f} s" if res.get("cpu_s") is not None else ""))
                    results.append(res)
    return results


def helper_ns_per_frame(res):
    """The capture helper's processor time per frame it received."""
    if res.get("helper_cpu_s") is None or not res.get("received"):
        return None
    return res["helper_cpu_s"] * 1e9 / res["received"]


def fmt_ns(ns):
    return f"{ns:,.0f} ns" if ns is not None else "–"



def history_figures(bin_dir, scratch):
    """varno-history on a year of history for 20 ranges, as the tray leaves
    it: the file's size and each query's wall time, median of 5 runs."""
    historygen, tool = bin_dir / "varno-historygen", bin_dir / "varno-history"
    if not historygen.exists() or not tool.exists():
        return None
    db = scratch / "history-year-20-ranges.db"
    for leftover in scratch.glob(db.name + "*"):
        leftover.unlink()
    subprocess.run([historygen, db, "20", "365"], check=True)
    queries = [("--by day", ["--by", "day"]), ("--by month", ["--by", "month"]),
               ("--by hour --json", ["--by", "hour", "--json"]),
               ("--by day --range 'Range 7' --csv", ["--by", "day", "--range", "Range 7", "--csv"])]
    times = []
    for label, extra in queries:
        walls = []
        for _ in range(5):
            started = time.perf_counter()
            subprocess.run([tool, "--file", db, *extra], check=True, stdout=subprocess.DEVNULL)
            walls.append(time.perf_counter() - started)
        times.append((label, median(walls)))
    return {"bytes": db.stat().st_size, "times": times}


def history_report(figures):
    if figures is None:
        return ""
    lines = ["", f"History: varno-history on a year of 20 ranges ({figures['bytes'] / 2**20:.1f} MiB file, "
             "hours rolled up, the last two days in minutes); wall time, median of 5 runs.", "",
             "| Query | Time |", "|---|---:|"]
    lines += [f"| `varno-history {label}` | {seconds * 1000:.0f} ms |" for label, seconds in figures["times"]]
    return "\n".join(lines) + "\n"


def check_live_round(res):
    rep = res.get("replay", {})
    if rep.get("sent") != LIVE_FRAMES or rep.get("failed"):
        problem(f"live: tcpreplay sent {rep.get('sent')} frames, {rep.get('failed')} failed")
    if res["rx"] != LIVE_FRAMES:
        problem(f"live: the capture's end of the veth pair received {res['rx']} frames, not {LIVE_FRAMES}")
    # Frames the kernel dropped are what this benchmark measures; wrong
    # totals without a drop would be a counting fault.
    if res.get("dropped") == 0 and res["wrong"]:
        problem(f"live {res['counter']}: nothing dropped, yet " + "; ".join(res["wrong"][:3])
                + (f" (its output: {res['log']})" if res.get("log") else ""))


# ---------------------------------------------------------------------------
# Report


def machine_line():
    cpu = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    rev = subprocess.run(["git", "-C", str(SOURCE_DIR), "describe", "--always", "--dirty"], capture_output=True,
                         text=True).stdout.strip() or "unknown"
    return f"{cpu}, {os.cpu_count()} cores, Linux {os.uname().release}, commit {rev}"


def report(args, info, off, hosts, live_results, load_before, load_after, skipped):
    lines = []
    add = lines.append
    add("### Throughput")
    add("")
    add(f"{machine_line()}; load average {load_before:.1f} before, {load_after:.1f} after.")
    add(f"Capture: {info['frames']:,} generated frames of 60–80 bytes "
        f"({info['counted_frames']:,} IPv4 TCP/UDP, the rest ARP, IPv6, ICMP), "
        f"{info['distinct_ipv4']:,} distinct addresses; medians of {args.rounds} rounds that alternate the "
        "commands. Frames/s is frames over wall time (pmacctd: without its fixed 2 s start-up sleep); "
        "per CPU-second counts user + system time of all processes.")
    add("")
    add("| Counter | Frames/s | Frames per CPU-second | Peak RSS |")
    add("|---|---:|---:|---:|")
    names = {
        "a": "(a) bare `pcap_next_ex` loop",
        "b": "(b) varno-replay, example ranges (10)",
        "c": "(c) varno-replay, 71 ranges, all matches",
        "d": "(d) pmacctd 1.7.7, bytes per src/dst net",
        "b0": "(b0) (b) with the baseline's varno-replay",
        "c0": "(c0) (c) with the baseline's varno-replay",
    }
    for k in ("a", "b", "b0", "c", "c0", "d"):
        if k not in off:
            continue
        s = off[k]
        add(f"| {names[k]} | {fmt_rate(s['fps_wall'])} | {fmt_rate(s['fps_cpu'])} | "
            f"{fmt_mb(s['rss_kb'])} |")
    add("")

    def ratio(x, y, field):
        if x in off and y in off and off[x][field] and off[y][field]:
            return off[x][field] / off[y][field]
        return None

    add("| Ratio | wall | CPU | target |")
    add("|---|---:|---:|---:|")
    for x, y, target in (("b", "a", "≥ 0.5"), ("b0", "a", "≥ 0.5"), ("c", "a", ""), ("c0", "a", ""),
                         ("c", "d", "≥ 10"), ("c0", "d", "≥ 10")):
        if x in off:
            add(f"| {x}/{y} | {fmt_ratio(ratio(x, y, 'fps_wall'))} | {fmt_ratio(ratio(x, y, 'fps_cpu'))} | "
                f"{target} |")
    add("")
    if "b0" in off:
        add(f"Paired with the baseline ({args.baseline}): " + "; ".join(
            f"({k}) ahead of ({k}0) in {ahead} of {rounds} rounds, median wall-time ratio {fmt_ratio(r)}"
            for k, ahead, rounds, r in paired(off)) + ".")
        add("")

    if hosts:
        add(f"Hosts: (b) reading each capture twice in one run (`varno-replay --passes 2`), medians of "
            f"{args.wide_rounds} rounds; frames/s of each pass as varno-replay measures it, the counting "
            "thread's processor time per frame in user space and in the kernel (which is mostly the kernel "
            "handing the picture fresh memory), and the second pass's time per frame. The first pass meets "
            "every host, host pair and port pair for the first time, the second only known ones. In a capture "
            "with as many addresses as frames nearly every frame brings a new host, and so a flow never seen "
            "before; the longer captures carry the same mix of flows over a thousand or a million hosts. "
            "Ratios of processor time are of the user-space time, as speeds (the thousand's time over the "
            "million's).")
        add("")
        add("| Capture | First pass (new hosts) | its CPU per frame, user + kernel | Second pass (known hosts) | "
            "its CPU per frame, user + kernel | Second pass per frame | Peak RSS |")
        add("|---|---:|---:|---:|---:|---:|---:|")
        for frames in sorted({s["frames"] for s in hosts}):
            group = [s for s in hosts if s["frames"] == frames]
            for s in group:
                per_frame = f"{1e9 / s['second']:.0f} ns" if s["second"] else "–"
                add(f"| {frames:,} frames, {s['addresses']:,} distinct addresses | {fmt_rate(s['first'])} | "
                    f"{fmt_cpu(s, 'first')} | {fmt_rate(s['second'])} | {fmt_cpu(s, 'second')} | {per_frame} | "
                    f"{fmt_mb(s['rss_kb'])} |")
            few, many = group[0], group[-1]
            if many is not few:
                share = {field: fmt_ratio(many[field] / few[field]) if many[field] and few[field] else "–"
                         for field in ("first", "second")}
                # Times, not speeds: the thousand's over the million's.
                share.update({field: fmt_ratio(few[field] / many[field]) if many[field] and few[field] else "–"
                              for field in ("first_user", "second_user")})
                add(f"| ratio {many['addresses']:,} / {few['addresses']:,} | {share['first']} | "
                    f"user {share['first_user']} | {share['second']} | user {share['second_user']} | | |")
        add("")

    if live_results:
        groups = sorted({(r["addresses"], r["counter"]) for r in live_results})
        rounds = max(sum(1 for r in live_results if (r["addresses"], r["counter"]) == g) for g in groups)
        add(f"Live, medians of {rounds} runs each: veth pair between two network namespaces, tcpreplay "
            f"`--topspeed --no-flow-stats` sending a {LIVE_FRAMES:,}-frame capture into one end, the counter "
            "capturing on the other with the example ranges. Received and dropped: pcap_stats (the tray prints "
            "them when it stops). Handled: frames per second from the first to the last frame the counter "
            "handled. Counted: share of the expected bytes in range \"All TCP and UDP\". Equal: runs in which "
            "every range's total equals varno-replay's on the same file. Helper CPU: user and system time of "
            "the capture helper varno-capture per frame received. The tray runs offscreen, and on Xvfb "
            "with trayer holding its icon, its counters window hidden or shown; for it, all in: seconds from "
            "the start of the replay until every total was right, and CPU: the tray's user and system time "
            "over the same stretch.")
        add("")
        add("| Capture | Counter | tcpreplay rate | pcap received | pcap dropped | handled | counted | equal "
            "| helper CPU | all in | CPU |")
        add("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for addresses in sorted({a for a, _ in groups}):
            for counter in ("VarnoTray", "VarnoTray, window hidden", "VarnoTray, window shown",
                            "varno-livecount"):
                rs = [r for r in live_results if r["counter"] == counter and r["addresses"] == addresses]
                if not rs:
                    continue
                received, dropped = (median_int([r.get(key) for r in rs]) for key in ("received", "dropped"))
                handled = median([r["delivered"] / r["handled_s"] for r in rs if r.get("handled_s")])
                share = median([r.get("counted_share") for r in rs])
                add(f"| {addresses:,} addresses | {counter} | "
                    f"{fmt_int(round(median([r.get('replay', {}).get('pps') for r in rs]) or 0))} pps | "
                    f"{fmt_int(received)} | {dropped_text(rs, dropped)} | "
                    f"{fmt_int(round(handled)) + ' /s' if handled else '–'} | "
                    f"{100 * (share or 0):.1f} % | {sum(1 for r in rs if not r['wrong'])} of {len(rs)} | "
                    f"{fmt_ns(median([helper_ns_per_frame(r) for r in rs]))} | "
                    f"{seconds_text(rs, 'settled_s')} | {seconds_text(rs, 'cpu_s')} |")
        add("")
    for note in skipped:
        add(f"Not run: {note}")
    add("Reproduce: `make bench` (options: `make bench BENCH_ARGS=\"--frames 20000000 --rounds 3\"`).")
    return "\n".join(lines) + "\n"


def seconds_text(runs, key):
    values = [r[key] for r in runs if r.get(key) is not None]
    return f"{median(values):.2f} s" if values else "–"


def dropped_text(runs, middle):
    """The median drop count, and the worst run's when it differs: a single
    run that fell behind must show."""
    worst = max((r.get("dropped") for r in runs if r.get("dropped") is not None), default=None)
    text = fmt_int(middle)
    return text if worst is None or worst == middle else f"{text} (worst {fmt_int(worst)})"


def load_average():
    return os.getloadavg()[0]


def main():
    parser = argparse.ArgumentParser(description="Varno throughput benchmarks (make bench).")
    parser.add_argument("--build-dir", default="build", help="the CMake build folder (build)")
    parser.add_argument("--frames", type=int, default=1_000_000, help="frames of the offline captures (1000000)")
    parser.add_argument("--rounds", type=int, default=7, help="alternating rounds offline (7)")
    parser.add_argument("--wide-rounds", type=int, default=3, help="rounds of the two-pass runs on the captures of 1 k to 1 M addresses (3)")
    parser.add_argument("--long-frames", type=int, default=10_000_000,
                        help="frames of the longer two-pass captures of 1 k and 1 M addresses (10000000; "
                             "none when not above --frames)")
    parser.add_argument("--live-rounds", type=int, default=3, help="rounds of each live counter (3)")
    parser.add_argument("--baseline", type=Path, metavar="BIN_DIR",
                        help="also run (b) and (c) with the varno-replay of another build's bin folder (the build "
                             "before a change), alternating in the same rounds: paired figures of a change")
    parser.add_argument("--no-live", action="store_true", help="skip the live benchmark")
    parser.add_argument("--no-wide", action="store_true", help="skip the two-pass runs")
    parser.add_argument("--flood", type=int, nargs="?", const=4_000_000, metavar="FRAMES",
                        help="instead of the rest: the tray live under a spoofing flood of FRAMES UDP frames "
                             "(4000000), each from another source address; prints its peak resident memory "
                             "and whether it counted every frame")
    parser.add_argument("--flood-pps", type=int, default=100_000, help="the flood's rate in frames a second (100000)")
    args = parser.parse_args()
    if args.frames < 1 or args.rounds < 1:
        parser.error("--frames and --rounds must be positive")
    if args.baseline is not None and not (args.baseline / "varno-replay").exists():
        parser.error(f"--baseline: {args.baseline / 'varno-replay'} is missing")

    build = Path(args.build_dir).resolve()
    bin_dir = build / "bin"
    scratch = build / "bench-data"
    scratch.mkdir(parents=True, exist_ok=True)
    if not Path("/usr/bin/time").exists():
        sys.exit("/usr/bin/time is missing: sh scripts/install-deps.sh bench")
    for tool in ("varno-pcapgen", "varno-pcaploop", "varno-replay", "varno-livecount", "varno-adapters"):
        if not (bin_dir / tool).exists():
            sys.exit(f"{bin_dir / tool} is missing: build first (make build)")

    if args.flood is not None:
        return flood_main(args, bin_dir, scratch)

    skipped = []
    load_before = load_average()
    nets = networks()
    pcap, info = generate(bin_dir, scratch, args.frames, *FEW_AND_MANY[0])
    ranges71 = scratch / "ranges71.ini"
    write_ranges71(ranges71, nets)
    pmacct_conf = pmacct_out = None
    if shutil.which("pmacctd"):
        pmacct_conf, pmacct_out = write_pmacct_conf(scratch, pcap, nets)
    else:
        skipped.append("(d) pmacctd is not installed (sh scripts/install-deps.sh bench).")

    log(f"offline: {pcap.name}, {args.rounds} rounds")
    runs, results = offline(args, bin_dir, scratch, pcap, info, ranges71, pmacct_conf, pmacct_out, nets)
    off = summarize(runs, info["frames"])

    hosts = None
    if not args.no_wide:
        # Between the few and the many the picture outgrows the processor's
        # caches. With as many addresses as frames every flow is new, so a
        # longer pair of captures shows the hosts alone: the same mix of
        # flows over a thousand or a million hosts.
        captures = [(f"{info['distinct_ipv4']:,} addresses", pcap, info)]
        many_seed = FEW_AND_MANY[1][1]
        for addresses in (10_000, 100_000, 1_000_000):
            wide_pcap, wide_info = generate(bin_dir, scratch, args.frames, min(args.frames, addresses), many_seed)
            if wide_info["distinct_ipv4"] > captures[-1][2]["distinct_ipv4"]:
                captures.append((f"{wide_info['distinct_ipv4']:,} addresses", wide_pcap, wide_info))
        if args.long_frames > args.frames:
            for addresses, seed in FEW_AND_MANY:
                long_pcap, long_info = generate(bin_dir, scratch, args.long_frames,
                                                min(args.long_frames, addresses), seed)
                captures.append((f"{long_info['frames']:,} frames, {long_info['distinct_ipv4']:,} addresses",
                                 long_pcap, long_info))
        log(f"hosts: {', '.join(p.name for _, p, _ in captures)}, {args.wide_rounds} rounds of (b) with two passes")
        hosts = hosts_rounds(args, bin_dir, scratch, captures)

    live_results = []
    if args.no_live:
        skipped.append("live benchmark (--no-live).")
    elif os.geteuid() != 0:
        skipped.append("live benchmark: needs root for network namespaces.")
    elif not shutil.which("tcpreplay") or not shutil.which("ip"):
        skipped.append("live benchmark: tcpreplay or ip missing (sh scripts/install-deps.sh bench).")
    else:
        live_captures = []
        for addresses, seed in FEW_AND_MANY:
            # The offline capture itself when it has the same parameters,
            # and then (b)'s totals are the expected ones.
            live_pcap, live_info = generate(bin_dir, scratch, LIVE_FRAMES, addresses, seed)
            expected = results.get("b") if live_pcap == pcap else None
            label = f"(b) on the live capture of {live_info['distinct_ipv4']:,} addresses"
            if expected is None:
                run = timed([bin_dir / "varno-replay", live_pcap, EXAMPLE_RANGES, "--local-ip", LOCAL_IP, "--json"],
                            scratch)
                expected = replay_json(run, label)
                check_replay(expected, live_info, label)
            if expected is None:
                skipped.append(f"live benchmark of {live_pcap.name}: no expected totals.")
            else:
                live_captures.append((live_info["distinct_ipv4"], live_pcap, expected))
        if live_captures:
            live_results = live(args, bin_dir, scratch, live_captures)

    text = report(args, info, off, hosts, live_results, load_before, load_average(), skipped)
    text += history_report(history_figures(bin_dir, scratch))
    (build / "bench-results.md").write_text(text)
    print()
    print(text)
    print(f"(written to {build / 'bench-results.md'})")
    if problems:
        print("\nProblems:\n" + "\n".join("- " + p for p in problems))
        return 1
    return 0


def flood_main(args, bin_dir, scratch):
    if os.geteuid() != 0 or not shutil.which("tcpreplay") or not (bin_dir / "VarnoTray").exists():
        sys.exit("the flood needs root, tcpreplay and the tray (make build; sh scripts/install-deps.sh bench)")
    res = live_flood(bin_dir, scratch, args.flood, args.flood_pps)
    if res is not None:
        rep = res.get("replay", {})
        print(f"flood: {fmt_int(res['frames'])} frames from as many source addresses, tcpreplay "
              f"{rep.get('pps', 0):,.0f} pps; tray resident memory {fmt_mb(res.get('rss_before_kb'))} before, "
              f"peak {fmt_mb(res.get('rss_peak_kb'))}, {fmt_mb(res.get('rss_after_kb'))} after; counted "
              f"{fmt_int(res.get('counted_bytes'))} of {fmt_int(res['expected_bytes'])} bytes; libpcap received "
              f"{fmt_int(res.get('received'))}, dropped {fmt_int(res.get('dropped'))}")
    if problems:
        print("\nProblems:\n" + "\n".join("- " + p for p in problems))
        return 1
    return 0


def on_terminate(signum, frame):
    raise KeyboardInterrupt


if __name__ == "__main__":
    # A termination signal ends the run through the same clean-up as Ctrl-C.
    signal.signal(signal.SIGTERM, on_terminate)
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
