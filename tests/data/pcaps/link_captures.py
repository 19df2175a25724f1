#!/usr/bin/env python3
"""Captures of other link layers made from the real Ethernet capture, and an
independent reading of what a range counts in a capture of any of them.

  link_captures.py derive                write the derived captures beside
                                         this script from m57-day11-18-10k.pcap
  link_captures.py count CAPTURE RANGES  print, as JSON, the frames, the
                                         frames counted, their bytes, and each
                                         range's packets and bytes

The derived captures keep every byte of the IP packets (and of the other
frames that the link layer can carry) and their time stamps:

  m57-rawip.pcap  frames 1-3000 as LINKTYPE_RAW (101): the IPv4 and IPv6
                  packets without their Ethernet headers, as a tun or
                  WireGuard adapter gives them (ARP and LLDP cannot travel
                  there and are left out)
  m57-ipv4.pcap   frames 3001-6000 as LINKTYPE_IPV4 (228): the IPv4 packets
  m57-sll2.pcap   frames 5001-8000 as LINKTYPE_LINUX_SLL2 (276), as the
                  "any" device gives them: every frame, ARP, LLDP and IPv6
                  included, behind a cooked v2 header

Counting reads the bytes with nothing but this file: a frame counts when it
is IPv4 (EtherType 0x0800 in an Ethernet or cooked header, version 4 in a
raw one) with protocol 6 or 17 and both port fields captured, the ports
being read 20 bytes into the IPv4 header; it adds the IPv4 total length.
Ranges are read in the subset the test files use: *ANY*, one address, an
address ending in ".*", and ports as lists of numbers and from-to pairs.
"""

import configparser
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "m57-day11-18-10k.pcap")

LINKTYPE_ETHERNET = 1
LINKTYPE_RAW = 101
LINKTYPE_LINUX_SLL = 113
LINKTYPE_IPV4 = 228
LINKTYPE_LINUX_SLL2 = 276

ARPHRD_ETHER = 1
# Packet types of a cooked header.
PACKET_HOST, PACKET_BROADCAST, PACKET_MULTICAST = 0, 1, 2


def read_pcap(path):
    """The link type and the (seconds, microseconds, captured bytes, wire
    length) of every record of a classic pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        order = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        order = ">"
    else:
        raise ValueError(path + ": not a classic pcap file")
    linktype = struct.unpack_from(order + "I", data, 20)[0] & 0x0FFFFFFF
    records = []
    at = 24
    while at + 16 <= len(data):
        sec, usec, caplen, wirelen = struct.unpack_from(order + "IIII", data, at)
        at += 16
        if at + caplen > len(data):
            raise ValueError(path + ": cut short inside a record")
        records.append((sec, usec, data[at:at + caplen], wirelen))
        at += caplen
    return linktype, records


def write_pcap(path, linktype, records):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, linktype))
        for sec, usec, frame, wirelen in records:
            f.write(struct.pack("<IIII", sec, usec, len(frame), wirelen))
            f.write(frame)


def cooked_v2(frame):
    """An Ethernet frame as the "any" device shows it: the EtherType, two
    reserved bytes, the interface index, the hardware type, the packet type,
    the address length and the sender's address padded to 8 bytes, then the
    frame's payload."""
    dest, source, ethertype = frame[0:6], frame[6:12], frame[12:14]
    if dest == b"\xff" * 6:
        packet_type = PACKET_BROADCAST
    elif dest[0] & 1:
        packet_type = PACKET_MULTICAST
    else:
        packet_type = PACKET_HOST
    header = ethertype + b"\0\0" + struct.pack(">IHBB", 2, ARPHRD_ETHER, packet_type, 6) + source + b"\0\0"
    assert len(header) == 20
    return header + frame[14:]


