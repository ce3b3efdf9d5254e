#!/usr/bin/python3
"""fleet: what a fleet of boxes costs the broker and the back end, and how it
comes back when the broker restarts or the back end goes away.

Runs N daemons, each an enrolled box in a working directory of its own, on
this machine against one private broker (scripts/broker.sh) and the
simulated back end (tools/kavlo-sim), with the default intervals, and
supervises them as the unit does: a daemon that ends is started again
RESTART_DELAY later, whatever its status. scripts/fleet.sh starts the broker
and the simulator and calls this; see docs/fleet.md.

Phases, one after the other:
  start    all N daemons started; time until every box queue has a consumer
  steady   after a settling time, a window of STEADY seconds: per box, the
           broker's connections, channels, queues, consumers, memory and CPU
           over a base taken before the boxes started; the back end's
           requests per second by call; each daemon's Rss, Pss and CPU
  broker   the broker stopped, down for 10 s, started again; then the same
           for 60 s: time until every box queue is served again, the dials
           per second at the peak, the failed dials, the daemons that ended
  backend  the back end's health answers 503 for 60 s: every daemon must end
           with status 42 and is started again after RESTART_DELAY; time
           until every box queue is served again and the back end's peak
           requests per second once it is back

Dials are counted on the loopback interface (a packet socket that sees only
TCP SYNs to the broker's port and the broker's SYN-ACKs): every dial
attempt, the refused ones included, which the broker's log cannot show
(it logs only the connections it accepted: "accepting AMQP connection",
counted as a cross-check). The boxes reach the broker on a listener of
their own, BOX_HOST (fleet.sh adds it), so that the dials counted are
theirs alone: broker.sh's readiness probes and this program's own
connection use the broker's first listener on 127.0.0.1.

A box fails when its daemon ended unexpectedly (any end outside the back
end's absence, or an end there with another status than 42), did not end
while the back end was away, or was not served again after a restart in
time. The last line is "N passed, M failed"; the exit status is 1 when a
box failed, 2 when the run itself could not go on.

Needs root (the packet socket; the broker runs as root too) and Debian's
python3 with python3-pika.
"""

import argparse
import collections
import ctypes
import json
import os
import re
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import urllib.request

import pika
import pika.exceptions

# The unit's RestartSec (packaging/kavlo.service): a daemon that ends is
# started again this long after.
UNIT_RESTART_DELAY_S = 30
# How long rabbitmqctl may take for one listing: it starts an Erlang VM of
# its own, 2-10 s on a loaded 2-core machine.
CTL_TIMEOUT_S = 120
# A broker start (scripts/broker.sh waits up to 120 s itself) or stop.
BROKER_COMMAND_TIMEOUT_S = 180
# One call to the simulator.
SIM_TIMEOUT_S = 10
# After each pass of the served-queue check: its resolution.
SERVED_POLL_S = 0.5
# A daemon's own orderly end waits up to 15 s for its requests
# (KAVLO_STOP_WAIT_MS); this leaves room for the process to go.
DAEMON_STOP_TIMEOUT_S = 25
# How long, after a broker start or the back end's return, every box queue
# may take to be served again before the boxes not served count as failed:
# far beyond the longest retry wait (1.5 x 5 s; a channel re-open may add
# one more) and the unit's restart delay, so only a box that does not come
# back fails.
RECOVERY_BOUND_S = 180
# The first start: each daemon connects within its first pass.
START_BOUND_BASE_S = 90
START_BOUND_PER_BOX_S = 0.5
# Between the start and the steady window: the first passes, the first
# heartbeats and the broker's own statistics settle.
SETTLE_S = 20
# The broker's idle CPU is measured over this long before the boxes start.
BASE_CPU_WINDOW_S = 15



def log(text):
    print(time.strftime("%H:%M:%S ") + text, flush=True)


class RunError(Exception):
    """The run cannot go on: a part would not start or answer."""


# ---------------------------------------------------------------------------
# Dials seen on the loopback interface.

# Classic BPF on a loopback packet socket (a 14-byte Ethernet header before
# IPv4): pass TCP segments with SYN and not ACK to PORT (a dial) and with SYN
# and ACK from PORT (the broker took it); drop everything else in the kernel,
# so the build traffic beside the run costs nothing here.
def syn_filter(port):
    return [
        (0x28, 0, 14, 12),      # 0  ldh [12]            EtherType
        (0x15, 0, 14, 0x0800),  # 1  jeq IPv4 ? 2 : drop
        (0x30, 0, 0, 23),       # 2  ldb [23]            IP protocol
        (0x15, 0, 12, 6),       # 3  jeq TCP ? 4 : drop
        (0x28, 0, 0, 20),       # 4  ldh [20]            fragment offset
        (0x45, 10, 0, 0x1FFF),  # 5  jset ? drop : 6
        (0xB1, 0, 0, 14),       # 6  ldxb 4*([14]&0xf)   IP header length
        (0x50, 0, 0, 27),       # 7  ldb [x+27]          TCP flags
        (0x54, 0, 0, 0x12),     # 8  and SYN|ACK
        (0x15, 0, 2, 0x02),     # 9  jeq SYN ? 10 : 12
        (0x48, 0, 0, 16),       # 10 ldh [x+16]          destination port
        (0x15, 3, 4, port),     # 11 jeq PORT ? accept : drop
        (0x15, 0, 3, 0x12),     # 12 jeq SYN|ACK ? 13 : drop
        (0x48, 0, 0, 14),       # 13 ldh [x+14]          source port
        (0x15, 0, 1, port),     # 14 jeq PORT ? accept : drop
        (0x06, 0, 0, 128),      # 15 accept: the headers are enough
        (0x06, 0, 0, 0),        # 16 drop
    ]


