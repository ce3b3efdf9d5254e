#!/usr/bin/python3
# Round trips of requests to a box's queues, timed on this machine over one
# broker connection, as tools/kavlo-request sends them (default exchange,
# reply-to an exclusive server-named queue, a fresh correlation id).
#
#   roundtrips.py AMQP_URL COUNT NAME=QUEUE:BODY_FILE ...
#
# Prints, per NAME, the median and the slowest of COUNT round trips in ms.
# Exits 1 when a reply does not come within the bound below.
import statistics
import sys
import time
import uuid

import pika

# One reply's bound: a request to a guest run by translation takes about a
# second at worst; this is far beyond it.
reply_timeout_s = 60

url, count = sys.argv[1], int(sys.argv[2])
conn = pika.BlockingConnection(pika.URLParameters(url))
channel = conn.channel()
reply_queue = channel.queue_declare("", exclusive=True, auto_delete=True).method.queue
replies = {}
channel.basic_consume(reply_queue, lambda _c, _m, p, b: replies.__setitem__(p.correlation_id, b),
                      auto_ack=True, exclusive=True)
for request in sys.argv[3:]:
    name, rest = request.split("=", 1)
    queue, body_file = rest.split(":", 1)
    with open(body_file, "rb") as f:
        body = f.read()
    times = []
    for _ in range(count):
        cid = str(uuid.uuid4())
        t0 = time.monotonic()
        channel.basic_publish("", queue, body, properties=pika.BasicProperties(
            reply_to=reply_queue, correlation_id=cid, content_type="text/plain"))
        while cid not in replies:
            if time.monotonic() - t0 > reply_timeout_s:
                sys.exit(f"roundtrips.py: no reply from {queue} within {reply_timeout_s} s")
            conn.process_data_events(time_limit=0.01)
        times.append((time.monotonic() - t0) * 1000)
        replies.pop(cid)
    print(f"{name}: median {statistics.median(times):.0f} ms, slowest {max(times):.0f} ms "
          f"over {count} requests of {len(body)} bytes")
conn.close()
