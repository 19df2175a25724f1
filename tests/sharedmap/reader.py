#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A reader of the Varno Tray counters block as a user's own script is
written: from its published layout and locking (varnotest.block) and the
standard library alone.

  reader.py read NAME            print the block once
  reader.py hold NAME            hold the block, print "held", wait for a line
                                 on stdin, then print the block
  reader.py lockhold NAME SECS   take the lock, print "locked", keep it SECS
                                 seconds, exit

Printed block:  "change_count N", then for every record whose name length is
not 0 "record INDEX LENGTH NAMEHEX PERIOD LAST TOTAL", then "spare_zero 0|1".
"""

import fcntl
import mmap
import os
import socket
import stat
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from varnotest import block  # noqa: E402


def machine():
    try:
        with open("/etc/machine-id") as f:
            text = f.read(32)
        if len(text) == 32 and all(c in "0123456789abcdefABCDEF" for c in text):
            return text
    except OSError:
        pass
    return socket.gethostname().replace("/", "_")


def own_folder(path, closed):
    """A folder of this user that others may not write (closed: not even
    enter)."""
    st = os.stat(path) if not closed else os.lstat(path)
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and not st.st_mode & (0o077 if closed else 0o022)


def directory():
    """$XDG_RUNTIME_DIR when it is a folder of this user, else the private
    folder that the link in the user's state folder names."""
    xdg = os.environ.get("XDG_RUNTIME_DIR", "")
    try:
        if xdg.startswith("/") and own_folder(xdg, closed=False):
            return xdg
    except OSError:
        pass
    state = os.environ.get("XDG_STATE_HOME", "")
    if not state.startswith("/"):
        state = os.path.join(os.path.expanduser("~"), ".local", "state")
    folder = os.readlink(os.path.join(state, "varno", "runtime-" + machine()))
    if not own_folder(folder, closed=True):
        raise PermissionError(f"{folder} is not a private folder of this user")
    return folder


def open_block(name):
    """Opens the block and shows that this process holds it (shared flock).
    O_NONBLOCK: a FIFO in its place must not stop the reader."""
    fd = os.open(os.path.join(directory(), name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid():
        os.close(fd)
        raise PermissionError(f"{name} is not a regular file of this user")
    fcntl.flock(fd, fcntl.LOCK_SH)
    return fd, mmap.mmap(fd, block.MAP_SIZE, prot=mmap.PROT_READ)


def take_lock(name):
    return block.take_lock(directory(), name, timeout=10.0, create=True)


def print_block(name, view):
    lock = take_lock(name)
    try:
        data = bytes(view[:block.MAP_SIZE])  # copy under the lock, decode after
    finally:
        fcntl.flock(lock, fcntl.LOCK_UN)
        os.close(lock)
    print("change_count", data[0])
    for k in range(block.RECORD_COUNT):
        length, raw, period, last, total = block.unpack(data, k)
        if length:
            print("record", k, length, raw[: min(length, block.NAME_SIZE)].hex() or "-", period, last, total)
    print("spare_zero", int(data[block.SPARE_AT:] == bytes(block.MAP_SIZE - block.SPARE_AT)))
    sys.stdout.flush()


def main(argv):
    if len(argv) >= 3 and argv[1] == "read":
        fd, view = open_block(argv[2])
        print_block(argv[2], view)
    elif len(argv) >= 3 and argv[1] == "hold":
        fd, view = open_block(argv[2])
        print("held", flush=True)
        sys.stdin.readline()
        print_block(argv[2], view)
    elif len(argv) >= 4 and argv[1] == "lockhold":
        take_lock(argv[2])
        print("locked", flush=True)
        time.sleep(float(argv[3]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