# The address of the broker listener the boxes dial (fleet.sh adds it).
BOX_HOST = "127.0.0.2"
BOX_HOST_BYTES = socket.inet_aton(BOX_HOST)

SO_ATTACH_FILTER = 26
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
TCP_SYN, TCP_ACK = 0x02, 0x10


class DialCounter:
    """Timestamps (monotonic) of every dial to the broker's port and of
    every dial the broker answered, for the life of the run."""

    def __init__(self, port):
        self.port = port
        self.lock = threading.Lock()
        self.dials = []
        self.answered = []
        self.filtered = True
        try:
            self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
            self.sock.bind(("lo", 0))
        except OSError as e:
            raise RunError(f"cannot open a packet socket on lo to count dials (needs root): {e}")
        program = syn_filter(port)
        buf = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in program))
        fprog = struct.pack("HL", len(program), ctypes.addressof(buf))
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, fprog)
        except OSError:
            self.filtered = False  # every loopback packet comes up; checked below
        self._filter_buf = buf
        self.sock.settimeout(0.5)
        self.stopping = False
        self.thread = threading.Thread(target=self._run, name="dials", daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                data, addr = self.sock.recvfrom(256)
            except socket.timeout:
                continue
            except OSError:
                return
            now = time.monotonic()
            if addr[2] == PACKET_OUTGOING or len(data) < 34 or data[12:14] != b"\x08\x00":
                continue
            if data[23] != 6:
                continue
            ihl = (data[14] & 0x0F) * 4
            tcp = data[14 + ihl:14 + ihl + 14]
            if len(tcp) < 14:
                continue
            sport, dport = struct.unpack("!HH", tcp[:4])
            flags = tcp[13] & (TCP_SYN | TCP_ACK)
            source, destination = data[26:30], data[30:34]
            with self.lock:
                if flags == TCP_SYN and dport == self.port and destination == BOX_HOST_BYTES:
                    self.dials.append(now)
                elif (flags == TCP_SYN | TCP_ACK and sport == self.port and
                      source == BOX_HOST_BYTES):
                    self.answered.append(now)

    def between(self, start, end):
        with self.lock:
            return ([t for t in self.dials if start <= t < end],
                    [t for t in self.answered if start <= t < end])

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=2)
        self.sock.close()


def per_second(times, start, end):
    """Counts of events in consecutive one-second bins from `start`."""
    counts = [0] * max(1, int(end - start) + 1)
    for t in times:
        if start <= t < end:
            counts[int(t - start)] += 1
    return counts


def peak_per_second(times, start, end):
    """The most events in one second-long bin from `start`, and that bin's
    start relative to `start`."""
    if not times:
        return 0, None
    bins = collections.Counter(int(t - start) for t in times if start <= t < end)
    second, count = max(bins.items(), key=lambda kv: (kv[1], -kv[0]))
    return count, second


# ---------------------------------------------------------------------------
# The broker.

