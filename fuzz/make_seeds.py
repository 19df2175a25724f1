#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds come from the test data files, a few frames cut from the real captures
of every link layer counted (first frame of each kind, cut to 96 bytes),
link layers cut short by hand, and hand-built NetBIOS node status answers. Run again after the test data change; the seeds are small
and kept in the repository.
"""
import configparser
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from varnotest import block  # noqa: E402
TESTDATA = os.path.join(ROOT, "tests", "data", "pcaps")
CORPUS = os.path.join(HERE, "corpus")
FRAME_BYTES = 96


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def data_files(subdirs, suffix):
    out = []
    for sub in subdirs:
        folder = os.path.join(ROOT, "tests", sub, "data")
        if os.path.isdir(folder):
            out += sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(suffix))
    return out


def pcap_frames(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data)[0]
    if magic not in (0xA1B2C3D4, 0xA1B23C4D):
        return
    at = 24
    while at + 16 <= len(data):
        _, _, caplen, _ = struct.unpack_from("<IIII", data, at)
        at += 16
        if at + caplen > len(data):
            return
        yield data[at:at + caplen]
        at += caplen


# The frame target's link types, chosen by bits 5 to 7 of its first byte:
# the rows of capture/LinkTypes.h by their place (0 Ethernet, 1 raw IP, 2 raw
# IPv4, 3 Linux cooked v1, 4 Linux cooked v2), and from 7 down the link types
# not read (7 PPP).
ETHERNET, RAW, RAW4, COOKED, COOKED2 = range(5)
PPP = 7
# Where the EtherType lies and where the IP header begins.
LINK_LAYOUT = {ETHERNET: (12, 14), COOKED: (14, 16), COOKED2: (0, 20), RAW: (None, 0), RAW4: (None, 0)}


def frame_kind(frame, link=ETHERNET):
    """A short name for what the frame is, as the counter sees it."""
    type_at, ip = LINK_LAYOUT[link]
    if len(frame) < ip + 1 or (type_at is not None and len(frame) < type_at + 2):
        return "short"
    if type_at is None:
        if frame[0] >> 4 != 4 or len(frame) < 20:
            return "version-%d" % (frame[0] >> 4)
    else:
        ethertype = struct.unpack_from(">H", frame, type_at)[0]
        if ethertype != 0x0800 or len(frame) < ip + 20:
            return "ethertype-%04x" % ethertype
    proto = frame[ip + 9]
    fragment = struct.unpack_from(">H", frame, ip + 6)[0] & 0x1FFF
    return "ipv4-proto%d%s%s" % (proto, "-frag" if fragment else "", "-opts" if frame[ip] & 0x0F != 5 else "")


def framed(frame):
    """A frame as the frame target reads it: captured length, then the bytes."""
    return struct.pack(">H", len(frame)) + frame


def frame_seeds():
    captures = [("m57-day11-18-10k.pcap", ETHERNET), ("afs-udp-fragments.pcap", ETHERNET),
                ("syslog-vlan-pppoe-6in4.pcap", ETHERNET), ("kakaotalk-linux-sll.pcap", COOKED),
                ("m57-sll2.pcap", COOKED2), ("m57-rawip.pcap", RAW), ("m57-ipv4.pcap", RAW4)]
    for name, link in captures:
        path = os.path.join(TESTDATA, name)
        if not os.path.exists(path):
            print("missing %s: no frames from it" % path, file=sys.stderr)
            continue
        short = name[:-len(".pcap")] if link != ETHERNET else name.split("-")[0]
        seen = set()
        first = []
        for frame in pcap_frames(path):
            if len(first) < 12:
                first.append(frame[:FRAME_BYTES])
            kind = frame_kind(frame, link)
            if kind in seen:
                continue
            seen.add(kind)
            switches = link << 5 | len(seen) % 8  # data handlers, all ranges, ageing
            write("fuzz_frame", "%s-%s" % (short, kind), bytes([switches]) + framed(frame[:FRAME_BYTES]))
        # The first frames of the capture in one input, routes aged after each.
        write("fuzz_frame", "%s-first-frames" % short, bytes([link << 5 | 5]) + b"".join(framed(f) for f in first))
    hostile_link_seeds()


def hostile_link_seeds():
    """Link layers cut short: cooked headers that end before the EtherType or
    the IPv4 header, raw IP shorter than its header, and a PPP frame that
    holds IPv4 but is of a link type not read."""
    ipv4_udp = bytes.fromhex("4500001c00010000401100000a0000010a000002" "303900350008 0000".replace(" ", ""))
    cooked = bytes.fromhex("0000000100060204060810120000") + b"\x08\x00"
    cooked2 = b"\x08\x00\x00\x00" + bytes.fromhex("000000030001040602040608101200 00".replace(" ", ""))
    assert len(cooked) == 16 and len(cooked2) == 20
    cases = {
        "cooked-cut-in-header": (COOKED, [cooked[:cut] for cut in (0, 1, 13, 14, 15)]),
        "cooked-cut-in-ipv4": (COOKED, [(cooked + ipv4_udp)[:cut] for cut in (16, 17, 35, 39, 40)]),
        "cooked2-cut-in-header": (COOKED2, [cooked2[:cut] for cut in (0, 1, 2, 19)]),
        "cooked2-cut-in-ipv4": (COOKED2, [(cooked2 + ipv4_udp)[:cut] for cut in (20, 21, 39, 43, 44)]),
        "raw-shorter-than-header": (RAW, [ipv4_udp[:cut] for cut in (0, 1, 9, 10, 19, 20, 23, 24)]),
        "raw-ipv6-short": (RAW, [bytes.fromhex("60000000000811")[:cut] for cut in (1, 7)]),
        # IPv6 from 2011::, whose 10th byte reads as protocol 17 in IPv4.
        "raw-ipv6-from-2011": (RAW, [bytes.fromhex("6000000000081140" "2011" + "00" * 14 + "2001" + "00" * 14 +
                                                   "303900350008" "0000")]),
        "raw4-shorter-than-header": (RAW4, [ipv4_udp[:cut] for cut in (0, 1, 19, 23, 24)]),
        "ppp-with-ipv4": (PPP, [bytes.fromhex("ff030021") + ipv4_udp]),
    }
    for name, (link, frames) in cases.items():
        write("fuzz_frame", name, bytes([link << 5 | 1]) + b"".join(framed(f) for f in frames))


PACKETS = [
    "192.168.1.104 192.168.1.1 1024 80",
    "10.0.0.1 192.168.1.104 53 40000",
    "010.000.000.001 255.255.255.255 0 65535",
    "1.2.3 x -1 70000",
]


def allow_range_seeds():
    files = data_files(["ranges", "component"], ".ini") + [os.path.join(HERE, "ranges.ini")]
    for path in files:
        ini = configparser.RawConfigParser(strict=False, interpolation=None)
        ini.optionxform = str
        try:
            ini.read(path, encoding="latin-1")
        except configparser.Error:
            continue
        for section in ini.sections():
            if not section.lower().startswith("range"):
                continue
            s = ini[section]
            lines = ["192.168.1.104"] + [s.get(k, "") for k in ("Source IPs", "Dest IPs", "Source Ports",
                                                                   "Dest Ports")] + PACKETS
            text = "\n".join(lines) + "\n"
            name = "%s-%s" % (os.path.basename(path)[:-4], section.replace(" ", ""))
            write("fuzz_allow_range", name, text.encode("latin-1"))


def copy_seeds(target, paths):
    for path in paths:
        shutil.copyfile(path, os.path.join(CORPUS, target, os.path.basename(path)))


def encoded_name(name, suffix):
    raw = name.ljust(15).encode("latin-1")[:15] + bytes([suffix])
    return bytes([32]) + bytes(b for c in raw for b in (ord("A") + (c >> 4), ord("A") + (c & 15))) + b"\0"


def node_status(tid, names, mac=b"\x00\x0c\x29\x3a\x5b\x7c", flags=0x8400, question=False, pointer=False):
    header = struct.pack(">HHHHHH", tid, flags, 1 if question else 0, 1, 0, 0)
    body = b""
    if question:
        body += encoded_name("*", 0) + struct.pack(">HH", 0x21, 1)
    rdata = bytes([len(names)])
    for n, suffix, nflags in names:
        rdata += n.ljust(15).encode("latin-1")[:15] + bytes([suffix]) + struct.pack(">H", nflags)
    rdata += mac + bytes(40)
    answer_name = b"\xc0\x0c" if pointer else encoded_name("*", 0)
    return header + body + answer_name + struct.pack(">HHIH", 0x21, 1, 0, len(rdata)) + rdata


def node_status_seeds():
    names = [("WKSTN51", 0x00, 0x0400), ("WORKGROUP", 0x00, 0x8400), ("WKSTN51", 0x20, 0x0400)]
    write("fuzz_node_status", "three-names", node_status(0x1234, names))
    write("fuzz_node_status", "with-question", node_status(0x0102, names[:1], question=True))
    write("fuzz_node_status", "pointer-name", node_status(0xBEEF, names[1:], question=True, pointer=True))
    write("fuzz_node_status", "no-names", node_status(0x0001, []))
    write("fuzz_node_status", "odd-names", node_status(0x4242, [("  ", 0, 0), ("------", 0x1B, 0x0800),
                                                                ("mac address =", 0x03, 0x1000),
                                                                ("A B\tC\x7f", 0x1D, 0x8000)]))
    write("fuzz_node_status", "negative", node_status(0x1234, names, flags=0x8403))


def metrics_block(change_count, records):
    """A block whose records give their name length as they please."""
    data = bytearray(block.MAP_SIZE)
    data[0] = change_count
    for index, (length, name, period, last, total) in records.items():
        block.RECORD.pack_into(data, block.record_at(index), length, name, period, last, total)
    return bytes(data)


def metrics_seeds():
    write("fuzz_metrics", "empty", b"")
    write("fuzz_metrics", "names", metrics_block(200, {
        0: (3, b"Web", 1536, 87476, 5000000000),
        2: (16, b'say "hi" \\ there', 0, -5, 1 << 40),
        9: (40, b"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 1, 2, 3),
        11: (4, b"Mailbox", 0, 0, 0),
        69: (11, b"Line\nbreak\xff", (1 << 63) - 1, 0, -(1 << 63)),
        70: (6, "Café".encode() + b"\xc3", 7, 8, 9)}))


def helper_protocol_seeds():
    write("fuzz_helper_protocol", "ready", b"ready 0 0 0")
    write("fuzz_helper_protocol", "stats", b"stats 120 3 1 7")
    write("fuzz_helper_protocol", "error",
          b'error Snoop Error: Invalid AdapterName: no capture adapter is named "x"')
    write("fuzz_helper_protocol", "end", b"end The interface went down")


def main():
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    frame_seeds()
    allow_range_seeds()
    os.makedirs(os.path.join(CORPUS, "fuzz_ini"), exist_ok=True)
    copy_seeds("fuzz_ini", data_files(["ranges", "component", "platform"], ".ini") + [os.path.join(HERE, "ranges.ini")])
    os.makedirs(os.path.join(CORPUS, "fuzz_name_output"), exist_ok=True)
    copy_seeds("fuzz_name_output", data_files(["namequery"], ".txt"))
    node_status_seeds()
    metrics_seeds()
    helper_protocol_seeds()
    for target in sorted(os.listdir(CORPUS)):
        folder = os.path.join(CORPUS, target)
        files = os.listdir(folder)
        size = sum(os.path.getsize(os.path.join(folder, f)) for f in files)
        print("%-18s %3d seeds, %5d bytes" % (target, len(files), size))


if __name__ == "__main__":
    main()
