#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""varno-exporter against a block laid out by this script from the block's
published layout, scraped by a real Prometheus server (Debian's) on the
loopback address with the exporter's token, and against clients that
misbehave: another local user (a real one, made with useradd) without the
token, one who floods it with idle and slow connections, and one who holds
its port first.

The exporter runs as nobody, as a user's service would run without any
privilege; this script (root) writes and holds the block for it.

  exporter_prometheus.py BIN_DIR
"""

import fcntl
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from varnotest import block  # noqa: E402
from varnotest.tray import copy_programs  # noqa: E402
from varnotest.waiting import wait_for  # noqa: E402

MAP = "ExporterE2E"
TAG = str(os.getpid())
OTHER = "vxo" + TAG
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
DASHBOARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "grafana",
                         "varno-dashboard.json")
NOBODY = pwd.getpwnam("nobody")

# Range number -> (name bytes, period, last period, total). Totals beyond
# 2^32, and names with quotes, backslashes and a line break; all below 2^53,
# so Prometheus's float64 samples hold them exactly.
RECORDS = {
    1: (b"Web", 1536, 87476, 5000000000),
    3: (b'say "hi" \\ there', 0, 12, 1099511627783),
    4: ("Café\nbar".encode(), 7, 8, 4294967296),
    71: (b"Last", 1, 2, 3),
}


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, timeout=10.0, data=None, token=None):
    """(status, headers, body) of one request, with the bearer token when
    one is given."""
    request = urllib.request.Request(url, method=method, data=data)
    if token is not None:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def raw_exchange(port, request, timeout=20.0):
    """Sends request bytes on a fresh connection; returns what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return reply
            reply += chunk


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def promtool_check(page):
    run = subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True)
    check(run.returncode == 0, "promtool check metrics refused the page:\n%s%s" % (run.stdout.decode(),
                                                                                   run.stderr.decode()))


class Prometheus:
    def __init__(self, folder, target, credentials_file):
        self.port = free_port()
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: varno\n"
                    "    authorization:\n      credentials_file: %s\n"
                    "    static_configs:\n      - targets: ['%s']\n" % (credentials_file, target))
        self.log = open(os.path.join(folder, "prometheus.log"), "w")
        self.process = subprocess.Popen(
            ["prometheus", "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(folder, "tsdb"),
             "--web.listen-address=127.0.0.1:%d" % self.port],
            stdout=self.log, stderr=subprocess.STDOUT)
        wait_for("Prometheus to be ready", self.ready, timeout=60)

    def ready(self):
        check(self.process.poll() is None, "prometheus ended: see its log")
        try:
            return http("GET", "http://127.0.0.1:%d/-/ready" % self.port, timeout=2)[0] == 200
        except OSError:
            return False

    def value(self, expr):
        """The single value of an instant query, as a float (None when empty)."""
        values = list(self.query(expr).values())
        check(len(values) <= 1, "%s: %s" % (expr, values))
        return float(values[0]) if values else None

    def query(self, expr):
        """The instant vector of expr as {frozenset(labels): value text}."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (self.port, urllib.parse.urlencode({"query": expr}))
        status, _, body = http("GET", url)
        check(status == 200, "query %s: status %d %s" % (expr, status, body))
        answer = json.loads(body)
        check(answer["status"] == "success", "query %s: %s" % (expr, answer))
        result = {}
        for series in answer["data"]["result"]:
            labels = {k: v for k, v in series["metric"].items() if k not in ("instance", "job")}
            result[frozenset(labels.items())] = series["value"][1]
        return result

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.log.close()


def expected_series(field):
    return {frozenset({"__name__": name_of(field), "range": str(n), "name": r[0].decode()}.items()): str(r[field])
            for n, r in RECORDS.items()}


def name_of(field):
    return {1: "varno_range_period_bytes", 2: "varno_range_last_period_bytes", 3: "varno_range_bytes_total"}[field]


def readme_configuration_is_valid(folder):
    """The scrape configuration and the alert of the README, as a user
    copies them, pass promtool's checks."""
    with open(README) as f:
        text = f.read()
    section = text[text.index("## Prometheus and Grafana"):text.index("## Throughput")]
    blocks = [b.split("```", 1)[0] for b in section.split("```yaml\n")[1:]]
    check(len(blocks) == 2, "the README's Prometheus section has %d YAML blocks, not 2" % len(blocks))
    # The token files it names, here in the test's folder.
    names = re.findall(r"credentials_file: (\S+)", blocks[0])
    check(names, "the README's scrape configuration reads no token")
    for i, name in enumerate(names):
        token = os.path.join(folder, "readme-%d.token" % i)
        with open(token, "w") as f:
            f.write("0123456789abcdef0123456789abcdef\n")
        blocks[0] = blocks[0].replace(name, token, 1)
    rules = os.path.join(folder, "varno-rules.yml")
    config = os.path.join(folder, "prometheus-readme.yml")
    with open(rules, "w") as f:
        f.write(blocks[1])
    with open(config, "w") as f:
        f.write("rule_files: [%s]\n" % rules + blocks[0])
    run = subprocess.run(["promtool", "check", "config", config], capture_output=True, text=True)
    check(run.returncode == 0 and "SUCCESS" in run.stdout,
          "promtool check config on the README's:\n%s%s" % (run.stdout, run.stderr))


