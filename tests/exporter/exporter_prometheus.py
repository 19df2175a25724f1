#!/usr/bin/env python3
"""varno-exporter against a block laid out by this script from the block's
published layout, scraped by a real Prometheus server (Debian's) on the
loopback address, and against clients that misbehave.

The exporter runs as nobody, as a user's service would run without any
privilege; this script (root) writes and holds the block for it.

  exporter_prometheus.py BIN_DIR
"""

import fcntl
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from varnotest import block  # noqa: E402
from varnotest.tray import copy_programs  # noqa: E402
from varnotest.waiting import wait_for  # noqa: E402

MAP = "ExporterE2E"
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


def http(method, url, timeout=10.0, data=None):
    """(status, headers, body) of one request."""
    request = urllib.request.Request(url, method=method, data=data)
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


def promtool_check(page):
    run = subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True)
    check(run.returncode == 0, "promtool check metrics refused the page:\n%s%s" % (run.stdout.decode(),
                                                                                   run.stderr.decode()))


class Prometheus:
    def __init__(self, folder, target):
        self.port = free_port()
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: varno\n    static_configs:\n"
                    "      - targets: ['%s']\n" % target)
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
    rules = os.path.join(folder, "varno-rules.yml")
    config = os.path.join(folder, "prometheus-readme.yml")
    with open(rules, "w") as f:
        f.write(blocks[1])
    with open(config, "w") as f:
        f.write("rule_files: [%s]\n" % rules + blocks[0])
    run = subprocess.run(["promtool", "check", "config", config], capture_output=True, text=True)
    check(run.returncode == 0 and "SUCCESS" in run.stdout,
          "promtool check config on the README's:\n%s%s" % (run.stdout, run.stderr))


def main():
    bin_dir = sys.argv[1]
    for tool in ("prometheus", "promtool", "setpriv"):
        check(shutil.which(tool), tool + " is missing: run scripts/install-deps.sh")

    folder = tempfile.mkdtemp(prefix="varno-exporter-e2e-")
    exporter = prometheus = None
    try:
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

        # Command lines it refuses (2), and an address it cannot have (1).
        # Nobody runs a copy: the build may lie where nobody cannot reach.
        copy_programs(bin_dir, os.path.join(folder, "bin"), ["varno-exporter"])
        program = os.path.join(folder, "bin", "varno-exporter")
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            for args, status, says in (
                    (["--listen", "127.0.0.1"], 2, "is not ADDRESS:PORT"),
                    (["--listen", "127.0.0.1:65536"], 2, "is not ADDRESS:PORT"),
                    (["--listen", "[::1:80"], 2, "is not ADDRESS:PORT"),
                    (["--map"], 2, "needs a value"),
                    (["--bogus"], 2, "unknown option"),
                    (["--listen", "127.0.0.1:%d" % taken.getsockname()[1]], 1, "cannot listen"),
                    (["--listen", "192.0.2.1:18073"], 1, "cannot listen")):
                run = subprocess.run([program] + args, capture_output=True, text=True, timeout=30)
                check(run.returncode == status and says in run.stderr,
                      "%s: status %d, %r" % (args, run.returncode, run.stderr))

        err_path = os.path.join(folder, "exporter.err")
        err = open(err_path, "w")
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        exporter = subprocess.Popen(
            ["setpriv", "--reuid=%d" % NOBODY.pw_uid, "--regid=%d" % NOBODY.pw_gid, "--clear-groups",
             program, "--listen", "127.0.0.1:0", "--map", MAP,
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

        # No privilege: nobody, no capabilities, and no way to gain any.
        status = dict(line.split(":", 1) for line in open("/proc/%d/status" % exporter.pid))
        check(status["Uid"].split()[:2] == [str(NOBODY.pw_uid)] * 2, "runs as " + status["Uid"])
        check(int(status["CapEff"], 16) == 0, "capabilities " + status["CapEff"])
        check(status["NoNewPrivs"].strip() == "1", "NoNewPrivs " + status["NoNewPrivs"])

        # The page itself: the exact figures, and promtool accepts it.
        code, headers, page = http("GET", metrics)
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
        prometheus = Prometheus(folder, "127.0.0.1:%d" % port)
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

        # Bad clients. Unknown paths and methods:
        for method, path, want in (("GET", "/", 404), ("GET", "/metrics/x", 404), ("GET", "/favicon.ico", 404),
                                   ("POST", "/metrics", 405), ("PUT", "/metrics", 405),
                                   ("DELETE", "/metrics", 405), ("OPTIONS", "/metrics", 405)):
            code, headers, _ = http(method, "http://127.0.0.1:%d%s" % (port, path), data=b"x" if method in
                                    ("POST", "PUT") else None)
            check(code == want, "%s %s: %d, not %d" % (method, path, code, want))
            if want == 405:
                check(headers["Allow"] == "GET, HEAD", "%s: Allow %r" % (method, headers["Allow"]))
        check(http("HEAD", metrics)[0] == 200, "HEAD /metrics")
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
            code, _, page = http("GET", metrics, timeout=5)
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
        code, _, page = http("GET", metrics)
        fcntl.flock(lock_fd, fcntl.LOCK_UN)
        check(code == 200 and page.endswith(b"varno_up 0\n") and b"{range=" not in page
              and b"varno_block_changes" not in page, "page with the lock held elsewhere:\n" + page.decode())
        promtool_check(page)
        # The block gone (its last holder let go): varno_up 0 in Prometheus.
        os.close(block_fd)
        wait_for("varno_up 0 in Prometheus",
                 lambda: prometheus.query("varno_up") == {frozenset({"__name__": "varno_up"}.items()): "0"},
                 timeout=30)
        wait_for("the absent series to go stale", lambda: prometheus.query("varno_range_bytes_total") == {},
                 timeout=30)
        check(not os.path.exists(block_path), "the left block was not removed")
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
        if exporter and exporter.poll() is None:
            exporter.kill()
            exporter.wait()
        if prometheus:
            prometheus.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
