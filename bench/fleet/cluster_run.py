"""The fleet on a RabbitMQ cluster: N boxes dial HAProxy in front of the
nodes of scripts/cluster.sh, a stream of requests runs on every box queue,
and one node after another goes away: stopped in order for a while, killed
and started again, and all of them restarted one after the other.

fleet.py runs this instead of its own phases when it is given a cluster
(fleet.sh --cluster). Phases, one after the other:
  start     all N daemons started; time until every box queue has a
            consumer; then where the queues live and what each node holds
  stop      one node stopped in order, down for NODE_DOWN seconds, started
  kill      one node killed (SIGKILL) and started KILL_DOWN seconds later
  rolling   every node stopped in order and started again, one after the
            other, each back and every queue served before the next goes

During the stop, one box whose queue lives on the node that went away is
restarted (SIGINT, started again after the unit's restart delay) while the
node is still away.

For each outage, the boxes whose queues lived on the node that went away
(the home node of a classic queue, the leader of a quorum queue, as
`rabbitmqctl list_queues name type leader --local` on each node shows them
just before) and the others
are measured apart: the time until each box queue is served again, the
requests sent to them and what became of each (answered once, refused by
the broker, never answered, answered more than once: the reply sent again
for a request the box had carried out already, or a request carried out
twice), the dials the boxes made to HAProxy, the daemons that ended, and
the line that each box's log repeated most often.

The stream plays the back end: one connection straight to a node that stays
up (moved before each outage), a request "version" to every box queue every
REQUEST_EVERY seconds (mandatory, so that a request the broker cannot route
comes back; with publisher confirms, which make the broker return a request
to a queue whose node is away), replies through direct reply-to.
"""

import collections
import csv
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import threading
import time

import pika
import pika.exceptions

# A node start (cluster.sh waits up to 180 s itself) or stop (60 s, then it
# kills).
NODE_COMMAND_TIMEOUT_S = 240
# How long, after a node's return, every box queue may take to be served
# again before the boxes not served count as failed: far beyond the retry
# waits (up to 7.5 s each, a channel re-open and a re-consume in turn).
RECOVERY_BOUND_S = 180
# After every queue is served again: the replies of the last requests come
# in, and the phase's accounting closes.
DRAIN_S = 15
# A request with no reply this long after it was sent is counted as never
# answered (the phase's drain makes sure that time has passed).
ANSWER_BOUND_S = DRAIN_S
# Between two phases: the boxes settle.
BETWEEN_PHASES_S = 10
# How often the outage's served-ness of every queue is looked at.
SERVED_SAMPLE_S = 1.0
# The stream's one turn: publish what is due, then read replies this long.
STREAM_TURN_S = 0.05

# A log entry: "YYYY/MM/DD HH:MM:SS message".
LOG_ENTRY_RE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")
RESENT_RE = re.compile(r"Request (\S+) on queue \S+ was carried out before; its reply is sent again")


def read_cluster_env(directory):
    """The variables scripts/cluster.sh wrote to DIRECTORY/cluster.env."""
    env = {}
    with open(os.path.join(directory, "cluster.env")) as fh:
        for line in fh:
            m = re.match(r"export (\w+)=(.*)", line.strip())
            if m:
                env[m.group(1)] = m.group(2).strip("'")
    return env