class OtherUser:
    """A real local user of the machine, made for the test and removed
    after, who is not the one running the exporter."""

    def __init__(self):
        subprocess.run(["userdel", OTHER], capture_output=True)  # left by a run that was killed
        subprocess.run(["useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", OTHER],
                       check=True, capture_output=True)
        entry = pwd.getpwnam(OTHER)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def python(self, code, *args):
        """A command line that runs Python code as this user."""
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--clear-groups",
                sys.executable, "-c", code, *[str(a) for a in args]]

    def remove(self):
        subprocess.run(["userdel", OTHER], capture_output=True)


# Run as the other user: a request without the token, then one with the
# token file's contents, if the file can be read at all.
PEEK = r"""
import sys, urllib.request, urllib.error
url, token_file = sys.argv[1], sys.argv[2]
try:
    with urllib.request.urlopen(url, timeout=10) as r:
        print(r.status, r.read().decode())
except urllib.error.HTTPError as e:
    print(e.code, e.read().decode())
try:
    open(token_file).read()
    print("token read")
except PermissionError:
    print("token unreadable")
"""

# Run as the other user: IDLE connections that never send a byte and SLOW
# ones that send a header line every 4 s, each opened again as soon as the
# exporter closes it, until killed.
FLOOD = r"""
import select, socket, sys, time
port, idle, slow = (int(a) for a in sys.argv[1:4])
def connect(is_slow):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setblocking(False)
    if is_slow:
        s.send(b"GET /metrics HTTP/1.1\r\n")
    return s
open_ = {connect(i >= idle): i >= idle for i in range(idle + slow)}
print("ready", flush=True)
next_line = time.monotonic() + 4
while True:
    for s in select.select(list(open_), [], [], 0.2)[0]:
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        if not data:
            is_slow = open_.pop(s)
            s.close()
            try:
                open_[connect(is_slow)] = is_slow
            except OSError:
                pass
    if time.monotonic() >= next_line:
        next_line += 4
        for s, is_slow in open_.items():
            if is_slow:
                try:
                    s.send(b"X-Slow: %d\r\n" % int(time.monotonic()))
                except OSError:
                    pass
"""

# Run as the other user: holds a port first, as a user who wants to serve
# made-up figures would, and prints it.
HOLD_PORT = r"""
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(600)
"""