class Broker:
    def __init__(self, script, directory):
        self.script = script
        self.dir = directory
        env = self._env()
        self.port = int(env["KAVLO_TEST_AMQP_PORT"])
        # The boxes' listener, and the first one for this program's checks.
        self.box_url = f"amqp://guest:guest@{BOX_HOST}:{self.port}/%2f"
        self.check_url = f"amqp://guest:guest@127.0.0.1:{self.port}/%2f"

    def _env(self):
        env = {}
        with open(os.path.join(self.dir, "broker.env")) as f:
            for line in f:
                m = re.match(r"export (\w+)=(.*)", line.strip())
                if m:
                    env[m.group(1)] = m.group(2).strip("'")
        return env

    def run(self, *args, timeout=BROKER_COMMAND_TIMEOUT_S):
        try:
            proc = subprocess.run([self.script, *args], capture_output=True, text=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            raise RunError(f"broker.sh {' '.join(args[:3])} took over {timeout} s")
        if proc.returncode != 0:
            raise RunError(f"broker.sh {' '.join(args[:3])} failed: {proc.stderr.strip()}")
        return proc.stdout

    def ctl_json(self, *args):
        out = self.run("ctl", self.dir, *args, "--formatter", "json", timeout=CTL_TIMEOUT_S)
        # Older rabbitmqctl prints a notice before the JSON.
        return json.loads(out[out.index("["):] if args[0].startswith("list") else
                          out[out.index("{"):])

    def stop(self):
        self.run("stop", self.dir)

    def start(self):
        self.run("start", self.dir)

    def pid(self):
        try:
            with open(os.path.join(self.dir, "rabbitmq.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            raise RunError(f"the broker in {self.dir} wrote no pid file")

    def memory(self):
        """The broker's memory as `rabbitmqctl status` gives it: the
        resident size (what its memory alarm watches) and what the Erlang
        VM has allocated, in bytes."""
        status = self.ctl_json("status")
        total = status["memory"]["total"]
        breakdown = {k: v for k, v in status["memory"].items() if isinstance(v, int)}
        return {"rss": total["rss"], "erlang": total["erlang"], "breakdown": breakdown}

    def log_file(self):
        logs = [f for f in os.listdir(os.path.join(self.dir, "log"))
                if f.endswith("@localhost.log")]
        if not logs:
            raise RunError(f"no broker log in {self.dir}/log")
        return os.path.join(self.dir, "log", logs[0])


ACCEPTED_RE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+)([+-]\d\d:\d\d) \[\w+\] "
                         r"<[^>]*> accepting AMQP connection .*-> " + re.escape(BOX_HOST) + ":")


def accepted_in_log(path, wall_start, wall_end):
    """Connections on the boxes' listener that the broker's log says it
    accepted between two wall-clock times (seconds since the epoch)."""
    count = 0
    with open(path, errors="replace") as f:
        for line in f:
            m = ACCEPTED_RE.match(line)
            if not m:
                continue
            from datetime import datetime
            t = datetime.fromisoformat(m.group(1) + m.group(2)).timestamp()
            if wall_start <= t < wall_end:
                count += 1
    return count


class ServedCheck:
    """Which box queues have a consumer, through a connection of its own
    (passive declares), re-dialled whenever the broker dropped it."""

    def __init__(self, url):
        self.params = pika.URLParameters(url)
        self.params.client_properties = {"connection_name": "fleet-served-check"}
        self.params.connection_attempts = 1
        self.params.socket_timeout = 5
        self.params.blocked_connection_timeout = 10
        self.conn = None
        self.channel = None

    def close(self):
        try:
            if self.conn and self.conn.is_open:
                self.conn.close()
        except Exception:
            pass
        self.conn = self.channel = None

    def _channel(self):
        if self.conn is None or not self.conn.is_open:
            self.conn = pika.BlockingConnection(self.params)
            self.channel = None
        if self.channel is None or not self.channel.is_open:
            self.channel = self.conn.channel()
        return self.channel

    def unserved(self, queues):
        """The queues without a consumer now (all of them while the broker
        cannot be reached)."""
        missing = []
        try:
            for q in queues:
                ch = self._channel()
                try:
                    ok = ch.queue_declare(q, passive=True)
                    if ok.method.consumer_count < 1:
                        missing.append(q)
                except pika.exceptions.ChannelClosedByBroker:
                    missing.append(q)  # no such queue (yet)
                    self.channel = None
        except (pika.exceptions.AMQPError, OSError):
            self.close()
            return list(queues)
        return missing


# ---------------------------------------------------------------------------
# The back end.

class Sim:
    def __init__(self, url):
        self.url = url.rstrip("/")

    def _call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=SIM_TIMEOUT_S) as rsp:
                return json.loads(rsp.read())
        except (OSError, ValueError) as e:
            raise RunError(f"the simulator at {self.url} did not answer {method} {path}: {e}")

    def counters(self):
        """(monotonic ms of the simulator, {call: total answered})"""
        answer = self._call("GET", "/sim/counters")
        return answer["monotonicMs"], {call: sum(by_status.values())
                                       for call, by_status in answer["calls"].items()}

    def set_health(self, up):
        self._call("POST", "/sim/health", {"status": "OK" if up else "DOWN"})


class CounterSeries:
    """The simulator's counters read once a second in the background."""

    def __init__(self, sim):
        self.sim = sim
        self.samples = []  # (local monotonic s, {call: total})
        self.error = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, name="counters", daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                _, totals = self.sim.counters()
                self.samples.append((time.monotonic(), totals))
            except RunError as e:
                self.error = str(e)
            self.stopping.wait(1.0)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=SIM_TIMEOUT_S + 2)

    def peak(self, start, end):
        """The highest rate of all calls together between two consecutive
        readings within [start, end], per call too, in requests per second."""
        best = (0.0, {}, None)
        s = [x for x in self.samples if start <= x[0] <= end]
        for (t0, a), (t1, b) in zip(s, s[1:]):
            dt = t1 - t0
            if dt <= 0:
                continue
            per_call = {k: (b.get(k, 0) - a.get(k, 0)) / dt for k in b}
            total = sum(per_call.values())
            if total > best[0]:
                best = (total, per_call, t0 - start)
        return best


# ---------------------------------------------------------------------------
# The daemons.

def proc_cpu_s(pid):
    """CPU time of a process's threads so far, in seconds: the scheduler's
    nanoseconds of each thread (an idle daemon uses a few clock ticks a
    minute, too coarse for /proc/PID/stat)."""
    total_ns = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total_ns += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # the thread ended meanwhile
    return total_ns / 1e9


