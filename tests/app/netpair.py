"""Two network namespaces of the test's own, joined by a veth pair."""

import subprocess


def run(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def in_ns(ns, *cmd):
    return ["ip", "netns", "exec", ns, *cmd]


def setup_network(ns_a, ns_b, if_a, if_b, addr_a, addr_b):
    """ns_a holds if_a with addr_a, ns_b holds if_b with addr_b (a /24)."""
    run("ip", "netns", "add", ns_a)
    run("ip", "netns", "add", ns_b)
    run("ip", "link", "add", if_a, "type", "veth", "peer", "name", if_b)
    run("ip", "link", "set", if_a, "netns", ns_a)
    run("ip", "link", "set", if_b, "netns", ns_b)
    for ns, ifname, addr in ((ns_a, if_a, addr_a), (ns_b, if_b, addr_b)):
        run(*in_ns(ns, "ip", "addr", "add", addr + "/24", "dev", ifname))
        run(*in_ns(ns, "ip", "link", "set", ifname, "up"))
        run(*in_ns(ns, "ip", "link", "set", "lo", "up"))


def teardown_network(ns_a, ns_b):
    run("ip", "netns", "del", ns_a, check=False)
    run("ip", "netns", "del", ns_b, check=False)
