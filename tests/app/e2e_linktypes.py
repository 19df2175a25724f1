#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""End to end on adapters that are not Ethernet.

1. A tun adapter that this test creates in a network namespace of its own,
   as a VPN would: known IPv4 TCP and UDP packets are written into it, so
   that they arrive on it from the "tunnel", among IPv6, ICMP and GRE
   packets, which may not count. VarnoTray, capturing on the tun, must
   count exactly the IPv4 TCP and UDP ones, range by range.
2. The "any" device of a namespace that forwards between two others: each
   forwarded packet comes in on one of its interfaces and goes out on the
   other, and "any" shows it on both, so every range counts it twice, as
   the README says. An observer on one of the two interfaces sees each
   packet once; the block must hold exactly twice its totals.

Usage: e2e_linktypes.py BIN_DIR  (as root; exit 77 = skipped)
"""

import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_counting import (MAP, Block, Observer, end_processes, fits_addr, fits_ports, prepare_tray, setns,  # noqa: E402
                          start_echo)
import e2e_counting  # noqa: E402
from varnotest.netns import in_ns, run  # noqa: E402
from varnotest.waiting import wait_for  # noqa: E402

TAG = str(os.getpid())

TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000


def start_tray(ns, adapter, ranges, work):
    """VarnoTray in ns, capturing on adapter with ranges, counting into a
    block of its own; returns the process and the block once the ranges are
    loaded."""
    rundir = os.path.join(work, "run")
    os.mkdir(rundir, 0o700)
    env = prepare_tray(work, rundir, ns, adapter, ranges)
    tray = subprocess.Popen(in_ns(ns, os.path.join(work, "VarnoTray")), env=env, stderr=subprocess.PIPE, text=True)
    wait_for("the block", lambda: os.path.exists(os.path.join(rundir, MAP)))
    block = Block(rundir, len(ranges))
    wait_for("the range names", lambda: block.read()[1][-1][0] == ranges[-1][0])
    return tray, block


def totals(block):
    return [r[3] for r in block.read()[1]]


def expected_totals(ranges, packets, times=1):
    out = [0] * len(ranges)
    for src, dst, sport, dport, length in packets:
        for i, (_, sips, dips, sports, dports) in enumerate(ranges):
            if fits_addr(sips, src) and fits_addr(dips, dst) and fits_ports(sports, sport) and fits_ports(dports, dport):
                out[i] += length * times
    return out


# --- 1. A tun adapter -------------------------------------------------------

NS_TUN = "varno-tun" + TAG
TUN = "vtun" + TAG
PEER = "10.232.0.2"  # the far end of the tunnel

TUN_RANGES = [
    ("Probe", "*ANY*", "*ANY*", "*ANY*", "9"),
    ("All but probes", "*ANY*", "*ANY*", "*ANY*", "10-65535"),
    ("DNS", "*ANY*", "198.51.100.53", "*ANY*", "53"),
    ("From the peer", PEER, "*ANY*", "*ANY*", "10-65535"),
    ("Web", "*ANY*", "*ANY*", "*ANY*", "80,443"),
    ("Replies to the peer", "198.51.100.*", PEER, "80", "*ANY*"),
]


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4(src, dst, protocol, transport):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(transport), 1, 0, 64, protocol, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + transport


def udp(src, dst, sport, dport, payload):
    return ipv4(src, dst, 17, struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload)


def tcp(src, dst, sport, dport, payload, flags=0x18):
    return ipv4(src, dst, 6, struct.pack("!HHIIBBHHH", sport, dport, 1, 1, 5 << 4, flags, 65535, 0, 0) + payload)


def tun_packets():
    """The packets written into the tun, and the (source, destination, source
    port, destination port, IPv4 total length) of those that count."""
    counted = [
        udp(PEER, "198.51.100.53", 5000, 53, b""),
        udp(PEER, "198.51.100.53", 5001, 53, b"q" * 37),
        udp(PEER, "198.51.100.53", 5002, 53, b"q" * 1400),
        udp(PEER, "198.51.100.7", 5003, 4500, b"u" * 100),
        tcp(PEER, "198.51.100.80", 40000, 80, b"", flags=0x02),
        tcp(PEER, "198.51.100.80", 40000, 80, b"g" * 512),
        tcp("198.51.100.80", PEER, 80, 40000, b"r" * 1200),
        tcp(PEER, "203.0.113.44", 40001, 443, b"t" * 1000),
    ]
    ignored = [
        # IPv6 UDP to port 53: version 6, no IPv4 header.
        struct.pack("!IHBB16s16s", 6 << 28, 8 + 4, 17, 64, b"\x20\x01\x0d\xb8" + b"\0" * 11 + b"\x02",
                    b"\x20\x01\x0d\xb8" + b"\0" * 11 + b"\x35") + struct.pack("!HHHH", 5000, 53, 12, 0) + b"ipv6",
        # ICMP echo and GRE between the same hosts.
        ipv4(PEER, "198.51.100.53", 1, struct.pack("!BBHHH", 8, 0, 0, 1, 1) + b"ping"),
        ipv4(PEER, "198.51.100.53", 47, b"\0\0\x08\x00" + b"g" * 40),
    ]
    expected = []
    for p in counted:
        sport, dport = struct.unpack_from("!HH", p, 20)
        expected.append((socket.inet_ntoa(p[12:16]), socket.inet_ntoa(p[16:20]), sport, dport, len(p)))
    return counted[:4] + ignored + counted[4:], expected


def open_tun():
    """The tun, attached from inside its namespace: what is written to the
    descriptor arrives on the adapter."""
    fd = os.open("/run/netns/" + NS_TUN, os.O_RDONLY)
    original = os.open("/proc/self/ns/net", os.O_RDONLY)
    setns(fd)
    try:
        tun = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", TUN.encode(), IFF_TUN | IFF_NO_PI))
    finally:
        setns(original)
        os.close(fd)
        os.close(original)
    return tun


def tun_case(work):
    run("ip", "netns", "add", NS_TUN)
    tray = None
    try:
        run(*in_ns(NS_TUN, "ip", "tuntap", "add", "dev", TUN, "mode", "tun"))
        run(*in_ns(NS_TUN, "ip", "addr", "add", "10.232.0.1/24", "dev", TUN))
        run(*in_ns(NS_TUN, "ip", "link", "set", TUN, "up"))
        tun = open_tun()
        tray, block = start_tray(NS_TUN, TUN, TUN_RANGES, work)

        # Probes to port 9 until one is counted: then the capture runs.
        def probe():
            os.write(tun, udp(PEER, "198.51.100.9", 9999, 9, b"p"))
            time.sleep(0.1)
            return totals(block)[0] > 0
        wait_for("the first probe to be counted", probe)

        written, counted = tun_packets()
        for p in written:
            os.write(tun, p)
        want = expected_totals(TUN_RANGES, counted)
        # Nothing else reaches the tun: once the counts are there they stay.
        wait_for("the tun's packets to be counted", lambda: totals(block)[1:] == want[1:], timeout=10)
        time.sleep(0.5)
        got = totals(block)
        for i, (name, *_) in enumerate(TUN_RANGES):
            print(f"tun range {i + 1} {name!r}: total {got[i]}, expected {want[i]}")
        assert got[1:] == want[1:], (got, want)
        assert all(w > 0 for w in want[1:]), want
        os.close(tun)
    finally:
        end_processes(tray, None)
        run("ip", "netns", "del", NS_TUN, check=False)


# --- 2. "any" on a namespace that forwards -----------------------------------

NS_R, NS_B, NS_C = "varno-fw-r" + TAG, "varno-fw-b" + TAG, "varno-fw-c" + TAG
IF_RB, IF_BR, IF_RC, IF_CR = "vrb" + TAG, "vbr" + TAG, "vrc" + TAG, "vcr" + TAG
ADDR_B, ADDR_C = "10.234.1.2", "10.234.2.2"

FORWARD_RANGES = [
    ("Probe", "*ANY*", "*ANY*", "*ANY*", "9"),
    ("All but probes", "*ANY*", "*ANY*", "*ANY*", "10-65535"),
    ("B to C", ADDR_B, ADDR_C, "*ANY*", "10-65535"),
    ("Replies of C", ADDR_C, "*ANY*", "7000", "*ANY*"),
]


def setup_forwarding():
    """R between B and C, forwarding; B and C route through it."""
    for ns in (NS_R, NS_B, NS_C):
        run("ip", "netns", "add", ns)
        run(*in_ns(ns, "ip", "link", "set", "lo", "up"))
    for r_if, o_if, o_ns, net in ((IF_RB, IF_BR, NS_B, "10.234.1"), (IF_RC, IF_CR, NS_C, "10.234.2")):
        run("ip", "link", "add", r_if, "type", "veth", "peer", "name", o_if)
        run("ip", "link", "set", r_if, "netns", NS_R)
        run("ip", "link", "set", o_if, "netns", o_ns)
        run(*in_ns(NS_R, "ip", "addr", "add", net + ".1/24", "dev", r_if))
        run(*in_ns(NS_R, "ip", "link", "set", r_if, "up"))
        run(*in_ns(o_ns, "ip", "addr", "add", net + ".2/24", "dev", o_if))
        run(*in_ns(o_ns, "ip", "link", "set", o_if, "up"))
        run(*in_ns(o_ns, "ip", "route", "add", "default", "via", net + ".1"))
    run(*in_ns(NS_R, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"))


def forward_case(work):
    tray = echo = None
    try:
        setup_forwarding()
        # The observer of e2e_counting, on R's interface towards B.
        e2e_counting.NS_A, e2e_counting.IF_A = NS_R, IF_RB
        observer = Observer()
        echo = start_echo(NS_C, ADDR_C)
        tray, block = start_tray(NS_R, "any", FORWARD_RANGES, work)
        observer.start()

        def probe():
            run(*in_ns(NS_B, sys.executable, "-c",
                       f"import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'p', ('{ADDR_C}', 9))"))
            time.sleep(0.1)
            return totals(block)[0] > 0
        wait_for("the first probe to be counted", probe)

        run(*in_ns(NS_B, sys.executable, "-c", f"""