def proc_memory_kib(pid):
    found = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Rss", "Pss", "Private_Dirty"):
                found[key] = int(rest.split()[0])
    return found


class Box:
    def __init__(self, index, record, directory):
        self.index = index
        self.id = record["kavloUid"]
        self.queue = self.id + "-kavlo"
        self.dir = directory
        self.proc = None
        self.started = 0.0
        self.ends = []        # (monotonic s, exit status, phase)
        self.restart_at = None
        self.failures = []


class Fleet:
    """The N daemons, supervised as the unit supervises one: an end is
    recorded and the daemon started again after the restart delay."""

    def __init__(self, kavlo, boxes, restart_delay_s, work):
        self.kavlo = kavlo
        self.boxes = boxes
        self.restart_delay_s = restart_delay_s
        self.lock = threading.Lock()
        self.phase = "start"
        self.expected_status = None  # an end with this status is expected now
        self.stopping = False
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("KAVLO_")}
        # No system log: each daemon's lines go to standard error, its kavlo.log.
        self.env["KAVLO_SYSLOG_SOCKET"] = os.path.join(work, "no-syslog-here")
        self.thread = threading.Thread(target=self._supervise, name="supervise", daemon=True)

    def _start(self, box):
        with open(os.path.join(box.dir, "kavlo.log"), "ab") as out:
            box.proc = subprocess.Popen([self.kavlo], cwd=box.dir, env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                        start_new_session=True)
        box.started = time.monotonic()
        with open(os.path.join(box.dir, "pid"), "w") as f:
            f.write(f"{box.proc.pid}\n")

    def start_all(self):
        for box in self.boxes:
            self._start(box)
        self.thread.start()

    def _supervise(self):
        while True:
            with self.lock:
                if self.stopping:
                    return
                now = time.monotonic()
                for box in self.boxes:
                    if box.proc is not None:
                        status = box.proc.poll()
                        if status is None:
                            continue
                        box.ends.append((now, status, self.phase))
                        if status != self.expected_status:
                            box.failures.append(f"ended with status {status} in phase "
                                                f"{self.phase}")
                            log(f"box {box.index} ({box.id}) ended with status {status} "
                                f"(see {box.dir}/kavlo.log)")
                        box.proc = None
                        box.restart_at = now + self.restart_delay_s
                    elif box.restart_at is not None and now >= box.restart_at:
                        box.restart_at = None
                        self._start(box)
            time.sleep(0.1)

    def set_phase(self, phase, expected_status=None):
        with self.lock:
            self.phase = phase
            self.expected_status = expected_status

    def running(self):
        with self.lock:
            return [b for b in self.boxes if b.proc is not None]

    def pending_restarts(self):
        with self.lock:
            return sum(1 for b in self.boxes if b.restart_at is not None)

    def stop_all(self):
        """SIGINT to every daemon (its own way to stop), then SIGKILL to any
        still there after the bound. Returns {box index: exit status}."""
        with self.lock:
            self.stopping = True
            procs = [(b, b.proc) for b in self.boxes if b.proc is not None]
            for b in self.boxes:
                b.restart_at = None
        if self.thread.is_alive():
            self.thread.join(timeout=5)
        for _, p in procs:
            try:
                p.send_signal(signal.SIGINT)
            except OSError:
                pass
        deadline = time.monotonic() + DAEMON_STOP_TIMEOUT_S
        statuses = {}
        for b, p in procs:
            try:
                statuses[b.index] = p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                statuses[b.index] = p.wait(timeout=5)
                log(f"box {b.index} did not stop within {DAEMON_STOP_TIMEOUT_S} s; killed")
        return statuses


# ---------------------------------------------------------------------------
# The run.

