#!/usr/bin/python3
"""Tests of the simulated back end (kavlo-sim) over real HTTP and of the
request tool (kavlo-request) against the private broker.

    tools_test.py SimulatorTest    needs nothing but python3
    tools_test.py RequestTest      needs the private broker (KAVLO_TEST_AMQP_URL)
"""

import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIM = os.path.join(TOOLS, "kavlo-sim")
REQUEST = os.path.join(TOOLS, "kavlo-request")
BROKER_FOR_SIM = "amqp://guest:secret-pw@localhost:5672/%2f"
# Start-up of the simulator, and any one answer of it.
START_TIMEOUT_S = 10
ANSWER_TIMEOUT_S = 10


class Simulator:
    """kavlo-sim serving on a free port, for the life of a test."""

    def __init__(self, *extra):
        self.dir = tempfile.TemporaryDirectory()
        port_file = os.path.join(self.dir.name, "port")
        self.proc = subprocess.Popen(
            [SIM, "serve", "--broker-url", BROKER_FOR_SIM, "--port", "0", "--port-file",
             port_file, "--quiet", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_TIMEOUT_S
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("kavlo-sim did not start: " + self.proc.stdout.read().decode())
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())

    def call(self, method, path, body=None, headers=None, raw=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=ANSWER_TIMEOUT_S)
        data = raw if raw is not None else (json.dumps(body) if body is not None else None)
        all_headers = {"Content-Type": "application/json"}
        all_headers.update(headers or {})
        conn.request(method, path, body=data, headers=all_headers)
        rsp = conn.getresponse()
        text = rsp.read()
        conn.close()
        ctype = rsp.getheader("Content-Type", "")
        return rsp.status, json.loads(text) if "json" in ctype else text.decode()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=ANSWER_TIMEOUT_S)
        self.proc.stdout.close()
        self.dir.cleanup()