import socket
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i, size in enumerate([0, 1, 100, 1000, 1472]):
    u.sendto(b"x" * size, ("{ADDR_C}", 5000 + i))
c = socket.create_connection(("{ADDR_C}", 7000), timeout=5)
c.sendall(b"z" * 3000)
c.shutdown(socket.SHUT_WR)
got = 0
while True:
    d = c.recv(65536)
    if not d:
        break
    got += len(d)
c.close()
assert got == 3000, got
"""))
        echo.wait(timeout=10)
        time.sleep(0.5)  # the last frames reach both captures
        observer.stop = True
        observer.join()

        once = expected_totals(FORWARD_RANGES, observer.packets)
        twice = expected_totals(FORWARD_RANGES, observer.packets, times=2)
        got = totals(block)
        for i, (name, *_) in enumerate(FORWARD_RANGES):
            print(f"forwarding range {i + 1} {name!r}: total {got[i]}, seen once on {IF_RB} {once[i]}")
        assert got[1:] == twice[1:], (got, twice)
        assert all(o > 0 for o in once[1:]), once
    finally:
        end_processes(tray, echo)
        for ns in (NS_R, NS_B, NS_C):
            run("ip", "netns", "del", ns, check=False)


def main():
    if os.geteuid() != 0:
        print("needs root for network namespaces")
        return 77
    if not os.path.exists("/dev/net/tun"):
        print("no /dev/net/tun")
        return 77
    for case in (tun_case, forward_case):
        work = tempfile.mkdtemp(prefix="varno-e2e-link-")
        try:
            case(work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