class Cluster:
    """scripts/cluster.sh's cluster: its nodes, their control and HAProxy."""

    def __init__(self, script, directory, f):
        self.script = script
        self.dir = directory
        self.f = f
        env = read_cluster_env(directory)
        self.count = int(env["KAVLO_CLUSTER_NODES"])
        self.port = int(env["KAVLO_CLUSTER_PORT"])
        self.box_url = env["KAVLO_CLUSTER_URL"]
        self.nodes = [env[f"KAVLO_CLUSTER_NODE{i}"] for i in range(self.count)]
        self.urls = [env[f"KAVLO_CLUSTER_URL{i}"] for i in range(self.count)]
        self.pid_files = [env[f"KAVLO_CLUSTER_PID{i}"] for i in range(self.count)]
        self.up = [True] * self.count

    def run(self, *args, timeout=NODE_COMMAND_TIMEOUT_S):
        try:
            proc = subprocess.run([self.script, *args], capture_output=True, text=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            raise self.f.RunError(f"cluster.sh {' '.join(args[:3])} took over {timeout} s")
        if proc.returncode != 0:
            raise self.f.RunError(f"cluster.sh {' '.join(args[:3])} failed: "
                                  f"{proc.stderr.strip()[-2000:]}")
        return proc.stdout

    def ctl_json(self, *args, node=None):
        """rabbitmqctl ARGS as JSON, on `node` or on the first node that is up."""
        i = node if node is not None else self.up.index(True)
        out = self.run("ctl", self.dir, str(i), *args, "--formatter", "json",
                       timeout=self.f.CTL_TIMEOUT_S)
        return json.loads(out[out.index("["):] if args[0].startswith("list") else
                          out[out.index("{"):])

    def stop(self, i):
        self.up[i] = False
        self.run("node-stop", self.dir, str(i))

    def kill(self, i):
        self.up[i] = False
        self.run("node-kill", self.dir, str(i))

    def start(self, i):
        self.run("node-start", self.dir, str(i))
        self.up[i] = True

    def other_than(self, i):
        """A node that is up and is not node i."""
        return next(j for j in range(self.count) if j != i and self.up[j])

    def pid(self, i):
        with open(self.pid_files[i]) as fh:
            return int(fh.read().strip())

    def queue_nodes(self):
        """{queue name: the node index it lives on (a classic queue's home, a
        quorum queue's leader)}; a node name not in the cluster maps to None."""
        index = {name: i for i, name in enumerate(self.nodes)}
        where = {}
        # Each node lists the queues it hosts: the classic ones that live
        # there, the quorum ones it has a member of, with their leader.
        for i in range(self.count):
            if not self.up[i]:
                continue
            for r in self.ctl_json("list_queues", "name", "type", "leader", "--local", node=i):
                where[r["name"]] = index.get(r["leader"]) if r["type"] == "quorum" else i
        return where

    def haproxy_links(self):
        """{server name: the links HAProxy holds to it now}."""
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(10)
            sock.connect(os.path.join(self.dir, "haproxy.sock"))
            sock.sendall(b"show stat\n")
            data = b""
            while chunk := sock.recv(65536):
                data += chunk
        rows = list(csv.reader(data.decode().lstrip("# ").splitlines()))
        head = rows[0]
        return {r[head.index("svname")]: int(r[head.index("scur")]) for r in rows[1:]
                if len(r) == len(head) and r[head.index("pxname")] == "nodes"}

    def node_view(self):
        """Per node: the boxes' links to it (through HAProxy), the queues
        that live there and its resident memory."""
        homes = collections.Counter(self.queue_nodes().values())
        links = self.haproxy_links()
        view = []
        for i, name in enumerate(self.nodes):
            status = self.ctl_json("status", node=i)
            view.append({"node": i, "connections": links.get(f"n{i}", 0),
                         "queues": homes.get(i, 0),
                         "rss_bytes": status["memory"]["total"]["rss"]})
        return view


class RequestStream:
    """Requests to every box queue, as the back end sends them, and what
    became of each."""

    def __init__(self, boxes, url, every_s):
        self.boxes = boxes
        self.every_s = every_s
        self.lock = threading.Lock()
        self.url = url
        self.requests = {}  # id -> {"box", "sent", "gen", "replies", "first", "returned"}
        self.gen = 0
        self.errors = []
        self.stopping = threading.Event()
        self.move_to = None
        self.thread = threading.Thread(target=self._run, name="requests", daemon=True)
        self.thread.start()

    def move(self, url):
        """Moves the stream's connection to the node at `url` (before that
        node's neighbour goes away); returns once it is there."""
        done = threading.Event()
        with self.lock:
            self.move_to = (url, done)
        if not done.wait(60):
            raise RuntimeError(f"the request stream did not move to {url} within 60 s")

    def _connect(self):
        params = pika.URLParameters(self.url)
        params.client_properties = {"connection_name": "fleet-requests"}
        params.connection_attempts = 1
        params.socket_timeout = 5
        params.heartbeat = 30
        conn = pika.BlockingConnection(params)
        ch = conn.channel()
        gen = self.gen + 1

        def on_reply(_ch, _method, props, _body):
            now = time.monotonic()
            with self.lock:
                r = self.requests.get(props.correlation_id)
                if r is not None:
                    r["replies"] += 1
                    if r["first"] is None:
                        r["first"] = now

        ch.basic_consume("amq.rabbitmq.reply-to", on_reply, auto_ack=True)
        # With publisher confirms a request to a queue whose node is away
        # comes back (basic.return); without, the broker drops it unsaid.
        ch.confirm_delivery()
        self.gen = gen
        return conn, ch

    def _run(self):
        conn = ch = None
        moved = None  # the mover's event, set once the new connection is up
        seq = 0
        n = len(self.boxes)
        # Each box's requests are spread over the period, box after box.
        start = time.monotonic()
        due = [start + self.every_s * i / n for i in range(n)]
        while not self.stopping.is_set():
            try:
                with self.lock:
                    move, self.move_to = self.move_to, None
                if move:
                    if conn is not None:
                        try:
                            conn.close()
                        except Exception:
                            pass
                    self.url, moved = move
                    conn = ch = None
                if conn is None:
                    conn, ch = self._connect()
                if moved:
                    moved.set()
                    moved = None
                now = time.monotonic()
                for i, box in enumerate(self.boxes):
                    if now < due[i]:
                        continue
                    due[i] += self.every_s
                    seq += 1
                    rid = f"r{box.index}-{seq}"
                    with self.lock:
                        self.requests[rid] = {"box": box.index, "sent": now, "gen": self.gen,
                                              "replies": 0, "first": None, "returned": False}
                    try:
                        ch.basic_publish("", box.queue, b"version", pika.BasicProperties(
                            reply_to="amq.rabbitmq.reply-to", correlation_id=rid),
                            mandatory=True)
                    except (pika.exceptions.UnroutableError, pika.exceptions.NackError):
                        with self.lock:
                            self.requests[rid]["returned"] = True
                conn.process_data_events(time_limit=STREAM_TURN_S)
            except (pika.exceptions.AMQPError, OSError) as e:
                self.errors.append((time.monotonic(), repr(e)))
                try:
                    if conn is not None:
                        conn.close()
                except Exception:
                    pass
                conn = ch = None
                self.stopping.wait(1.0)
        if conn is not None:
            try:
                conn.close()
            except Exception:
                pass

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=10)

    def between(self, start, end):
        with self.lock:
            return [dict(r, id=k) for k, r in self.requests.items() if start <= r["sent"] < end]


