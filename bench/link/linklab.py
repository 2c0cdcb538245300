"""Emulated network links for benchmarks (Linux, as root).

A Link is two network namespaces, "client" and "server", joined by
bin/link-emulator: one tun device in each, every IP packet passed to the
other side through a bottleneck at the link rate with a drop-tail queue of
one bandwidth-delay product, then delayed by RTT/2. Everything else is the
kernel's own, with Linux's defaults: cubic (set on the link's routes, since
the host may default to another algorithm), initial window 10, and the TCP
metrics cache emptied before every timed command so that no run learns from
the previous one.

Used by bench/link/link-bench; other benchmarks reuse it with their own
workloads:

    import linklab
    linklab.exit_cleanly_on_signals()
    with linklab.Link(bin_dir / "link-emulator", rtt_ms=40, rate_mbit=100,
                      work=work_dir) as link:
        http = link.serve_http(published_dir)          # nginx, server side
        report = linklab.check_emulation(link, http)   # curl: 2 RTT, 1 RTT, rate
        timed = link.time_client(["curl", "-s", "-o", "/dev/null", http.url("x")])
        print(timed.seconds, timed.returncode)

Every process a Link starts runs in its own session, is ended by its process
group when the Link closes, and gets SIGKILL from the kernel if this Python
process dies first; the namespaces are deleted on close, and namespaces left
by a run that was killed outright are deleted by the next one.
"""

import ctypes
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import time
from pathlib import Path

CLIENT = "client"
SERVER = "server"
CLIENT_IP = "10.87.0.1"
SERVER_IP = "10.87.0.2"

_CLONE_NEWNET = 0x40000000
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)
_links_made = 0
_PROXY_VARIABLES = ("http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy")


class LinkError(Exception):
    """The link or one of its servers could not be set up."""


def run(argv, **kwargs):
    """Runs a command in our own namespace; its output, or LinkError."""
    done = subprocess.run([str(a) for a in argv], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, errors="replace", **kwargs)
    if done.returncode != 0:
        raise LinkError(f"{' '.join(map(str, argv))} ended with {done.returncode}: "
                        f"{done.stdout.strip()}")
    return done.stdout


def exit_cleanly_on_signals():
    """SIGINT ends the program through KeyboardInterrupt (even when it was
    started with SIGINT ignored, as a background job of a script is), SIGTERM
    and SIGHUP (unless ignored, as under nohup) through SystemExit, so that
    every `with` and `finally` cleans up."""
    def leave(number, _frame):
        raise SystemExit(128 + number)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, leave)
    if signal.getsignal(signal.SIGHUP) != signal.SIG_IGN:
        signal.signal(signal.SIGHUP, leave)


class signals_held:
    """Clean-up runs to its end: SIGINT, SIGTERM and SIGHUP wait until it is done."""
    _signals = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __enter__(self):
        self._old = signal.pthread_sigmask(signal.SIG_BLOCK, self._signals)

    def __exit__(self, *_):
        signal.pthread_sigmask(signal.SIG_SETMASK, self._old)


def clean_environment(extra=None):
    """Our environment without proxy settings (every URL here is direct),
    plus `extra`."""
    env = {k: v for k, v in os.environ.items() if k.lower() not in _PROXY_VARIABLES}
    env.update(extra or {})
    return env


def remove_stale_namespaces():
    """Deletes the namespaces of earlier runs whose process is gone."""
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        match = re.match(r"(linkbench-(\d+)-\d+-(?:client|server))\b", line)
        if not match:
            continue
        try:
            os.kill(int(match.group(2)), 0)
            continue                       # its run is still going
        except ProcessLookupError:
            pass
        except PermissionError:
            continue
        subprocess.run(["ip", "netns", "del", match.group(1)], capture_output=True)


class Timed:
    """One timed command: wall seconds, CLOCK_MONOTONIC start and end in
    nanoseconds, the wall-clock start (the clock the demo patcher stamps),
    exit status, whether it ran out of time, and where its output went."""

    def __init__(self, start_ns, end_ns, returncode, timed_out, output, wall_start_ns=0):
        self.start_ns = start_ns
        self.wall_start_ns = wall_start_ns
        self.end_ns = end_ns
        self.seconds = (end_ns - start_ns) / 1e9
        self.returncode = returncode
        self.timed_out = timed_out
        self.output = output

    def tail(self, lines=15):
        """The last lines of its output, for a failure message."""
        try:
            text = Path(self.output).read_text(errors="replace")
        except OSError:
            return ""
        return "\n".join(text.splitlines()[-lines:])