class SimulatorTest(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator()
        self.addCleanup(self.sim.stop)

    def create(self):
        status, box = self.sim.call("POST", "/kavlos", {})
        self.assertEqual(status, 200)
        return box

    def poll(self, box, identifier=None):
        return self.sim.call("POST", "/kavlos/" + box["kavloUid"],
                             {"deviceIdentifier": identifier or box["deviceIdentifier"]})

    def enrolled(self):
        box = self.create()
        status, _ = self.sim.call("POST", "/sim/approve", {"code": box["activationCode"]})
        self.assertEqual(status, 200)
        status, answer = self.poll(box)
        self.assertEqual(status, 200)
        return box, {"Authorization": "Bearer " + answer["kavloToken"]}

    def test_device_authorisation_flow(self):
        box = self.create()
        self.assertTrue(box["activationCode"] and box["deviceIdentifier"] and box["kavloUid"])
        other = self.create()
        self.assertNotEqual(box["kavloUid"], other["kavloUid"])

        # Pending until the code is entered; a wrong identifier or box is refused.
        self.assertEqual(self.poll(box), (400, {"error": "authorization_pending"}))
        self.assertEqual(self.poll(box, "someone-else"), (400, {"error": "invalid_grant"}))
        self.assertEqual(self.sim.call("POST", "/kavlos/nope", {"deviceIdentifier": "x"}),
                         (404, {"error": "not_found"}))

        # The page's form: a code typed in lower case with blanks counts; an
        # unknown one says so on the page.
        typed = " " + box["activationCode"].lower().replace("-", " ") + " "
        status, _ = self.sim.call(
            "POST", "/sim/approve", raw="code=" + typed.replace(" ", "+"),
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 303)
        status, _ = self.sim.call("POST", "/sim/approve", {"code": "ZZZZ-ZZZZ"})
        self.assertEqual(status, 404)

        status, answer = self.poll(box)
        self.assertEqual(status, 200)
        self.assertEqual(answer["connectionString"], BROKER_FOR_SIM)
        self.assertEqual(answer["kavloUid"], box["kavloUid"])
        self.assertGreater(len(answer["kavloToken"]), 20)
        self.assertEqual(self.poll(box)[1]["kavloToken"], answer["kavloToken"])
        self.assertEqual(self.poll(other), (400, {"error": "authorization_pending"}))

        # Neither the page nor the JSON view shows the token or the password.
        _, page = self.sim.call("GET", "/")
        _, view = self.sim.call("GET", "/sim/boxes")
        for shown in (page, json.dumps(view)):
            self.assertNotIn(answer["kavloToken"], shown)
            self.assertNotIn("secret-pw", shown)
        self.assertIn(box["kavloUid"], page)

    def test_slow_down_for_polls_too_close_together(self):
        sim = Simulator("--slow-down-ms", "60000")
        self.addCleanup(sim.stop)
        _, box = sim.call("POST", "/kavlos", {})
        poll = {"deviceIdentifier": box["deviceIdentifier"]}
        self.assertEqual(sim.call("POST", "/kavlos/" + box["kavloUid"], poll)[1]["error"],
                         "authorization_pending")
        self.assertEqual(sim.call("POST", "/kavlos/" + box["kavloUid"], poll)[1]["error"],
                         "slow_down")

    def test_peripherals_are_kept_and_need_the_token(self):
        box, auth = self.enrolled()
        uid = box["kavloUid"]
        pid = uid + "-04b8-0202"
        create = {"identifier": pid, "name": "Front printer", "peripheralUid": pid,
                  "status": "AVAILABLE", "type": "RECEIPT_PRINTER"}
        path = "/kavlos/%s/peripherals" % uid
        for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "tok"}):
            self.assertEqual(self.sim.call("POST", path, create, headers),
                             (401, {"error": "unauthorized"}))
        status, record = self.sim.call("POST", path, create, auth)
        self.assertEqual(status, 200)
        self.assertEqual(record, {"kavloPeripheralUid": pid, "kavloUid": uid, "identifier": pid,
                                  "name": "Front printer", "status": "AVAILABLE",
                                  "type": "RECEIPT_PRINTER"})
        # A second create answers the record with an error.
        status, again = self.sim.call("POST", path, create, auth)
        self.assertEqual(status, 409)
        self.assertEqual(again["kavloPeripheralUid"], pid)
        self.assertIn("error", again)

        status, updated = self.sim.call("PUT", path + "/" + pid,
                                        {"type": "RECEIPT_PRINTER", "status": "UNAVAILABLE"}, auth)
        self.assertEqual((status, updated["status"], updated["name"]),
                         (200, "UNAVAILABLE", "Front printer"))
        self.assertEqual(self.sim.call("PUT", path + "/unknown", {"type": "X"}, auth)[0], 404)

        _, view = self.sim.call("GET", "/sim/boxes")
        [shown] = [b for b in view["boxes"] if b["kavloUid"] == uid]
        self.assertEqual([(p["kavloPeripheralUid"], p["status"]) for p in shown["peripherals"]],
                         [(pid, "UNAVAILABLE")])

    def test_bad_input_is_refused_and_the_simulator_keeps_serving(self):
        box, auth = self.enrolled()
        path = "/kavlos/%s/peripherals" % box["kavloUid"]
        cases = [
            ("POST", "/kavlos", "[1, 2", {}, 400),
            ("POST", "/kavlos", "[]", {}, 400),
            ("POST", "/kavlos", "\xff\xfe", {}, 400),
            ("POST", "/kavlos", "[" * 100000, {}, 413),
            ("POST", "/kavlos", '{"a":' * 20000 + "1" + "}" * 20000, {}, 413),
            ("POST", "/kavlos", '[' * 5000 + ']' * 5000, {}, 400),
            ("POST", path, json.dumps({"type": "X"}), auth, 400),
            ("POST", path, json.dumps({"identifier": 7, "type": "X"}), auth, 400),
            ("POST", path, json.dumps({"identifier": "i" * 5000, "type": "X"}), auth, 400),
            ("POST", path, json.dumps({"identifier": "i", "type": ["X"]}), auth, 400),
            ("PUT", path + "/x", json.dumps({"name": "no type"}), auth, 400),
            ("POST", "/kavlos/%2F..%2F/peripherals", json.dumps({"identifier": "i", "type": "X"}),
             auth, 404),
            ("GET", "/kavlos", None, {}, 404),
            ("DELETE", "/kavlos", None, {}, 501),
            ("POST", "/sim/approve", "code=%ff%fe", {"Content-Type": "text/plain"}, 303),
            ("POST", "/sim/health", json.dumps({"status": "MAYBE"}), {}, 400),
        ]
        for method, target, raw, headers, expected in cases:
            with self.subTest(method=method, target=target, raw=(raw or "")[:30]):
                status, _ = self.sim.call(method, target, raw=raw, headers=headers)
                self.assertEqual(status, expected)

        # A declared length far beyond the limit is refused without reading.
        conn = http.client.HTTPConnection("127.0.0.1", self.sim.port, timeout=ANSWER_TIMEOUT_S)
        conn.putrequest("POST", "/kavlos")
        conn.putheader("Content-Length", str(10 ** 12))
        conn.endheaders()
        self.assertEqual(conn.getresponse().status, 413)
        conn.close()

        # A client that connects and sends nothing, and garbage on the wire.
        idle = socket.create_connection(("127.0.0.1", self.sim.port))
        self.addCleanup(idle.close)
        for garbage in (b"\x00\x01GARBAGE \xff\r\n\r\n", b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 200,
                        b"\xff" * 70000 + b"\r\n"):
            with socket.create_connection(("127.0.0.1", self.sim.port)) as s:
                s.settimeout(ANSWER_TIMEOUT_S)
                s.sendall(garbage)
                s.shutdown(socket.SHUT_WR)
                while s.recv(4096):
                    pass

        self.assertEqual(self.sim.call("GET", "/health")[0], 200)
        self.assertIsNone(self.sim.proc.poll())

    def test_the_page_escapes_what_boxes_send(self):
        box, auth = self.enrolled()
        path = "/kavlos/%s/peripherals" % box["kavloUid"]
        evil = "<script>alert(1)</script>"
        status, _ = self.sim.call("POST", path, {"identifier": "p1", "name": evil, "type": evil},
                                  auth)
        self.assertEqual(status, 200)
        _, page = self.sim.call("GET", "/?message=" + "%3Cb%3Ehi")
        self.assertNotIn("<script>", page)
        self.assertNotIn("<b>hi", page)
        self.assertIn("&lt;script&gt;", page)

    def test_health_can_be_taken_down_for_a_box_to_see(self):
        self.assertEqual(self.sim.call("GET", "/health")[1]["status"], "OK")
        self.assertEqual(self.sim.call("POST", "/sim/health", {"status": "DOWN"})[0], 200)
        status, health = self.sim.call("GET", "/health")
        self.assertEqual((status, health["status"]), (503, "DOWN"))

    def test_counters_count_each_box_call_by_status(self):
        self.sim.call("GET", "/health")
        self.sim.call("POST", "/sim/health", {"status": "DOWN"})
        self.sim.call("GET", "/health")
        self.sim.call("GET", "/health")
        self.sim.call("POST", "/kavlos/nope", {"deviceIdentifier": "x"})
        self.sim.call("GET", "/")  # the page is not a box call
        status, counters = self.sim.call("GET", "/sim/counters")
        self.assertEqual(status, 200)
        self.assertEqual(counters["calls"],
                         {"health": {"200": 1, "503": 2}, "token": {"404": 1}})

    def test_boxes_added_to_a_state_file_are_served_as_approved(self):
        state = os.path.join(self.sim.dir.name, "fleet.json")
        added = subprocess.run([SIM, "add-boxes", "3", "--state", state], capture_output=True,
                               text=True, timeout=ANSWER_TIMEOUT_S, check=True)
        boxes = [json.loads(line) for line in added.stdout.splitlines()]
        self.assertEqual(len({b["kavloUid"] for b in boxes}), 3)
        sim = Simulator("--state", state)
        self.addCleanup(sim.stop)
        for box in boxes:
            status, answer = sim.call("POST", "/kavlos/" + box["kavloUid"],
                                      {"deviceIdentifier": box["deviceIdentifier"]})
            self.assertEqual((status, answer["kavloToken"]), (200, box["token"]))

    def test_state_file_keeps_boxes_across_a_restart(self):
        state = os.path.join(self.sim.dir.name, "state.json")
        first = Simulator("--state", state)
        _, box = first.call("POST", "/kavlos", {})
        first.call("POST", "/sim/approve", {"code": box["activationCode"]})
        _, answer = first.call("POST", "/kavlos/" + box["kavloUid"],
                               {"deviceIdentifier": box["deviceIdentifier"]})
        first.stop()
        self.assertEqual(os.stat(state).st_mode & 0o777, 0o600)
        second = Simulator("--state", state)
        self.addCleanup(second.stop)
        status, again = second.call("POST", "/kavlos/" + box["kavloUid"],
                                    {"deviceIdentifier": box["deviceIdentifier"]})
        self.assertEqual((status, again["kavloToken"]), (200, answer["kavloToken"]))

        # A state file it cannot use stops the start, saying why.
        for broken in ("{", '{"boxes": []}', '{"boxes": {"b": {"kavloUid": "b"}}}'):
            bad = os.path.join(self.sim.dir.name, "bad.json")
            with open(bad, "w") as f:
                f.write(broken)
            with self.assertRaisesRegex(RuntimeError, "cannot read the state file"):
                Simulator("--state", bad)