def main():
    bin_dir = sys.argv[1]
    for tool in ("prometheus", "promtool", "setpriv"):
        check(shutil.which(tool), tool + " is missing: run scripts/install-deps.sh")

    folder = tempfile.mkdtemp(prefix="varno-exporter-e2e-")
    exporter = prometheus = other = holder = flood = None
    try:
        other = OtherUser()
        runtime = os.path.join(folder, "run")
        os.mkdir(runtime, 0o700)
        os.chown(runtime, NOBODY.pw_uid, NOBODY.pw_gid)
        block_path = os.path.join(runtime, MAP)
        lock_path = os.path.join(runtime, "LOCK" + MAP)
        for path in (block_path, lock_path):
            fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
            os.fchown(fd, NOBODY.pw_uid, NOBODY.pw_gid)
            os.close(fd)
        # Hold the block as the tray does: a shared flock for as long as it
        # is open. Then write it under the lock.
        block_fd = os.open(block_path, os.O_RDWR)
        fcntl.flock(block_fd, fcntl.LOCK_SH)
        lock_fd = os.open(lock_path, os.O_RDWR)
        fcntl.flock(lock_fd, fcntl.LOCK_EX)
        os.pwrite(block_fd, block.pack(9, RECORDS), 0)
        fcntl.flock(lock_fd, fcntl.LOCK_UN)

        ranges = os.path.join(folder, "ranges.ini")
        with open(ranges, "w") as f:
            f.write("[Range 1]\nDisplay Name=Web\nMonthly Quota=50 GiB\nQuota Start Day=15\n")
        os.chmod(folder, 0o755)

        readme_configuration_is_valid(folder)

        # Command lines it refuses (2), an address it cannot have (1): one
        # that is not this machine's, and a port that another user holds
        # first; token files it cannot use (3).
        # Nobody runs a copy: the build may lie where nobody cannot reach.
        copy_programs(bin_dir, os.path.join(folder, "bin"), ["varno-exporter"])
        program = os.path.join(folder, "bin", "varno-exporter")
        holder = subprocess.Popen(other.python(HOLD_PORT), stdout=subprocess.PIPE, text=True)
        taken = int(holder.stdout.readline())
        cli_token = os.path.join(folder, "cli.token")
        open_token = os.path.join(folder, "open.token")
        with open(open_token, "w") as f:
            f.write("0123456789abcdef0123456789abcdef\n")
        os.chmod(open_token, 0o644)
        short_token = os.path.join(folder, "short.token")
        with open(short_token, "w") as f:
            f.write("secret\n")
        os.chmod(short_token, 0o600)
        for args, status, says in (
                (["--listen", "127.0.0.1"], 2, "is not ADDRESS:PORT"),
                (["--listen", "127.0.0.1:65536"], 2, "is not ADDRESS:PORT"),
                (["--listen", "[::1:80"], 2, "is not ADDRESS:PORT"),
                (["--map"], 2, "needs a value"),
                (["--bogus"], 2, "unknown option"),
                (["--listen", "127.0.0.1:%d" % taken, "--token-file", cli_token], 1,
                 "cannot listen on 127.0.0.1 port %d: Address already in use" % taken),
                (["--listen", "192.0.2.1:18073", "--token-file", cli_token], 1, "cannot listen"),
                (["--token-file", open_token], 3, "may be read or changed by other users (mode 0644); run: chmod 600"),
                (["--token-file", short_token], 3, "holds no token"),
                (["--token-file", folder], 3, "not a regular file")):
            run = subprocess.run([program] + args, capture_output=True, text=True, timeout=30)
            check(run.returncode == status and says in run.stderr,
                  "%s: status %d, %r" % (args, run.returncode, run.stderr))
        holder.kill()
        holder.wait()
        holder = None

        # The token: made at the first start, the user's own, mode 0600.
        token_dir = os.path.join(folder, "config")
        os.mkdir(token_dir, 0o700)
        os.chown(token_dir, NOBODY.pw_uid, NOBODY.pw_gid)
        token_path = os.path.join(token_dir, "varno-exporter.token")

        err_path = os.path.join(folder, "exporter.err")
        err = open(err_path, "w")
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        exporter = subprocess.Popen(
            ["setpriv", "--reuid=%d" % NOBODY.pw_uid, "--regid=%d" % NOBODY.pw_gid, "--clear-groups",
             program, "--listen", "127.0.0.1:0", "--map", MAP, "--token-file", token_path,
             "--ranges", ranges, "--history", os.path.join(folder, "none.db")],
            stdout=subprocess.DEVNULL, stderr=err, env=env)

        def serving_port():
            check(exporter.poll() is None, "varno-exporter ended: " + open(err_path).read())
            for line in open(err_path):
                if "serving http://127.0.0.1:" in line:
                    return int(line.split("127.0.0.1:")[1].split("/")[0])
            return None
        port = wait_for("varno-exporter to listen", serving_port)
        metrics = "http://127.0.0.1:%d/metrics" % port
        token_stat = os.stat(token_path)
        check(token_stat.st_uid == NOBODY.pw_uid and token_stat.st_mode & 0o777 == 0o600,
              "token file owner %d, mode %o" % (token_stat.st_uid, token_stat.st_mode))
        with open(token_path) as f:
            token_text = f.read()
        check(re.fullmatch(r"[0-9a-f]{64}\n", token_text), "token file holds %r" % token_text)
        token = token_text.strip()
        # What Prometheus reads: a copy of its own, as the README says.
        prometheus_token = os.path.join(folder, "prometheus.token")
        shutil.copy(token_path, prometheus_token)
        os.chmod(prometheus_token, 0o600)

        # No privilege: nobody, no capabilities, and no way to gain any.
        status = dict(line.split(":", 1) for line in open("/proc/%d/status" % exporter.pid))
        check(status["Uid"].split()[:2] == [str(NOBODY.pw_uid)] * 2, "runs as " + status["Uid"])
        check(int(status["CapEff"], 16) == 0, "capabilities " + status["CapEff"])
        check(status["NoNewPrivs"].strip() == "1", "NoNewPrivs " + status["NoNewPrivs"])

        # The page itself: the exact figures, and promtool accepts it.
        code, headers, page = http("GET", metrics, token=token)
        check(code == 200, "GET /metrics: %d" % code)
        check(headers["Content-Type"].startswith("text/plain; version=0.0.4"), headers["Content-Type"])
        promtool_check(page)
        text = page.decode()
        for number, (name, period, last, total) in RECORDS.items():
            escaped = name.decode().replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
            labels = '{range="%d",name="%s"}' % (number, escaped)
            for metric, value in (("varno_range_bytes_total", total), ("varno_range_period_bytes", period),
                                  ("varno_range_last_period_bytes", last)):
                line = "%s%s %d\n" % (metric, labels, value)
                check(line in text, "missing %r in\n%s" % (line, text))
        for line in ("varno_up 1\n", "varno_block_changes 9\n",
                     'varno_range_quota_bytes{range="1",name="Web"} 53687091200\n'):
            check(line in text, "missing %r in\n%s" % (line, text))
        check("varno_range_quota_used_bytes" not in text, "use shown without a history:\n" + text)
        check(text.count("{range=") == 3 * len(RECORDS) + 1, "series of unnamed records:\n" + text)

        # A real Prometheus scrapes it: its API returns the block's figures.
        prometheus = Prometheus(folder, "127.0.0.1:%d" % port, prometheus_token)
        for field in (1, 2, 3):
            expected = expected_series(field)
            wait_for(name_of(field) + " in Prometheus",
                     lambda: prometheus.query(name_of(field)) == expected, timeout=60)
        check(prometheus.query("varno_up") == {frozenset({"__name__": "varno_up"}.items()): "1"}, "varno_up")
        check(prometheus.query('up{job="varno"}') == {frozenset({"__name__": "up"}.items()): "1"}, "up")
        # A change in the block reaches Prometheus at the next scrapes.
        RECORDS[1] = (b"Web", 0, 0, 5000001000)
        fcntl.flock(lock_fd, fcntl.LOCK_EX)
        os.pwrite(block_fd, block.pack(10, RECORDS), 0)
        fcntl.flock(lock_fd, fcntl.LOCK_UN)
        wait_for("the new total in Prometheus",
                 lambda: prometheus.query('varno_range_bytes_total{range="1"}') ==
                 {frozenset({"__name__": "varno_range_bytes_total", "range": "1", "name": "Web"}.items()):
                  "5000001000"}, timeout=30)

        # The Grafana dashboard's queries, for all machines, over these data:
        # a rate and a total per range, and whether the counters are read.
        with open(DASHBOARD) as f:
            panels = {p["title"]: [t["expr"].replace("$instance", ".+") for t in p["targets"]]
                      for p in json.load(f)["panels"]}
        ranges = {frozenset({"range": str(n), "name": r[0].decode()}.items()) for n, r in RECORDS.items()}
        (rates,) = panels["Rate per range"]
        check({k - {("__name__", "varno_range_bytes_total")} for k in prometheus.query(rates)} == ranges,
              "dashboard rates: %s" % prometheus.query(rates))
        (totals,) = panels["Totals since the last clear"]
        check({k - {("__name__", "varno_range_bytes_total")}: v for k, v in prometheus.query(totals).items()} ==
              {frozenset({"range": str(n), "name": r[0].decode()}.items()): str(r[3]) for n, r in RECORDS.items()},
              "dashboard totals: %s" % prometheus.query(totals))
        (used,) = panels["Monthly quota used"]
        check(prometheus.query(used) == {}, "quota use without a history: %s" % prometheus.query(used))
        (readable,) = panels["Counters readable"]
        check(list(prometheus.query(readable).values()) == ["1"], "dashboard varno_up")

        # Scrapes without the token are refused, from root as from another
        # local user, who cannot read the token file either.
        for sent, scheme in ((None, ""), ("f" * 64, "Bearer "), (token[:-1], "Bearer "), (token, "Basic "),
                             (token + " x", "Bearer ")):
            request = urllib.request.Request(metrics)
            if sent is not None:
                request.add_header("Authorization", scheme + sent)
            try:
                urllib.request.urlopen(request, timeout=10)
                check(False, "a scrape with %r%r was answered" % (scheme, sent))
            except urllib.error.HTTPError as e:
                body = e.read()
                check(e.code == 401 and e.headers["WWW-Authenticate"] == 'Bearer realm="varno-exporter"'
                      and b"varno_" not in body and token.encode() not in body,
                      "refused scrape: %d %r %r" % (e.code, dict(e.headers), body))
        request = urllib.request.Request(metrics, headers={"Authorization": "bearer  " + token})
        with urllib.request.urlopen(request, timeout=10) as r:
            check(r.status == 200, "the scheme's letter case matters")
        peek = subprocess.run(other.python(PEEK, metrics, token_path), capture_output=True, text=True, timeout=60)
        check(peek.returncode == 0, "as %s: %s" % (OTHER, peek.stderr))
        check(peek.stdout.startswith("401 Unauthorized: send the token of " + token_path)
              and "varno_range" not in peek.stdout and peek.stdout.endswith("token unreadable\n"),
              "another user got: %r" % peek.stdout)
        check("refused" in open(err_path).read(), "refused scrapes are not told: " + open(err_path).read())

        # Another user's flood of 500 idle connections and 16 slow ones (a
        # header line every 4 s), each opened again as soon as it is closed:
        # authenticated scrapes are answered within a second all the same,
        # Prometheus's too, and the exporter holds few of them open.
        flood = subprocess.Popen(other.python(FLOOD, port, 500, 16), stdout=subprocess.PIPE, text=True)
        check(flood.stdout.readline() == "ready\n", "the flood did not start")
        flood_began = time.monotonic()
        times = []
        for _ in range(10):
            started = time.monotonic()
            code, _, page = http("GET", metrics, timeout=10, token=token)
            times.append(time.monotonic() - started)
            check(code == 200 and b"varno_up 1\n" in page, "scrape during the flood: %d" % code)
            time.sleep(0.5)
        check(max(times) < 1.0, "scrapes during the flood took %s s" % ", ".join("%.3f" % t for t in times))
        open_fds = len(os.listdir("/proc/%d/fd" % exporter.pid))
        check(open_fds < 200, "the exporter holds %d descriptors under the flood" % open_fds)
        time.sleep(max(0.0, 6 - (time.monotonic() - flood_began)))
        check(prometheus.value('min_over_time(up{job="varno"}[5s])') == 1.0, "Prometheus missed scrapes")
        slowest = prometheus.value('max_over_time(scrape_duration_seconds{job="varno"}[5s])')
        check(slowest is not None and slowest < 1.0, "Prometheus's scrapes took up to %s s" % slowest)
        check(flood.poll() is None, "the flood ended by itself")
        flood.kill()
        flood.wait()
        flood = None
        print("scrapes during the flood: %s s, %d descriptors open, Prometheus's slowest %.3f s"
              % (", ".join("%.4f" % t for t in times), open_fds, slowest))

        # A port below 1024, which only root may take, bound by root and
        # handed over as systemd's socket activation does: the exporter
        # serves it as nobody, with its token.
        low_port = next(p for p in range(900, 1024) if port_is_free(p))
        activated_err = os.path.join(folder, "activated.err")
        activated = subprocess.Popen(
            ["systemd-socket-activate", "--listen=127.0.0.1:%d" % low_port, "--setenv=XDG_RUNTIME_DIR=" + runtime,
             "setpriv", "--reuid=%d" % NOBODY.pw_uid, "--regid=%d" % NOBODY.pw_gid, "--clear-groups",
             program, "--map", MAP, "--token-file", token_path],
            stdout=subprocess.DEVNULL, stderr=open(activated_err, "w"))
        try:
            low_metrics = "http://127.0.0.1:%d/metrics" % low_port
            def answered():
                try:
                    return http("GET", low_metrics, token=token)
                except OSError:
                    return None  # not bound yet
            code, _, page = wait_for("the activated exporter", answered)
            check(code == 200 and b"varno_block_changes 10\n" in page, "activated exporter: %d %r" % (code, page))
            check(http("GET", low_metrics)[0] == 401, "the activated exporter served a scrape without the token")
            status = dict(line.split(":", 1) for line in open("/proc/%d/status" % activated.pid))
            check(status["Uid"].split()[0] == str(NOBODY.pw_uid) and int(status["CapEff"], 16) == 0,
                  "activated exporter runs as %s with %s" % (status["Uid"], status["CapEff"]))
            check("on the socket systemd passed (port %d)" % low_port in open(activated_err).read(),
                  "activated exporter's log: " + open(activated_err).read())
        finally:
            activated.terminate()
            activated.wait(timeout=30)

        # Bad clients. Unknown paths and methods:
        for method, path, want in (("GET", "/", 404), ("GET", "/metrics/x", 404), ("GET", "/favicon.ico", 404),
                                   ("POST", "/metrics", 405), ("PUT", "/metrics", 405),
                                   ("DELETE", "/metrics", 405), ("OPTIONS", "/metrics", 405)):
            code, headers, _ = http(method, "http://127.0.0.1:%d%s" % (port, path), data=b"x" if method in
                                    ("POST", "PUT") else None)
            check(code == want, "%s %s: %d, not %d" % (method, path, code, want))
            if want == 405:
                check(headers["Allow"] == "GET, HEAD", "%s: Allow %r" % (method, headers["Allow"]))
        check(http("HEAD", metrics, token=token)[0] == 200, "HEAD /metrics")
        reply = raw_exchange(port, b"BREW /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        check(reply.startswith(b"HTTP/1.1 400"), "a method HTTP does not define: %r" % reply[:80])
        # Oversized requests: a long target, a long header line, headers
        # without end, a large body.
        reply = raw_exchange(port, b"GET /metrics?" + b"a" * 20000 + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        check(reply.startswith(b"HTTP/1.1 414"), "long target: %r" % reply[:80])
        reply = raw_exchange(port, b"GET /metrics HTTP/1.1\r\nX-Long: " + b"b" * 20000 + b"\r\n\r\n")
        check(reply.startswith(b"HTTP/1.1 400"), "long header line: %r" % reply[:80])
        sent = 0
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
            try:
                while sent < 64 << 20:
                    s.sendall(b"X-Filler-%d: %s\r\n" % (sent, b"v" * 1000))
                    sent += 1
            except (BrokenPipeError, ConnectionResetError):
                pass
        check(sent < 64 << 20, "64 MiB of header lines were taken in")
        reply = raw_exchange(port, b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"
                             + b"z" * 65536)
        check(reply.startswith(b"HTTP/1.1 405"), "large body: %r" % reply[:80])

        # Clients that never finish their request, or never send one: the
        # next scrapes are answered while they wait, and they are cut off.
        stalled = [socket.create_connection(("127.0.0.1", port)) for _ in range(3)]
        for s in stalled[:2]:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
        for _ in range(3):
            code, _, page = http("GET", metrics, timeout=5, token=token)
            check(code == 200 and b"varno_up 1\n" in page, "scrape beside stalled clients: %d" % code)
        for s in stalled:
            s.settimeout(30)
            try:
                rest = s.recv(1024)
            except ConnectionResetError:
                rest = b""
            check(rest == b"" or rest.startswith(b"HTTP/1.1 4"), "stalled client got %r" % rest[:80])
            s.close()
        check(exporter.poll() is None, "varno-exporter ended among bad clients")
        wait_for("Prometheus to scrape after the bad clients",
                 lambda: prometheus.query('up{job="varno"}') == {frozenset({"__name__": "up"}.items()): "1"})

        # The lock held elsewhere: varno_up 0 and nothing else.
        fcntl.flock(lock_fd, fcntl.LOCK_EX)
        code, _, page = http("GET", metrics, token=token)
        fcntl.flock(lock_fd, fcntl.LOCK_UN)
        check(code == 200 and page.endswith(b"varno_up 0\n") and b"{range=" not in page
              and b"varno_block_changes" not in page, "page with the lock held elsewhere:\n" + page.decode())
        promtool_check(page)
        # The block let go by its last holder: no block, varno_up 0 in Prometheus;
        # the file stays where it is, as readers leave every file alone.
        os.close(block_fd)
        wait_for("varno_up 0 in Prometheus",
                 lambda: prometheus.query("varno_up") == {frozenset({"__name__": "varno_up"}.items()): "0"},
                 timeout=30)
        wait_for("the absent series to go stale", lambda: prometheus.query("varno_range_bytes_total") == {},
                 timeout=30)
        check(os.path.exists(block_path), "the exporter removed the left file: a reader never removes one")
        log = open(err_path).read()
        check("there is no counters block" in log and "cannot take the lock" in log, "exporter's log:\n" + log)

        exporter.send_signal(signal.SIGTERM)
        check(exporter.wait(timeout=30) == 0, "varno-exporter's exit status on SIGTERM")
        exporter = None
        print("varno-exporter: page, Prometheus scrape and bad clients OK")
        return 0
    except BaseException:
        for log in ("exporter.err", "prometheus.log"):
            path = os.path.join(folder, log)
            if os.path.exists(path):
                print("--- %s (last lines)\n%s" % (log, "".join(open(path).readlines()[-30:])), file=sys.stderr)
        raise
    finally:
        for process in (holder, flood):
            if process and process.poll() is None:
                process.kill()
                process.wait()
        if exporter and exporter.poll() is None:
            exporter.kill()
            exporter.wait()
        if other:
            other.remove()
        if prometheus:
            prometheus.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