def derive():
    linktype, records = read_pcap(SOURCE)
    assert linktype == LINKTYPE_ETHERNET
    shorter = 14  # the wire length loses the Ethernet header too

    raw = [(s, u, f[14:], w - shorter) for s, u, f, w in records[0:3000] if f[12:14] in (b"\x08\x00", b"\x86\xdd")]
    ipv4 = [(s, u, f[14:], w - shorter) for s, u, f, w in records[3000:6000] if f[12:14] == b"\x08\x00"]
    sll2 = [(s, u, cooked_v2(f), w - shorter + 20) for s, u, f, w in records[5000:8000]]
    for name, kind, out in (("m57-rawip.pcap", LINKTYPE_RAW, raw), ("m57-ipv4.pcap", LINKTYPE_IPV4, ipv4),
                            ("m57-sll2.pcap", LINKTYPE_LINUX_SLL2, sll2)):
        write_pcap(os.path.join(HERE, name), kind, out)
        print(f"{name}: {len(out)} frames")


def ip_start(linktype, frame):
    """Where the IPv4 header of a frame begins, or None when the frame is no
    IPv4 packet."""
    if linktype == LINKTYPE_ETHERNET:
        return 14 if frame[12:14] == b"\x08\x00" else None
    if linktype == LINKTYPE_LINUX_SLL:
        return 16 if frame[14:16] == b"\x08\x00" else None
    if linktype == LINKTYPE_LINUX_SLL2:
        return 20 if frame[0:2] == b"\x08\x00" else None
    if linktype in (LINKTYPE_RAW, LINKTYPE_IPV4):
        return 0 if frame and frame[0] >> 4 == 4 else None
    raise ValueError(f"link type {linktype} is not read here")


def address_fits(rule, address):
    if rule == "*ANY*":
        return True
    if rule.endswith(".*"):
        return address.startswith(rule[:-1])
    if not all(part.isdigit() for part in rule.split(".")):
        raise ValueError("address rule not read here: " + rule)
    return address == rule


def port_fits(rule, port):
    if rule == "*ANY*":
        return True
    for item in rule.split(","):
        low, _, high = item.strip().partition("-")
        if int(low) <= port <= int(high or low):
            return True
    return False


def read_ranges(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(path)
    ranges = []
    while parser.has_section(f"Range {len(ranges) + 1}"):
        section = parser[f"Range {len(ranges) + 1}"]
        ranges.append((section["Display Name"], section["Source IPs"], section["Dest IPs"],
                       section["Source Ports"], section["Dest Ports"]))
    return ranges


def count(capture, ranges_file, first_match=False):
    linktype, records = read_pcap(capture)
    ranges = read_ranges(ranges_file)
    per_range = [[0, 0] for _ in ranges]
    counted = counted_bytes = 0
    for _, _, frame, _ in records:
        at = ip_start(linktype, frame)
        if at is None or len(frame) < at + 24 or frame[at + 9] not in (6, 17):
            continue
        length = struct.unpack_from(">H", frame, at + 2)[0]
        source = ".".join(str(b) for b in frame[at + 12:at + 16])
        dest = ".".join(str(b) for b in frame[at + 16:at + 20])
        source_port, dest_port = struct.unpack_from(">HH", frame, at + 20)
        counted += 1
        counted_bytes += length
        for i, (_, sources, dests, source_ports, dest_ports) in enumerate(ranges):
            if (address_fits(sources, source) and address_fits(dests, dest) and port_fits(source_ports, source_port)
                    and port_fits(dest_ports, dest_port)):
                per_range[i][0] += 1
                per_range[i][1] += length
                if first_match:
                    break
    return {
        "frames": len(records),
        "counted": counted,
        "bytes": counted_bytes,
        "ranges": [{"number": i + 1, "name": r[0], "packets": p, "bytes": b}
                   for i, (r, (p, b)) in enumerate(zip(ranges, per_range))],
    }


def main(argv):
    if argv[1:] == ["derive"]:
        derive()
        return 0
    if len(argv) in (4, 5) and argv[1] == "count" and argv[4:] in ([], ["--first-match"]):
        print(json.dumps(count(argv[2], argv[3], first_match=len(argv) == 5)))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