def run_request(*args, timeout_s=30):
    proc = subprocess.run([REQUEST, *args], capture_output=True, timeout=timeout_s)
    return proc.returncode, proc.stdout, proc.stderr.decode()


class RequestTest(unittest.TestCase):
    """kavlo-request against a responder on the private broker."""

    @classmethod
    def setUpClass(cls):
        import pika
        cls.pika = pika
        cls.url = os.environ.get("KAVLO_TEST_AMQP_URL", "")
        if not cls.url.startswith("amqp://"):
            raise RuntimeError("KAVLO_TEST_AMQP_URL is not set: start the private broker "
                               "(scripts/broker.sh start DIR && source DIR/broker.env)")

    def setUp(self):
        self.queue = "tools-test-" + uuid.uuid4().hex[:8]
        conn = self.pika.BlockingConnection(self.pika.URLParameters(self.url))
        self.addCleanup(conn.close)
        conn.channel().queue_declare(self.queue, auto_delete=True)
        self.admin = conn

    def serve(self, answer):
        """Answers requests on the queue from a thread; returns what it saw."""
        seen = []
        ready = threading.Event()

        def run():
            conn = self.pika.BlockingConnection(self.pika.URLParameters(self.url))
            ch = conn.channel()

            def on_request(channel, method, props, body):
                seen.append((body, props.reply_to, props.correlation_id))
                channel.basic_publish("", props.reply_to, answer(body),
                                      self.pika.BasicProperties(
                                          correlation_id=props.correlation_id))
                channel.basic_ack(method.delivery_tag)

            ch.basic_consume(self.queue, on_request)
            ready.set()
            deadline = time.monotonic() + 30
            while not stop.is_set() and time.monotonic() < deadline:
                conn.process_data_events(time_limit=0.1)
            conn.close()

        stop = threading.Event()
        worker = threading.Thread(target=run)
        worker.start()
        self.addCleanup(lambda: (stop.set(), worker.join()))
        ready.wait(10)
        return seen

    def test_prints_the_reply_exactly_and_sends_request_bytes_unchanged(self):
        seen = self.serve(lambda body: b"reply to " + body)
        code, out, err = run_request("--url", self.url, self.queue, "version")
        self.assertEqual((code, out), (0, b"reply to version"), err)

        data = bytes(range(256)) * 40
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            code, out, err = run_request("--url", self.url, self.queue, "--file", f.name)
        self.assertEqual((code, out), (0, b"reply to " + data), err)

        for body, reply_to, correlation_id in seen:
            self.assertTrue(reply_to.startswith("amq.gen-"))
            self.assertTrue(correlation_id)
        self.assertNotEqual(seen[0][2], seen[1][2])

    def test_time_out_and_missing_queue_give_their_exit_status(self):
        code, out, err = run_request("--url", self.url, "--timeout", "1", self.queue, "status")
        self.assertEqual((code, out), (3, b""))
        self.assertIn("no reply", err)
        code, _, err = run_request("--url", self.url, "no-such-queue-" + self.queue, "status")
        self.assertEqual(code, 4)
        self.assertIn("no queue named", err)
        code, _, err = run_request("--url", "http://x", self.queue, "status")
        self.assertEqual(code, 1)
        code, _, err = run_request("--url", self.url, self.queue, "--file", "/nonexistent")
        self.assertEqual(code, 1)
        self.assertIn("cannot read", err)


if __name__ == "__main__":
    unittest.main()