class LogWatch:
    """What each box's log said since a mark."""

    def __init__(self, boxes):
        self.boxes = boxes
        self.offsets = {}

    def mark(self):
        for b in self.boxes:
            try:
                self.offsets[b.index] = os.path.getsize(os.path.join(b.dir, "kavlo.log"))
            except OSError:
                self.offsets[b.index] = 0

    def since_mark(self):
        """{box index: [messages]} since the mark."""
        out = {}
        for b in self.boxes:
            try:
                with open(os.path.join(b.dir, "kavlo.log"), "rb") as fh:
                    fh.seek(self.offsets.get(b.index, 0))
                    text = fh.read().decode(errors="replace")
            except OSError:
                text = ""
            messages = []
            for line in text.splitlines():
                m = LOG_ENTRY_RE.match(line)
                messages.append(m.group(1) if m else line)
            out[b.index] = messages
        return out


def served_now(check, boxes):
    """The boxes whose queue has a consumer now."""
    unserved = set(check.unserved([b.queue for b in boxes]))
    return {b.index for b in boxes if b.queue not in unserved}


class Outage:
    """One outage's watch, on a connection of its own: served-ness sampled
    every second, per box the longest time its queue was not served."""

    def __init__(self, check, boxes):
        self.check = check
        self.boxes = boxes
        self.unserved_since = {}
        self.longest = collections.defaultdict(float)
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, name="outage", daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            served = served_now(self.check, self.boxes)
            now = time.monotonic()
            with self.lock:
                for b in self.boxes:
                    if b.index in served:
                        since = self.unserved_since.pop(b.index, None)
                        if since is not None:
                            self.longest[b.index] = max(self.longest[b.index], now - since)
                    else:
                        self.unserved_since.setdefault(b.index, now)
            self.stopping.wait(SERVED_SAMPLE_S)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=60)
        self.check.close()
        now = time.monotonic()
        with self.lock:
            for i, since in self.unserved_since.items():
                self.longest[i] = max(self.longest[i], now - since)
            return dict(self.longest)


