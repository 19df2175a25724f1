# SPDX-License-Identifier: GPL-3.0-or-later
"""Waiting for what a process under test shows outside it (files, the
shared block, X windows): conditions polled until they hold."""

import time


def poll(predicate, timeout, interval=0.05):
    """predicate's first true value within timeout seconds, else its last."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def wait_for(what, predicate, timeout=20.0, interval=0.05):
    """As poll, but a condition that never holds fails the test."""
    value = poll(predicate, timeout, interval)
    if not value:
        raise AssertionError("timed out waiting for " + what)
    return value
