# SPDX-License-Identifier: GPL-3.0-or-later
"""Helpers shared by the Python tests and the benchmark (bench/run.py): the
shared block's layout, network namespaces, a desktop to show the tray on,
the tray as a process, and waiting for what those show.

A script adds the folder above this one to its path:

    sys.path.insert(0, os.path.join(<repository>, "tests", "support"))
"""
