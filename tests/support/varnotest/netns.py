# SPDX-License-Identifier: GPL-3.0-or-later
"""Network namespaces of a test run's own, and veth pairs between them.
Their names carry the run's tag (its process id), since other runs go on at
the same time."""

import subprocess


def run(*cmd, check=True, **kw):
    return subprocess.run([str(c) for c in cmd], check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kw)


def in_ns(ns, *cmd):
    return ["ip", "netns", "exec", ns, *cmd]


class Namespace:
    """A namespace with only loopback, up, for as long as the block runs."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        run("ip", "netns", "add", self.name)
        run(*self.cmd("ip", "link", "set", "lo", "up"))
        return self

    def __exit__(self, *exc):
        run("ip", "netns", "del", self.name, check=False)

    def cmd(self, *args):
        return in_ns(self.name, *args)


def add_veth_pair(ns_a, ns_b, if_a, if_b):
    """Two new namespaces joined by a veth pair, if_a in ns_a and if_b in
    ns_b, both down, loopback up."""
    run("ip", "netns", "add", ns_a)
    run("ip", "netns", "add", ns_b)
    run("ip", "link", "add", if_a, "type", "veth", "peer", "name", if_b)
    run("ip", "link", "set", if_a, "netns", ns_a)
    run("ip", "link", "set", if_b, "netns", ns_b)
    for ns in (ns_a, ns_b):
        run("ip", "-n", ns, "link", "set", "lo", "up")


def setup_network(ns_a, ns_b, if_a, if_b, addr_a, addr_b):
    """ns_a holds if_a with addr_a, ns_b holds if_b with addr_b (a /24)."""
    add_veth_pair(ns_a, ns_b, if_a, if_b)
    for ns, ifname, addr in ((ns_a, if_a, addr_a), (ns_b, if_b, addr_b)):
        run(*in_ns(ns, "ip", "addr", "add", addr + "/24", "dev", ifname))
        run(*in_ns(ns, "ip", "link", "set", ifname, "up"))


def teardown_network(ns_a, ns_b, if_a=None):
    """Deleting the namespaces deletes the pair; one not yet moved into a
    namespace is deleted by its name."""
    run("ip", "netns", "del", ns_a, check=False)
    run("ip", "netns", "del", ns_b, check=False)
    if if_a:
        run("ip", "link", "delete", if_a, check=False)