class Link:
    """An emulated link between a client and a server namespace."""

    def __init__(self, emulator, rtt_ms, rate_mbit, work, queue_bytes=None, realtime=True):
        global _links_made
        _links_made += 1
        self.emulator = Path(emulator)
        self.rtt_ms = float(rtt_ms)
        self.rate_mbit = float(rate_mbit)
        self.rtt = self.rtt_ms / 1000
        self.rate_bytes = self.rate_mbit * 1e6 / 8           # IP bytes per second
        self.bdp_bytes = int(self.rate_bytes * self.rtt)
        self.queue_bytes = self.bdp_bytes if queue_bytes is None else int(queue_bytes)
        self.realtime = realtime
        self.work = Path(work) / f"link-{_links_made}"
        tag = f"{os.getpid()}-{_links_made}"
        self.namespaces = {CLIENT: f"linkbench-{tag}-client", SERVER: f"linkbench-{tag}-server"}
        short = f"lb{os.getpid() % 10**7}{_links_made % 10}"
        self.tuns = {CLIENT: short + "c", SERVER: short + "s"}
        self.ips = {CLIENT: CLIENT_IP, SERVER: SERVER_IP}
        self.server_ip = SERVER_IP
        self._processes = []
        self._emulator = None
        self._made = []

    def __str__(self):
        return f"{self.rtt_ms:g} ms RTT, {self.rate_mbit:g} Mbit/s"

    # ---- set-up and tear-down

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *_):
        self.close()

    def start(self):
        remove_stale_namespaces()
        self.work.mkdir(parents=True, exist_ok=True)
        for side in (CLIENT, SERVER):
            run(["ip", "netns", "add", self.namespaces[side]])
            self._made.append(self.namespaces[side])
        argv = [self.emulator, "--tun", self.tuns[CLIENT], "--tun", self.tuns[SERVER],
                "--rtt-ms", self.rtt_ms, "--rate-mbit", self.rate_mbit,
                "--queue-bytes", self.queue_bytes]
        if self.realtime:
            argv.append("--realtime")
        with open(self.work / "emulator.log", "wb") as log:
            self._emulator = subprocess.Popen(
                [str(a) for a in argv], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=log, text=True, start_new_session=True, preexec_fn=_dies_with_us)
        ready = self._read_emulator_line(5.0)
        if not ready.startswith("ready"):
            raise LinkError("link-emulator did not start: " +
                            (self.work / "emulator.log").read_text(errors="replace"))
        for side, peer in ((CLIENT, SERVER), (SERVER, CLIENT)):
            ns, tun = self.namespaces[side], self.tuns[side]
            run(["ip", "link", "set", tun, "netns", ns])
            for command in (
                    ["link", "set", "lo", "up"],
                    ["addr", "add", self.ips[side] + "/32", "dev", tun],
                    ["link", "set", tun, "up"],
                    # Linux's default congestion control, whatever the host's
                    # default (a namespace inherits it and may only choose
                    # among the host's "allowed" ones; a route may name any).
                    ["route", "add", self.ips[peer] + "/32", "dev", tun, "src",
                     self.ips[side], "congctl", "cubic"]):
                run(["ip", "-n", ns] + command)
            # No IPv6 chatter on the link.
            self.run_in(side, ["sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
                               "net.ipv6.conf.default.disable_ipv6=1"])
        route = run(["ip", "-n", self.namespaces[CLIENT], "route", "get", SERVER_IP])
        if "congctl cubic" not in route:
            raise LinkError("the link's route does not choose cubic: " + route.strip())

    def close(self):
        """Ends every process of the link and deletes its namespaces."""
        with signals_held():
            for process in reversed(self._processes):
                _end(process)
            self._processes = []
            if self._emulator is not None:
                _end(self._emulator)
                self._emulator.stdout.close()
                self._emulator = None
            for ns in reversed(self._made):
                subprocess.run(["ip", "netns", "del", ns], capture_output=True)
            self._made = []

    # ---- commands in a namespace

    def popen(self, side, argv, output=None, env=None, cwd=None, stdout=None):
        """Starts `argv` in the `side` namespace, in a session of its own;
        output (stdout and stderr) goes to the file `output` (or `stdout`)."""
        ns_path = f"/run/netns/{self.namespaces[side]}"
        if stdout is None:
            stdout = open(output, "wb") if output else subprocess.DEVNULL
        process = subprocess.Popen(
            [str(a) for a in argv], stdin=subprocess.DEVNULL, stdout=stdout,
            stderr=subprocess.STDOUT, env=clean_environment(env), cwd=cwd,
            start_new_session=True, preexec_fn=lambda: _enter(ns_path))
        if output:
            stdout.close()
        self._processes.append(process)
        return process

    def run_in(self, side, argv, timeout=60, env=None, cwd=None):
        """Runs `argv` in the `side` namespace to its end; its output, or LinkError."""
        process = self.popen(side, argv, env=env, cwd=cwd, stdout=subprocess.PIPE)
        try:
            out, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _end(process)
            raise LinkError(f"{argv[0]} did not end within {timeout} s")
        finally:
            self._processes.remove(process)
        text = out.decode(errors="replace")
        if process.returncode != 0:
            raise LinkError(f"{' '.join(map(str, argv))} ended with {process.returncode}: {text}")
        return text

    def flush_tcp_metrics(self):
        """Forgets what TCP learnt about the path (ssthresh, RTT) in both namespaces."""
        for side in (CLIENT, SERVER):
            subprocess.run(["ip", "-n", self.namespaces[side], "tcp_metrics", "flush", "all"],
                           capture_output=True)

    def time_client(self, argv, output, env=None, cwd=None, timeout=None, fresh_path=True,
                    linger=2.0, side=CLIENT):
        """Runs one command in the client namespace (or `side`: SERVER runs it
        next to the servers, over the server namespace's loopback, with no
        emulated link on its path) and times it, wall clock,
        from just before its start to its end. With `fresh_path`, TCP forgets
        the path first. A command still running after `timeout` seconds is
        ended (with its whole session) and reported as timed out. What it
        started in its session (a patcher, say) gets `linger` seconds to end
        on its own before it is killed."""
        if fresh_path:
            self.flush_tcp_metrics()
        start = time.monotonic_ns()
        wall_start = time.time_ns()
        process = self.popen(side, argv, output=output, env=env, cwd=cwd)
        timed_out = False
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            _end(process)
        end = time.monotonic_ns()
        self._processes.remove(process)
        deadline = time.monotonic() + linger
        while _session_alive(process.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        _end_session(process.pid)
        return Timed(start, end, process.returncode, timed_out, output, wall_start)

    # ---- the emulator's counters

    def counters(self):
        """The emulator's counters (see link_emulator.cpp), as a dict of ints.
        The maxima start again from zero after each call."""
        self._emulator.send_signal(signal.SIGUSR1)
        line = self._read_emulator_line(5.0)
        if not line.startswith("stats"):
            raise LinkError("link-emulator gave no counters: " + line)
        return {key: int(value) for key, value in
                (word.split("=") for word in line.split()[1:])}

    def _read_emulator_line(self, timeout):
        ready, _, _ = select.select([self._emulator.stdout], [], [], timeout)
        return self._emulator.stdout.readline().strip() if ready else ""

    # ---- servers in the server namespace

    def serve_http(self, root, port=80):
        """nginx serving `root` from the server namespace."""
        server = HttpServer(self, root, port)
        server.start()
        return server

    def serve_rsync(self, modules, port=873):
        """An rsync daemon serving {module name: directory} read-only from the
        server namespace."""
        server = RsyncDaemon(self, modules, port)
        server.start()
        return server


def _dies_with_us():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def _enter(ns_path):
    """In the child, before exec: into the namespace; killed if we die."""
    _dies_with_us()
    fd = os.open(ns_path, os.O_RDONLY)
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns " + ns_path)
    os.close(fd)


def _session_alive(pid):
    try:
        os.killpg(pid, 0)
        return True
    except (ProcessLookupError, PermissionError):
        return False


def _end_session(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _end(process):
    """Ends a process we started (SIGTERM to its session, then SIGKILL) and reaps it."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            pass
    _end_session(process.pid)
    try:
        process.wait(timeout=3)
    except subprocess.TimeoutExpired:
        pass


class HttpServer:
    """nginx in the server namespace, serving `root`, with an access log that
    names each request's connection. /.linkbench-probe/ serves the emulation
    check's files."""

    def __init__(self, link, root, port):
        self.link = link
        self.root = Path(root).resolve()
        self.port = port
        self.dir = link.work / f"nginx-{port}"
        self.probe = self.dir / "probe"
        self.access_log = self.dir / "access.log"
        self.base_url = f"http://{link.server_ip}:{port}/" if port != 80 \
            else f"http://{link.server_ip}/"

    def url(self, path):
        return self.base_url + path.lstrip("/")

    def start(self):
        if shutil.which("nginx") is None and not Path("/usr/sbin/nginx").exists():
            raise LinkError("nginx is not installed (scripts/setup-deps --link-bench)")
        self.probe.mkdir(parents=True, exist_ok=True)
        (self.dir / "tmp").mkdir(exist_ok=True)
        d = self.dir
        (d / "nginx.conf").write_text(f"""daemon off;
master_process off;
worker_processes 1;
error_log {d}/error.log warn;
pid {d}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  log_format lines '$connection|$connection_requests|$request|$status|$http_range|$body_bytes_sent|$bytes_sent|$msec|$request_time';
  access_log {d}/access.log lines;
  default_type application/octet-stream;
  sendfile on;
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  server {{
    listen {self.link.server_ip}:{self.port};
    root {self.root};
    location /.linkbench-probe/ {{ alias {self.probe}/; }}
  }}
}}
""")
        (self.probe / "ready").write_bytes(b"ok\n")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.process = self.link.popen(SERVER, [nginx, "-p", d, "-c", d / "nginx.conf",
                                                "-e", d / "error.log"],
                                       output=d / "nginx.out")
        for _ in range(250):
            if self.process.poll() is not None:
                break
            try:
                self.link.run_in(SERVER, ["curl", "-s", "-f", "-o", "/dev/null",
                                          self.url(".linkbench-probe/ready")], timeout=5)
                return
            except LinkError:
                time.sleep(0.02)
        raise LinkError("nginx did not start: " +
                        (d / "error.log").read_text(errors="replace")
                        if (d / "error.log").exists() else "nginx did not start")

    def log_mark(self):
        """Where the access log ends now (for requests_since)."""
        return self.access_log.stat().st_size if self.access_log.exists() else 0

    def requests_since(self, mark):
        """The requests logged after `mark`: dicts of connection, request
        (number on its connection), path, status, range, bytes (of the body),
        sent (bytes sent with the answer's headers), end (when the answer
        ended, Unix seconds), seconds (from the request's first byte)."""
        if not self.access_log.exists():
            return []
        with open(self.access_log, "rb") as log:
            log.seek(mark)
            text = log.read().decode(errors="replace")
        requests = []
        for line in text.splitlines():
            fields = line.split("|")
            if len(fields) != 9:
                continue
            request = fields[2].split(" ")
            requests.append({
                "connection": fields[0], "request": int(fields[1]),
                "path": request[1] if len(request) > 1 else "",
                "status": fields[3], "range": fields[4], "bytes": int(fields[5] or 0),
                "sent": int(fields[6] or 0), "end": float(fields[7]),
                "seconds": float(fields[8])})
        return requests


class RsyncDaemon:
    """An rsync daemon in the server namespace."""

    def __init__(self, link, modules, port):
        self.link = link
        self.modules = {name: Path(path).resolve() for name, path in modules.items()}
        self.port = port
        self.dir = link.work / f"rsync-{port}"

    def url(self, module):
        return f"rsync://{self.link.server_ip}:{self.port}/{module}/"

    def start(self):
        if shutil.which("rsync") is None:
            raise LinkError("rsync is not installed (scripts/setup-deps --link-bench)")
        self.dir.mkdir(parents=True, exist_ok=True)
        config = ["use chroot = no", "uid = root", "gid = root", "read only = yes", ""]
        for name, path in self.modules.items():
            config += [f"[{name}]", f"  path = {path}", ""]
        (self.dir / "rsyncd.conf").write_text("\n".join(config))
        self.process = self.link.popen(
            SERVER, ["rsync", "--daemon", "--no-detach", f"--config={self.dir / 'rsyncd.conf'}",
                     f"--address={self.link.server_ip}", f"--port={self.port}",
                     f"--log-file={self.dir / 'rsyncd.log'}"],
            output=self.dir / "rsyncd.out")
        for _ in range(250):
            if self.process.poll() is not None:
                break
            try:
                self.link.run_in(SERVER, ["rsync", f"rsync://{self.link.server_ip}:{self.port}/"],
                                 timeout=5)
                return
            except LinkError:
                time.sleep(0.02)
        raise LinkError("the rsync daemon did not start: " +
                        (self.dir / "rsyncd.out").read_text(errors="replace"))


# ---------------------------------------------------------------------------
# The emulation check.

class Check:
    """One figure of the emulation check against what it should be; `ok` is
    None for a figure shown for information only."""

    def __init__(self, name, value, text, ok):
        self.name, self.value, self.text, self.ok = name, value, text, ok

    def __str__(self):
        verdict = {True: "ok", False: "FAILED", None: "(information)"}[self.ok]
        return f"{self.name:<36} {self.text}  {verdict}"


def check_emulation(link, http, rounds=5, large_seconds=4.0):
    """Verifies the link with curl from the client namespace:
      - a tiny GET on a new connection costs about 2 round trips (connect,
        then request and answer), the same GET again on that connection
        about 1 (one curl, two URLs, -w per transfer; medians of `rounds`;
        on a busy machine a late wake-up of curl or nginx shows here first);
      - a large file (about `large_seconds` at the link rate), fetched twice
        by one curl on one connection: the second time, with the congestion
        window open, its goodput after the first byte must be 0.9 to 1.0 of
        the link rate (TCP/IP headers take ~3.5 % of full-sized packets, so
        ~0.96 is the most one can see). The first time (new connection, slow
        start from 10 segments, then the losses of its overshoot) is shown
        for information: on a long round trip it is well below the rate.
    Returns a list of Check (print them; .ok is False for a failed one)."""
    tiny = http.probe / "tiny.txt"
    tiny.write_bytes(b"x" * 100)
    large = http.probe / "large.bin"
    large_size = int(link.rate_bytes * large_seconds)
    with open(large, "wb") as out:
        out.write(os.urandom(large_size))
    fmt = "%{num_connects} %{size_download} %{time_starttransfer} %{time_total}\\n"

    def twice(name, timeout):
        """Two GETs of probe file `name` by one curl: [(new connection?,
        size, first byte, total)] per transfer."""
        url = http.url(".linkbench-probe/" + name)
        text = link.run_in(CLIENT, ["curl", "-s", "-f", "-w", fmt, "-o", "/dev/null", url,
                                    "-o", "/dev/null", url], timeout=timeout)
        lines = [line.split() for line in text.splitlines() if line.strip()]
        return [(words[0] == "1", float(words[1]), float(words[2]), float(words[3]))
                for words in lines]

    first, again, reused = [], [], True
    link.counters()
    for _ in range(rounds):
        link.flush_tcp_metrics()
        (new1, _, _, total1), (new2, _, _, total2) = twice("tiny.txt", 60)
        first.append(total1)
        again.append(total2)
        reused = reused and new1 and not new2
    late = max(link.counters()[k] for k in ("ab_max_late_us", "ba_max_late_us")) / 1000
    rtt = link.rtt

    def spread(times):
        return (f"{statistics.median(times) * 1e3:7.1f} ms = "
                f"{statistics.median(times) / rtt:.2f} RTT (runs {min(times) * 1e3:.1f} to "
                f"{max(times) * 1e3:.1f} ms)")
    new_rtts = statistics.median(first) / rtt
    again_rtts = statistics.median(again) / rtt
    checks = [
        Check("tiny GET, new connection", new_rtts, spread(first) + ", about 2 RTT",
              1.85 <= new_rtts <= 2.4),
        Check("tiny GET again, same connection", again_rtts,
              spread(again) + ", about 1 RTT"
              + ("" if reused else "; the connection was NOT reused")
              + f"; the forwarder was at worst {late:.1f} ms late meanwhile",
              0.9 <= again_rtts <= 1.4 and reused),
    ]
    link.flush_tcp_metrics()
    link.counters()
    transfers = twice("large.bin", 600)
    counters = link.counters()
    for index, (new, size, first_byte, total) in enumerate(transfers):
        body_rate = size * 8 / (total - first_byte) / 1e6
        ratio = body_rate / link.rate_mbit
        complete = size == large_size
        if index == 0:
            checks.append(Check(
                f"large GET, {size / 1e6:.1f} MB, new connection", ratio,
                f"{body_rate:6.1f} Mbit/s after the first byte = {ratio:.2f} of the rate; "
                f"{size * 8 / total / 1e6:.1f} Mbit/s over its whole {total:.2f} s",
                None if complete else False))
        else:
            checks.append(Check(
                "large GET again, same connection", ratio,
                f"{body_rate:6.1f} Mbit/s after the first byte = {ratio:.2f} of the rate "
                f"(0.90 to 1.00)" + ("" if not new else "; NOT on the same connection"),
                0.9 <= ratio <= 1.0 and complete and not new))
    checks.append(Check(
        "the bottleneck during the large GETs", counters["ba_drops"],
        f"{counters['ba_drops']} drops, queue up to {counters['ba_max_queue']} of "
        f"{link.queue_bytes} bytes; {lateness(counters)}", None))
    large.unlink()
    return checks


def lateness(counters):
    """The emulator's own timing error from a counters() dict: a text."""
    worst = max(counters["ab_max_late_us"], counters["ba_max_late_us"])
    late = counters["ab_late_1ms"] + counters["ba_late_1ms"]
    packets = counters["ab_packets"] + counters["ba_packets"]
    return (f"{late} of {packets} packets forwarded more than 1 ms late "
            f"({100.0 * late / max(packets, 1):.2f} %), worst {worst / 1000:.1f} ms")