def summarise_requests(requests, logs, gen_now, t0):
    """What became of the requests, and the boxes that carried one out
    twice."""
    resent = collections.Counter()
    for messages in logs.values():
        for m in messages:
            r = RESENT_RE.search(m)
            if r:
                resent[r.group(1)] += 1
    s = collections.Counter()
    latencies = []
    twice_boxes = set()
    for r in requests:
        s["sent"] += 1
        if r["replies"] == 1:
            s["answered_once"] += 1
        elif r["replies"] > 1:
            extra = r["replies"] - 1
            again = min(extra, resent.get(r["id"], 0))
            s["answered_again_remembered"] += 1 if again else 0
            if extra > again:
                s["carried_out_twice"] += 1
                twice_boxes.add(r["box"])
        elif r["returned"]:
            s["refused"] += 1
        elif r["gen"] != gen_now:
            s["lost_with_stream"] += 1
        else:
            s["never_answered"] += 1
        if r["first"] is not None:
            latencies.append(r["first"] - r["sent"])
    out = dict(s)
    # When, from the outage's start, the refused requests were sent.
    refused_at = [r["sent"] - t0 for r in requests if r["returned"] and not r["replies"]]
    if refused_at:
        out["refused_from_s"] = round(min(refused_at), 1)
        out["refused_until_s"] = round(max(refused_at), 1)
    out["answered"] = s["answered_once"] + sum(
        1 for r in requests if r["replies"] > 1)
    if latencies:
        latencies.sort()
        out["answer_s_median"] = round(statistics.median(latencies), 3)
        out["answer_s_max"] = round(latencies[-1], 1)
    return out, twice_boxes


def log_summary(messages_by_box, indices):
    """The most often repeated line of these boxes' logs, how often, and
    the lines that told of a queue's home node being away."""
    worst = (0, "", None)
    home_lines = 0
    total = 0
    for i in indices:
        counts = collections.Counter(messages_by_box.get(i, []))
        total += sum(counts.values())
        for text, c in counts.items():
            if "home node" in text:
                home_lines += c
            if c > worst[0]:
                worst = (c, text, i)
    return {"lines": total, "most_repeated": worst[0], "most_repeated_line": worst[1][:200],
            "most_repeated_box": worst[2], "home_node_lines": home_lines}


