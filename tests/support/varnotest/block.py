# SPDX-License-Identifier: GPL-3.0-or-later
"""The shared counters block as other programs read it: its published
layout and its locking (a shared flock on the block while it is held, an
exclusive one on its lock file around every access)."""

import fcntl
import mmap
import os
import stat
import struct
import time

MAP = "VarnoTray"  # the tray's block; XDG_RUNTIME_DIR keeps test runs apart
MAP_SIZE = 4096
RECORD_COUNT = 71
NAME_SIZE = 32
# A range record: name length, name bytes, period, last period and total
# amounts (signed 64-bit, little-endian, unaligned).
RECORD = struct.Struct("<B32sqqq")
PERIOD_AT, LAST_PERIOD_AT, TOTAL_AT = 1 + NAME_SIZE, 1 + NAME_SIZE + 8, 1 + NAME_SIZE + 16
# After the last record: never written, zero in a block the tray created.
SPARE_AT = 1 + RECORD.size * RECORD_COUNT
assert RECORD.size == 57 and SPARE_AT == 4048


def record_at(k):
    """Where record k (range k + 1) begins."""
    return 1 + RECORD.size * k


def unpack(data, k):
    """Record k as stored: (name length, name field, period, last, total)."""
    return RECORD.unpack_from(data, record_at(k))


def record(data, k):
    """Record k with its name as text: (name, period, last, total)."""
    length, raw, period, last, total = unpack(data, k)
    return raw[:min(length, NAME_SIZE)].decode(), period, last, total


def pack(change_count, records):
    """A whole block: records maps range numbers (from 1) to (name bytes,
    period, last, total)."""
    data = bytearray(MAP_SIZE)
    data[0] = change_count
    for number, (name, period, last, total) in records.items():
        RECORD.pack_into(data, record_at(number - 1), len(name), name, period, last, total)
    return bytes(data)


def open_regular(path, flags, mode=0o600):
    """A descriptor of path opened as readers must: never through a link,
    non-blocking (a FIFO in the file's place must not stop the reader), and
    only when it is a regular file (PermissionError else)."""
    fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK, mode)
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        os.close(fd)
        raise PermissionError(f"{path} is not a regular file")
    return fd


def take_lock(rundir, name=MAP, timeout=None, create=False):
    """The block's lock, taken: its file's descriptor, which closing
    releases. Without create a missing lock file raises FileNotFoundError
    (a reader of another user's folder must not leave a file of its own
    there); with a timeout, BlockingIOError when it is not had by then."""
    fd = open_regular(os.path.join(rundir, "LOCK" + name), os.O_RDWR | (os.O_CREAT if create else 0))
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | (0 if deadline is None else fcntl.LOCK_NB))
            return fd
        except BlockingIOError:
            if time.monotonic() >= deadline:
                os.close(fd)
                raise
            time.sleep(0.01)


def copy(rundir, name=MAP):
    """The whole block, copied under its lock; None while there is none."""
    try:
        lock = take_lock(rundir, name)
    except FileNotFoundError:
        return None
    try:
        with os.fdopen(open_regular(os.path.join(rundir, name), os.O_RDONLY), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None
    finally:
        os.close(lock)


class Block:
    """The block held as any reader holds it (a shared flock for as long as
    it is open), read under its lock."""

    def __init__(self, rundir, name=MAP, count=RECORD_COUNT):
        self.rundir, self.name, self.count = rundir, name, count
        self.fd = open_regular(os.path.join(rundir, name), os.O_RDONLY)
        fcntl.flock(self.fd, fcntl.LOCK_SH)
        self.view = mmap.mmap(self.fd, MAP_SIZE, prot=mmap.PROT_READ)

    def snapshot(self):
        """Its bytes, copied under the lock (decoded afterwards)."""
        lock = take_lock(self.rundir, self.name)
        try:
            return bytes(self.view[:MAP_SIZE])
        finally:
            os.close(lock)

    def record(self, k):
        return record(self.snapshot(), k)

    def read(self):
        """(change count, [(name, period, last, total)] of the first count
        records)."""
        data = self.snapshot()
        return data[0], [record(data, k) for k in range(self.count)]

    def close(self):
        self.view.close()
        os.close(self.fd)
