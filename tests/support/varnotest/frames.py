# SPDX-License-Identifier: GPL-3.0-or-later
"""Frames that tests write onto a veth pair."""

import socket
import struct
import subprocess
import sys


def udp_frame(seq, payload_size):
    """192.0.2.1:1234 -> 198.51.100.2:4242 as an Ethernet frame whose UDP
    payload of payload_size bytes begins with seq."""
    payload = struct.pack("!I", seq) + b"\x5a" * (payload_size - 4)
    udp = struct.pack("!HHHH", 1234, 4242, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), seq, 0, 64, 17, 0,
                     socket.inet_aton("192.0.2.1"), socket.inet_aton("198.51.100.2"))
    return b"\xff" * 6 + b"\x02\x00\x00\x00\x00\x07" + b"\x08\x00" + ip + udp


def send_frames(ns, interface, frames):
    """Writes frames, as they are, onto interface in namespace ns (a
    varnotest.netns.Namespace), one packet socket send each."""
    sender = ns.cmd(sys.executable, "-c",
                    "import socket, sys\n"
                    f"s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)\ns.bind(({interface!r}, 0))\n"
                    "for frame in sys.stdin.buffer.read().split(b'--next--'):\n    s.send(frame)\n")
    subprocess.run(sender, input=b"--next--".join(frames), check=True)