def outage(f, cluster, fleet, stream, dials, logs, kind, node, down_s, name):
    """One node away and back. `kind`: "stop" (in order) or "kill"."""
    boxes = fleet.boxes
    by_index = {b.index: b for b in boxes}
    homes = cluster.queue_nodes()
    on_node = [b for b in boxes if homes.get(b.queue) == node]
    others = [b for b in boxes if homes.get(b.queue) != node]
    # The stream and the served check stay with a node that stays up.
    keep = cluster.other_than(node)
    stream.move(cluster.urls[keep])
    check = f.ServedCheck(cluster.urls[keep])
    fleet.set_phase(name)
    logs.mark()
    f.log(f"{name}: node {node} ({len(on_node)} box queues there, {len(others)} elsewhere) "
          f"{'stopped in order' if kind == 'stop' else 'killed'}, back after {down_s} s")
    watch = Outage(f.ServedCheck(cluster.urls[keep]), boxes)
    t0 = time.monotonic()
    (cluster.stop if kind == "stop" else cluster.kill)(node)
    t_gone = time.monotonic()
    # A box that restarts while its queue's node is away (a shop that
    # switches its box off and on): it must serve its queue once the node
    # is back, like the others, without a line on every pass meanwhile.
    restarted = None
    if kind == "stop" and on_node and down_s >= fleet.restart_delay_s + 20:
        restarted = on_node[0]
        fleet.set_phase(name, expected_status=0)
        restarted.proc.send_signal(signal.SIGINT)
    time.sleep(max(0.0, down_s - (t_gone - t0)))
    t_start = time.monotonic()
    cluster.start(node)
    t_up = time.monotonic()
    f.log(f"{name}: node {node} up again ({t_up - t_start:.1f} s to start); waiting for "
          f"every box queue")
    t_served, unserved = f.wait_served(fleet, check, RECOVERY_BOUND_S)
    for b in unserved:
        b.failures.append(f"not served within {RECOVERY_BOUND_S} s of node {node}'s return "
                          f"({name})")
    longest = watch.stop()
    check.close()
    # The last requests' replies.
    time.sleep(DRAIN_S)
    t_end = time.monotonic()
    said = logs.since_mark()
    requests = stream.between(t0, t_end - ANSWER_BOUND_S)
    attempts, _ = dials.between(t0, t_end)
    peak, _ = f.peak_per_second(attempts, t0, t_end)
    if restarted is not None:
        if not any(e[2] == name and e[1] == 0 for e in restarted.ends):
            restarted.failures.append(f"did not end when told to ({name})")
    result = {"phase": name, "kind": kind, "node": node, "down_s": down_s,
              "restarted_box": restarted.index if restarted is not None else None,
              "stop_took_s": round(t_gone - t0, 1), "start_took_s": round(t_up - t_start, 1),
              "served_after_up_s": round(t_served - t_up, 1) if t_served else None,
              "dials": len(attempts), "peak_dials_per_s": peak,
              "load": round(os.getloadavg()[0], 2), "groups": {}}
    ended_total = 0
    for group, members in (("on_node", on_node), ("others", others)):
        idx = {b.index for b in members}
        summary, twice = summarise_requests([r for r in requests if r["box"] in idx],
                                            {i: said[i] for i in idx}, stream.gen, t0)
        ended = sum(1 for b in members for e in b.ends if e[2] == name and b is not restarted)
        ended_total += ended
        for i in twice:
            by_index[i].failures.append(f"carried out a request twice ({name})")
        lo = [longest.get(i, 0.0) for i in idx]
        result["groups"][group] = {
            "boxes": len(members),
            "unserved_longest_s": round(max(lo), 1) if lo else 0.0,
            "unserved_median_s": round(statistics.median(lo), 1) if lo else 0.0,
            "unserved_boxes": sum(1 for x in lo if x > 0),
            "requests": summary,
            "daemons_ended": ended,
            "log": log_summary(said, idx),
        }
    f.log(f"{name}: {json.dumps(result)}")
    return result


def rolling(f, cluster, fleet, stream, dials, logs):
    steps = []
    for node in range(cluster.count):
        steps.append(outage(f, cluster, fleet, stream, dials, logs, "stop", node, 0,
                            f"rolling-{node}"))
        fleet.set_phase("steady")
    return steps