def write_box(directory, record, broker_url, sim_url, status_port, catalogue, settings=""):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, ".env"), "w") as f:
        f.write(f"KAVLO_CORE_API_URL={sim_url}\n"
                f"KAVLO_STATUS_ADDR=127.0.0.1:{status_port}\n" + settings)
    # An enrolled box's file: identifier, code, kavlo id, connection string,
    # peripherals (none registered yet), token.
    fd = os.open(os.path.join(directory, "kavlo.conf"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(f"KAVLO_IDENTIFIER={record['deviceIdentifier']}\n"
                f"KAVLO_ACTIVATION_CODE={record['activationCode']}\n"
                f"KAVLO_KAVLO_ID={record['kavloUid']}\n"
                f"KAVLO_CONNECTION_STRING={broker_url}\n"
                f"KAVLO_PERIPHERALS=\n"
                f"KAVLO_TOKEN={record['token']}\n")
    with open(os.path.join(directory, "allowed_peripherals.yaml"), "w") as f:
        f.write(catalogue)


def free_ports(count):
    """`count` distinct loopback ports free now (held until all are found)."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def wait_served(fleet, check, bound_s, need_ended=False):
    """Waits until every box queue has a consumer and no restart is pending
    (and, with need_ended, every box has ended once since the phase began);
    returns (monotonic time then or None, the boxes not served at the end)."""
    deadline = time.monotonic() + bound_s
    queues = [b.queue for b in fleet.boxes]
    unserved = queues
    while time.monotonic() < deadline:
        unserved = check.unserved(queues)
        now = time.monotonic()
        if not unserved and fleet.pending_restarts() == 0 and len(fleet.running()) == len(
                fleet.boxes) and (not need_ended or need_ended()):
            return now, []
        time.sleep(SERVED_POLL_S)
    by_queue = {b.queue: b for b in fleet.boxes}
    return None, [by_queue[q] for q in unserved] or [
        b for b in fleet.boxes if b.proc is None]


def fmt_rate(x):
    return f"{x:.3f}" if x < 10 else f"{x:.1f}"


def steady_state(args, broker, sim, fleet, check, base):
    n = len(fleet.boxes)
    log(f"steady state: {args.steady} s window")
    beam = broker.pid()
    procs = {b.index: b.proc.pid for b in fleet.running()}
    t0 = time.monotonic()
    ms0, calls0 = sim.counters()
    beam0 = proc_cpu_s(beam)
    cpu0 = {i: proc_cpu_s(p) for i, p in procs.items()}
    load0 = os.getloadavg()
    time.sleep(args.steady)
    ms1, calls1 = sim.counters()
    beam1 = proc_cpu_s(beam)
    t1 = time.monotonic()
    cpu1, mem = {}, {}
    for i, p in procs.items():
        try:
            cpu1[i] = proc_cpu_s(p)
            mem[i] = proc_memory_kib(p)
        except OSError:
            pass  # it ended: the supervisor has recorded it
    load1 = os.getloadavg()
    window = t1 - t0
    sim_window = (ms1 - ms0) / 1000

    # The broker's view, without the served check's own connection.
    check.close()
    conns = broker.ctl_json("list_connections", "name", "channels")
    chans = broker.ctl_json("list_channels", "name", "consumer_count")
    queues = broker.ctl_json("list_queues", "name", "consumers")
    consumers = broker.ctl_json("list_consumers", "queue_name")
    memory = broker.memory()

    daemon_cpu = [(cpu1[i] - cpu0[i]) / window * 100 for i in cpu1 if i in cpu0]
    rss = [m["Rss"] for m in mem.values()]
    pss = [m["Pss"] for m in mem.values()]
    dirty = [m["Private_Dirty"] for m in mem.values()]
    calls = {k: (calls1.get(k, 0) - calls0.get(k, 0)) / sim_window for k in calls1}
    beam_cpu = (beam1 - beam0) / window * 100
    result = {
        "boxes": n,
        "window_s": round(window, 1),
        "load": [round(x, 2) for x in load0 + load1],
        "connections": len(conns),
        "channels": len(chans),
        "queues": len(queues),
        "consumers": len(consumers),
        "broker_rss_bytes": memory["rss"],
        "broker_erlang_bytes": memory["erlang"],
        "broker_memory_breakdown": memory["breakdown"],
        "broker_cpu_percent": beam_cpu,
        "base": base,
        "backend_calls_per_s": calls,
        "daemon_cpu_percent": daemon_cpu,
        "daemon_rss_kib": rss,
        "daemon_pss_kib": pss,
        "daemon_private_dirty_kib": dirty,
    }
    print_steady_table(result)
    return result


def print_steady_table(r):
    n = r["boxes"]
    fleet_size = 10000
    base = r["base"]
    rss_box = (r["broker_rss_bytes"] - base["rss"]) / n
    erl_box = (r["broker_erlang_bytes"] - base["erlang"]) / n
    cpu_box = (r["broker_cpu_percent"] - base["cpu_percent"]) / n

    def med_max(values, scale=1.0, unit="", digits=1):
        if not values:
            return "n/a"
        return (f"{statistics.median(values) * scale:.{digits}f} "
                f"(max {max(values) * scale:.{digits}f}){unit}")

    rows = [
        ("broker connections", f"{r['connections'] / n:.2f}",
         f"{r['connections'] / n * fleet_size:,.0f}"),
        ("broker channels", f"{r['channels'] / n:.2f}", f"{r['channels'] / n * fleet_size:,.0f}"),
        ("broker queues", f"{r['queues'] / n:.2f}", f"{r['queues'] / n * fleet_size:,.0f}"),
        ("broker consumers", f"{r['consumers'] / n:.2f}",
         f"{r['consumers'] / n * fleet_size:,.0f}"),
        ("broker memory, resident (over the base)", f"{rss_box / 1024:.0f} KiB",
         f"{rss_box * fleet_size / 2**30:.2f} GiB"),
        ("broker memory, Erlang allocated (over the base)", f"{erl_box / 1024:.0f} KiB",
         f"{erl_box * fleet_size / 2**30:.2f} GiB"),
        ("broker CPU (over its idle)", f"{cpu_box:.3f}% of a core",
         f"{cpu_box * fleet_size / 100:.1f} cores"),
    ]
    total = 0.0
    for call in sorted(r["backend_calls_per_s"]):
        rate = r["backend_calls_per_s"][call] / n
        total += rate
        rows.append((f"back-end requests/s: {call}", fmt_rate(rate),
                     fmt_rate(rate * fleet_size)))
    rows.append(("back-end requests/s: all", fmt_rate(total), fmt_rate(total * fleet_size)))
    rows += [
        ("daemon Rss, median (max)", med_max(r["daemon_rss_kib"], 1 / 1024, " MiB"),
         "on each box"),
        ("daemon Pss, median (max)", med_max(r["daemon_pss_kib"], 1 / 1024, " MiB"),
         "on each box"),
        ("daemon Private_Dirty, median (max)",
         med_max(r["daemon_private_dirty_kib"], 1 / 1024, " MiB"), "on each box"),
        ("daemon CPU, median (max), % of a core", med_max(r["daemon_cpu_percent"], digits=3),
         "on each box"),
    ]
    print()
    print(f"Steady state, {n} boxes, {r['window_s']} s window, load average "
          f"{r['load'][0]:.1f} at its start and {r['load'][3]:.1f} at its end; broker base "
          f"without boxes: {base['rss'] / 2**20:.0f} MiB resident, "
          f"{base['erlang'] / 2**20:.0f} MiB Erlang, {base['cpu_percent']:.1f}% CPU")
    print()
    print("| per box | measured | for 10,000 boxes |")
    print("|---|---|---|")
    for name, value, scaled in rows:
        print(f"| {name} | {value} | {scaled} |")
    print(flush=True)


def broker_outage(args, broker, fleet, check, dials, down_s):
    n = len(fleet.boxes)
    fleet.set_phase(f"broker-{down_s}s")
    log(f"broker outage: stopping the broker for {down_s} s")
    check.close()
    t_stop = time.monotonic()
    wall_stop = time.time()
    broker.stop()
    t_stopped = time.monotonic()
    time.sleep(down_s)
    t_start = time.monotonic()
    broker.start()
    t_up = time.monotonic()
    log(f"broker up again ({t_up - t_start:.1f} s to start); waiting for every box queue")
    t_served, unserved = wait_served(fleet, check, RECOVERY_BOUND_S)
    for b in unserved:
        b.failures.append(f"not served within {RECOVERY_BOUND_S} s of the broker's return "
                          f"after {down_s} s down")
    end = (t_served or time.monotonic()) + 1
    attempts, answered = dials.between(t_stop, end)
    after_up_attempts = [t for t in attempts if t >= t_up]
    accepted_log = accepted_in_log(broker.log_file(), wall_stop, time.time() + 1)
    peak, peak_at = peak_per_second(attempts, t_stop, end)
    # Bins from the stop: a box may get in between the listener's opening
    # and broker.sh's return.
    peak_up, peak_up_at = peak_per_second(answered, t_stop, end)
    ended = sum(1 for b in fleet.boxes for e in b.ends if e[2] == f"broker-{down_s}s")
    result = {
        "down_s": down_s,
        "stop_took_s": round(t_stopped - t_stop, 1),
        "start_took_s": round(t_up - t_start, 1),
        "broker_unreachable_s": round(t_up - t_stop, 1),
        "served_after_up_s": round(t_served - t_up, 1) if t_served else None,
        "served_after_stop_s": round(t_served - t_stop, 1) if t_served else None,
        "dial_attempts": len(attempts),
        "dials_answered": len(answered),
        "dials_refused": len(attempts) - len(answered),
        "dials_after_up": len(after_up_attempts),
        "accepted_in_broker_log": accepted_log,
        "peak_dials_per_s": peak,
        "peak_dials_at_s": peak_at,
        "peak_accepted_per_s": peak_up,
        "peak_accepted_at_s_after_up": (None if peak_up_at is None else
                                        round(t_stop + peak_up_at - t_up, 1)),
        "daemons_ended": ended,
        "unserved": len(unserved),
        # Seconds from the stop; the broker was up from second up_at_s.
        "up_at_s": round(t_up - t_stop, 1),
        "dials_per_s": per_second(attempts, t_stop, end),
        "accepted_per_s": per_second(answered, t_stop, end),
        "load": round(os.getloadavg()[0], 2),
    }
    log(f"broker down {down_s} s: unreachable {result['broker_unreachable_s']} s "
        f"(stop {result['stop_took_s']} s, start {result['start_took_s']} s); every box "
        f"queue served {result['served_after_up_s']} s after the broker was up; dials "
        f"{len(attempts)} ({len(answered)} accepted, {result['dials_refused']} refused; "
        f"broker log: {accepted_log} accepted), peak {peak}/s, peak accepted {peak_up}/s; "
        f"daemons ended {ended}, not served {len(unserved)} of {n}; load "
        f"{result['load']}")
    return result


def backend_outage(args, sim, fleet, check, series):
    n = len(fleet.boxes)
    down_s = args.backend_down
    fleet.set_phase("backend", expected_status=42)
    log(f"back end away: health answers 503 for {down_s} s")
    t_down = time.monotonic()
    sim.set_health(False)
    time.sleep(down_s)
    sim.set_health(True)
    t_back = time.monotonic()
    log("back end back; waiting for every box to be restarted and served")

    def all_ended():
        return all(any(e[2] == "backend" for e in b.ends) for b in fleet.boxes)

    t_served, unserved = wait_served(fleet, check, RECOVERY_BOUND_S + fleet.restart_delay_s,
                                     need_ended=all_ended)
    fleet.set_phase("after-backend")
    for b in fleet.boxes:
        ends = [e for e in b.ends if e[2] == "backend"]
        if not ends:
            b.failures.append(f"did not end while the back end was away for {down_s} s")
    for b in unserved:
        b.failures.append(f"not served within {RECOVERY_BOUND_S + fleet.restart_delay_s} s of "
                          f"the back end's return")
    end = (t_served or time.monotonic()) + 2
    time.sleep(2)
    peak, per_call, peak_at = series.peak(t_back, end)
    peak_down, _, _ = series.peak(t_down, t_back)
    ends = [e for b in fleet.boxes for e in b.ends if e[2] == "backend"]
    first_end = [min(e[0] for e in b.ends if e[2] == "backend") for b in fleet.boxes
                 if any(e[2] == "backend" for e in b.ends)]
    result = {
        "down_s": down_s,
        "restart_delay_s": fleet.restart_delay_s,
        "ends": len(ends),
        "ends_42": sum(1 for e in ends if e[1] == 42),
        "boxes_ended": len(first_end),
        "last_first_end_after_down_s": round(max(first_end) - t_down, 1) if first_end else None,
        "served_after_back_s": round(t_served - t_back, 1) if t_served else None,
        "peak_requests_per_s_after_back": round(peak, 1),
        "peak_by_call": {k: round(v, 1) for k, v in per_call.items() if v},
        "peak_at_s_after_back": None if peak_at is None else round(peak_at, 1),
        "peak_requests_per_s_while_down": round(peak_down, 1),
        "unserved": len(unserved),
        "load": round(os.getloadavg()[0], 2),
    }
    log(f"back end away {down_s} s: {result['boxes_ended']} of {n} boxes ended "
        f"({result['ends']} ends, {result['ends_42']} with status 42; the last box's first end "
        f"{result['last_first_end_after_down_s']} s in); every box queue served "
        f"{result['served_after_back_s']} s after its return; back end's peak "
        f"{result['peak_requests_per_s_after_back']} requests/s after its return "
        f"({result['peak_by_call']}), {result['peak_requests_per_s_while_down']}/s while away; "
        f"not served {len(unserved)}; load {result['load']}")
    return result


def broker_run(args, broker, sim, fleet, check, results):
    """The single broker's phases: the base, the start, the steady state,
    the broker's outages and the back end's absence."""
    n = len(fleet.boxes)
    dials = series = None
    try:
        dials = DialCounter(broker.port)
        if not dials.filtered:
            log("the kernel refused the packet filter: every loopback packet is looked at")
        log(f"base: broker idle for {BASE_CPU_WINDOW_S} s, then its memory")
        beam = broker.pid()
        c0 = proc_cpu_s(beam)
        time.sleep(BASE_CPU_WINDOW_S)
        base_cpu = (proc_cpu_s(beam) - c0) / BASE_CPU_WINDOW_S * 100
        base = dict(broker.memory(), cpu_percent=base_cpu)
        series = CounterSeries(sim)

        log(f"starting {n} daemons ({args.kavlo})")
        t_start = time.monotonic()
        fleet.start_all()
        bound = START_BOUND_BASE_S + START_BOUND_PER_BOX_S * n
        t_served, unserved = wait_served(fleet, check, bound)
        if t_served is None:
            raise RunError(f"{len(unserved)} of {n} box queues had no consumer {bound:.0f} s "
                           f"after the start (first: {unserved[0].dir}/kavlo.log)")
        results["start_served_s"] = round(t_served - t_start, 1)
        log(f"every box queue served {results['start_served_s']} s after the start")
        fleet.set_phase("steady")
        time.sleep(SETTLE_S)
        results["steady"] = steady_state(args, broker, sim, fleet, check, base)

        results["broker"] = []
        for down in [int(x) for x in args.broker_down.split(",") if x.strip()]:
            results["broker"].append(broker_outage(args, broker, fleet, check, dials, down))
            fleet.set_phase("steady")
            time.sleep(5)
        if args.backend_down > 0:
            results["backend"] = backend_outage(args, sim, fleet, check, series)
            time.sleep(5)
        conns = broker.ctl_json("list_connections", "name")
        results["connections_at_end"] = len(conns) - (1 if check.conn else 0)
    finally:
        if series:
            series.stop()
        if dials:
            dials.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kavlo", required=True, help="the daemon binary")
    parser.add_argument("--broker-dir", help="the private broker's directory")
    parser.add_argument("--broker-script", help="scripts/broker.sh")
    parser.add_argument("--cluster-dir",
                        help="a cluster's directory (scripts/cluster.sh): run the cluster's "
                             "phases (cluster_run.py) instead of the broker's")
    parser.add_argument("--cluster-script", help="scripts/cluster.sh")
    parser.add_argument("--queue-type", default="classic", choices=("classic", "quorum"),
                        help="the boxes' KAVLO_QUEUE_TYPE (default classic)")
    parser.add_argument("--node-down", type=int, default=60,
                        help="cluster: how long a node stopped in order stays down (0: skip)")
    parser.add_argument("--kill-down", type=int, default=10,
                        help="cluster: how long a killed node stays down (0: skip)")
    parser.add_argument("--no-rolling", dest="rolling", action="store_false",
                        help="cluster: no rolling restart")
    parser.add_argument("--request-every", type=float, default=2.0,
                        help="cluster: seconds between two requests to each box queue")
    parser.add_argument("--sim-url", required=True, help="the simulator, http://HOST:PORT")
    parser.add_argument("--boxes-file", required=True,
                        help="the boxes as kavlo-sim add-boxes printed them")
    parser.add_argument("--catalogue", required=True, help="the allowed_peripherals.yaml to use")
    parser.add_argument("--work", required=True, help="where the boxes' directories go")
    parser.add_argument("--steady", type=int, default=60, help="steady-state window, seconds")
    parser.add_argument("--broker-down", default="10,60",
                        help="broker outages to run, seconds, comma-separated (default 10,60)")
    parser.add_argument("--backend-down", type=int, default=60,
                        help="how long the back end stays away, seconds (0: skip)")
    parser.add_argument("--restart-delay", type=float, default=UNIT_RESTART_DELAY_S,
                        help=f"delay before a daemon that ended is started again "
                             f"(default {UNIT_RESTART_DELAY_S}, the unit's)")
    parser.add_argument("--results", help="write the figures to this JSON file")
    args = parser.parse_args()

    # Ctrl-C or a TERM from fleet.sh: stop the daemons on the way out.
    def interrupted(signum, _frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)

    cluster = broker = None
    if args.cluster_dir:
        import cluster_run
        cluster = cluster_run.Cluster(args.cluster_script, args.cluster_dir,
                                      sys.modules[__name__])
        box_url, check_url = cluster.box_url, cluster.urls[0]
    elif args.broker_dir and args.broker_script:
        broker = Broker(args.broker_script, args.broker_dir)
        box_url, check_url = broker.box_url, broker.check_url
    else:
        parser.error("give --broker-dir and --broker-script, or --cluster-dir and "
                     "--cluster-script")
    settings = f"KAVLO_QUEUE_TYPE={args.queue_type}\n" if args.queue_type != "classic" else ""
    sim = Sim(args.sim_url)
    with open(args.boxes_file) as f:
        records = [json.loads(line) for line in f if line.strip()]
    with open(args.catalogue) as f:
        catalogue = f.read()
    ports = free_ports(len(records))
    boxes = []
    for i, (record, port) in enumerate(zip(records, ports)):
        d = os.path.join(args.work, f"box{i:04d}")
        write_box(d, record, box_url, args.sim_url, port, catalogue, settings)
        boxes.append(Box(i, record, d))
    n = len(boxes)
    fleet = Fleet(args.kavlo, boxes, args.restart_delay, args.work)
    check = ServedCheck(check_url)
    results = {"boxes": n, "kavlo": args.kavlo, "started": time.strftime("%Y-%m-%d %H:%M:%S"),
               "queue_type": args.queue_type, "load_at_start": os.getloadavg()[0]}
    fatal = None
    try:
        if cluster:
            cluster_run.run(sys.modules[__name__], args, fleet, boxes, cluster, check, results)
        else:
            broker_run(args, broker, sim, fleet, check, results)
    except RunError as e:
        fatal = str(e)
    except KeyboardInterrupt as e:
        fatal = f"interrupted ({e})"
    finally:
        # A second Ctrl-C, or fleet.sh's TERM after it, must not cut the stop short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        fleet.set_phase("stop", expected_status=0)
        check.close()
        log("stopping the daemons")
        statuses = fleet.stop_all()
    for b in boxes:
        status = statuses.get(b.index)
        if status not in (None, 0):
            b.failures.append(f"ended with status {status} when stopped")
    failed = [b for b in boxes if b.failures]
    for b in failed:
        print(f"box {b.index} {b.id}: " + "; ".join(b.failures) + f" (log: {b.dir}/kavlo.log)")
    if "connections_at_end" in results and results["connections_at_end"] != n:
        print(f"the broker held {results['connections_at_end']} box connections at the end, "
              f"not {n}")
    results["failed"] = len(failed)
    if args.results:
        with open(args.results, "w") as f:
            json.dump(results, f, indent=1)
    if fatal:
        print(f"fleet: {fatal}", file=sys.stderr)
    print(f"{n - len(failed)} passed, {len(failed)} failed")
    if fatal:
        sys.exit(2)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
