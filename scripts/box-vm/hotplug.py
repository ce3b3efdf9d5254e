#!/usr/bin/python3
# How fast the box notices a USB device plugged in or pulled out, timed in
# the guest on its own clock: the gadget's UDC file is written (the kernel
# connects or disconnects the device as a cable would), and then
#
#   unplug  the back end's record of the peripheral is polled until it says
#           UNAVAILABLE (the box told it);
#   plug    the peripheral's queue is asked, again and again, until it
#           answers as the device does: a drawer's "status" with "open" or
#           "closed", a printer's job with "OK" (while the device is away
#           its queue answers with the empty failure reply at once).
#
#   hotplug.py AMQP_URL SIM_URL BOX_UID ROUNDS DEVICE...
#
# DEVICE is NAME=GADGET:UDC:QUEUE:PERIPHERAL:BODY_FILE, one per device, e.g.
# "drawer=drawer:dummy_udc.1:ID-1a86-7584:BoxVM drawer:/root/status". Each
# round unplugs and plugs every device in turn; a device is left plugged.
# Prints, per device, the median and the worst of ROUNDS for each, and exits
# 1 when a change is not seen within the bound below.
import http.client
import json
import statistics
import sys
import time
import urllib.parse
import uuid

import pika

# A change not seen within this is a failure, not a slow figure: the 5 s
# poll alone would have seen it long before.
change_timeout_s = 30
# How long one request may wait for its reply before it is sent again.
reply_timeout_s = 5
# Between two looks at the back end's record, or two requests.
look_every_s = 0.02
# A device's pause after a change, before the next: what a cashier's hand
# takes at least; the device's own side (the drawer's program, the printer's
# tap) gets back to its node meanwhile.
pause_s = 1.0

gadgets = "/sys/kernel/config/usb_gadget"


class BackEnd:
    """The simulated back end's view of one box, over one kept-alive
    connection (each new connection costs a process on the far side)."""

    def __init__(self, url, box_uid):
        self.box_uid = box_uid
        parts = urllib.parse.urlsplit(url)
        self.host, self.port = parts.hostname, parts.port
        self.conn = None

    def status(self, peripheral):
        for attempt in (1, 2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection(self.host, self.port, timeout=10)
                self.conn.request("GET", "/sim/boxes")
                view = json.loads(self.conn.getresponse().read())
                break
            except (OSError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
                if attempt == 2:
                    raise
        for box in view["boxes"]:
            if box["kavloUid"] != self.box_uid:
                continue
            for p in box["peripherals"]:
                if p["name"] == peripheral:
                    return p["status"]
        return None


class Queues:
    """Requests as a back end sends them: default exchange, reply-to an
    exclusive queue, a fresh correlation id."""

    def __init__(self, url):
        self.conn = pika.BlockingConnection(pika.URLParameters(url))
        self.channel = self.conn.channel()
        self.reply_queue = self.channel.queue_declare("", exclusive=True).method.queue
        self.replies = {}
        self.channel.basic_consume(
            self.reply_queue, lambda _c, _m, p, b: self.replies.__setitem__(p.correlation_id, b),
            auto_ack=True, exclusive=True)

    def ask(self, queue, body):
        """The reply's body, or None when none came within reply_timeout_s."""
        cid = str(uuid.uuid4())
        self.channel.basic_publish("", queue, body, properties=pika.BasicProperties(
            reply_to=self.reply_queue, correlation_id=cid, content_type="text/plain"))
        t0 = time.monotonic()
        while cid not in self.replies:
            if time.monotonic() - t0 > reply_timeout_s:
                return None
            self.conn.process_data_events(time_limit=0.01)
        return self.replies.pop(cid)


def write_udc(gadget, udc):
    with open(f"{gadgets}/{gadget}/UDC", "w") as f:
        f.write(udc + "\n")


def until(what, check):
    """Milliseconds until check() holds, from now; exits past the bound."""
    t0 = time.monotonic()
    while not check():
        if time.monotonic() - t0 > change_timeout_s:
            sys.exit(f"hotplug.py: {what}: not seen within {change_timeout_s} s")
        time.sleep(look_every_s)
    return (time.monotonic() - t0) * 1000


def main():
    amqp_url, sim_url, box_uid, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    devices = []
    for argument in sys.argv[5:]:
        name, rest = argument.split("=", 1)
        gadget, udc, queue, peripheral, body_file = rest.split(":", 4)
        with open(body_file, "rb") as f:
            body = f.read()
        devices.append((name, gadget, udc, queue, peripheral, body))
    back_end = BackEnd(sim_url, box_uid)
    queues = Queues(amqp_url)
    served_replies = {b"open", b"closed", b"OK"}
    plug_ms = {d[0]: [] for d in devices}
    unplug_ms = {d[0]: [] for d in devices}
    for _ in range(rounds):
        for name, gadget, udc, queue, peripheral, body in devices:
            write_udc(gadget, "")
            unplug_ms[name].append(until(f"{name} unplugged, the back end's record UNAVAILABLE",
                                         lambda: back_end.status(peripheral) == "UNAVAILABLE"))
            time.sleep(pause_s)
            write_udc(gadget, udc)
            plug_ms[name].append(until(f"{name} plugged, its queue answering",
                                       lambda: queues.ask(queue, body) in served_replies))
            time.sleep(pause_s)
    queues.conn.close()
    for name, *_ in devices:
        for what, times in (("plug to served", plug_ms[name]),
                            ("unplug to UNAVAILABLE", unplug_ms[name])):
            print(f"{name} {what}: median {statistics.median(times):.0f} ms, "
                  f"worst {max(times):.0f} ms over {len(times)}")


main()