def run(f, args, fleet, boxes, cluster, check, results):
    """The cluster's phases; `f` is fleet.py's module."""
    n = len(boxes)
    dials = f.DialCounter(cluster.port)
    stream = None
    try:
        # What the nodes hold before any box: the base of the figures per box.
        results["nodes_base"] = cluster.node_view()
        f.log(f"starting {n} daemons ({args.kavlo}), queues {args.queue_type}")
        t_start = time.monotonic()
        fleet.start_all()
        bound = f.START_BOUND_BASE_S + f.START_BOUND_PER_BOX_S * n
        t_served, unserved = f.wait_served(fleet, check, bound)
        if t_served is None:
            raise f.RunError(f"{len(unserved)} of {n} box queues had no consumer {bound:.0f} s "
                             f"after the start (first: {unserved[0].dir}/kavlo.log)")
        results["start_served_s"] = round(t_served - t_start, 1)
        fleet.set_phase("steady")
        f.log(f"every box queue served {results['start_served_s']} s after the start")
        stream = RequestStream(boxes, cluster.urls[0], args.request_every)
        logs = LogWatch(boxes)
        time.sleep(f.SETTLE_S)
        results["nodes"] = cluster.node_view()
        f.log(f"per node: {results['nodes']}")
        # The node that holds the most box queues goes away first: the worst
        # case for the boxes.
        homes = collections.Counter(cluster.queue_nodes().values())
        worst = max(range(cluster.count), key=lambda i: homes.get(i, 0))
        results["outages"] = []
        if args.node_down > 0:
            results["outages"].append(outage(f, cluster, fleet, stream, dials, logs, "stop",
                                             worst, args.node_down, f"stop-{args.node_down}s"))
            fleet.set_phase("steady")
            time.sleep(BETWEEN_PHASES_S)
        if args.kill_down > 0:
            homes = collections.Counter(cluster.queue_nodes().values())
            worst = max(range(cluster.count), key=lambda i: homes.get(i, 0))
            results["outages"].append(outage(f, cluster, fleet, stream, dials, logs, "kill",
                                             worst, args.kill_down, "kill"))
            fleet.set_phase("steady")
            time.sleep(BETWEEN_PHASES_S)
        if args.rolling:
            results["outages"] += rolling(f, cluster, fleet, stream, dials, logs)
        results["nodes_at_end"] = cluster.node_view()
        f.log(f"per node at the end: {results['nodes_at_end']}")
        results["stream_errors"] = len(stream.errors)
    finally:
        if stream:
            stream.stop()
        dials.stop()
    print_tables(results)


def print_tables(results):
    print()
    print(f"{results['boxes']} boxes, {results.get('queue_type')} queues")
    print()
    print("| outage | boxes | every queue served after the node's return | longest "
          "unserved | requests sent | answered once | answered again (remembered) | "
          "carried out twice | refused | never answered | slowest answer | daemons ended | "
          "most repeated log line | home-node lines | dials | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for o in results.get("outages", []):
        for group, g in o["groups"].items():
            r = g["requests"]
            print(f"| {o['phase']} | {g['boxes']} {'there' if group == 'on_node' else 'elsewhere'}"
                  f" | {o['served_after_up_s']} s | {g['unserved_longest_s']} s | "
                  f"{r.get('sent', 0)} | {r.get('answered_once', 0)} | "
                  f"{r.get('answered_again_remembered', 0)} | {r.get('carried_out_twice', 0)} | "
                  f"{r.get('refused', 0)} | {r.get('never_answered', 0)} | "
                  f"{r.get('answer_s_max', '-')} s | {g['daemons_ended']} | "
                  f"{g['log']['most_repeated']}× | {g['log']['home_node_lines']} | "
                  f"{o['dials']} | {o['load']} |")
    print(flush=True)
