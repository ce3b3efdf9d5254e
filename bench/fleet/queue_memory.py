"""What a box's queue costs each node of a three-node cluster, per queue
type: for sizing a fleet, beside the per-box link figures of fleet.sh.

For each type a fresh cluster (scripts/cluster.sh) is started, left to
settle, and each node's resident memory (the VM's, from /proc) and data
directory are read. Then K durable queues of that type are declared, spread
over the nodes as HAProxy spreads the boxes' links, and one request goes
through each (published with a confirm, taken and acknowledged), as a box
queue's life begins. After the same settling the nodes are read again; the
difference, divided by K, is one queue's cost on each node.

    /usr/bin/python3 bench/fleet/queue_memory.py [--queues K] [--settle S]

Runs as root (the cluster's nodes run as root, as scripts/broker.sh's do).
Nothing here is a box: links, channels and consumers are not counted; the
single broker's per-box figures count them.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pika

from cluster_run import read_cluster_env

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLUSTER = os.path.join(ROOT, "scripts", "cluster.sh")
REQUEST = b"version"


def rss_kib(pid_file):
    with open(pid_file) as fh:
        pid = fh.read().strip()
    with open(f"/proc/{pid}/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for pid {pid}")


def disk_kib(path):
    out = subprocess.run(["du", "-sk", path], capture_output=True, text=True, check=True)
    return int(out.stdout.split()[0])


def read_nodes(env, directory):
    count = int(env["KAVLO_CLUSTER_NODES"])
    return [{"rss": rss_kib(env[f"KAVLO_CLUSTER_PID{i}"]),
             "disk": disk_kib(os.path.join(directory, f"n{i}", "mnesia"))}
            for i in range(count)]


def declare_and_use(env, queue_type, k):
    count = int(env["KAVLO_CLUSTER_NODES"])
    links = [pika.BlockingConnection(pika.URLParameters(env[f"KAVLO_CLUSTER_URL{i}"]))
             for i in range(count)]
    try:
        channels = [link.channel() for link in links]
        for ch in channels:
            ch.confirm_delivery()
        for q in range(k):
            ch = channels[q % count]
            name = f"sizing-{queue_type}-{q}"
            ch.queue_declare(name, durable=True, arguments={"x-queue-type": queue_type})
            ch.basic_publish("", name, REQUEST, mandatory=True)
            method, _props, _body = None, None, None
            for _ in range(100):
                method, _props, _body = ch.basic_get(name, auto_ack=False)
                if method:
                    break
                time.sleep(0.01)
            if not method:
                raise RuntimeError(f"the request to {name} never came out")
            ch.basic_ack(method.delivery_tag)
    finally:
        for link in links:
            link.close()


def measure(queue_type, k, settle_s):
    directory = tempfile.mkdtemp(prefix=f"kavlo-qmem-{queue_type}.")
    subprocess.run([CLUSTER, "start", directory, "3"], check=True, stdout=subprocess.DEVNULL)
    try:
        env = read_cluster_env(directory)
        time.sleep(settle_s)
        before = read_nodes(env, directory)
        t0 = time.monotonic()
        declare_and_use(env, queue_type, k)
        took = time.monotonic() - t0
        time.sleep(settle_s)
        after = read_nodes(env, directory)
    except BaseException:
        print(f"the cluster's directory is kept: {directory}", file=sys.stderr)
        raise
    finally:
        subprocess.run([CLUSTER, "stop", directory], check=False, stdout=subprocess.DEVNULL)
    # Its figures read, the cluster's data (about 90 MiB for 2,000 quorum
    # queues) is of no further use.
    shutil.rmtree(directory)
    return before, after, took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--queues", type=int, default=1000)
    parser.add_argument("--settle", type=float, default=60)
    parser.add_argument("--types", default="classic,quorum")
    args = parser.parse_args()
    print(f"{args.queues} queues per type, {args.settle:.0f} s settling; per node: "
          "resident memory and data directory, before and after; the cost of one queue")
    for queue_type in args.types.split(","):
        before, after, took = measure(queue_type, args.queues, args.settle)
        print(f"{queue_type}: declared and used in {took:.1f} s "
              f"({1000 * took / args.queues:.1f} ms a queue)")
        for i, (b, a) in enumerate(zip(before, after)):
            print(f"  node {i}: rss {b['rss'] / 1024:.0f} -> {a['rss'] / 1024:.0f} MiB "
                  f"({(a['rss'] - b['rss']) / args.queues:.1f} KiB a queue), "
                  f"data {b['disk'] / 1024:.1f} -> {a['disk'] / 1024:.1f} MiB "
                  f"({(a['disk'] - b['disk']) / args.queues:.1f} KiB a queue)")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
