#!/usr/bin/python3
# The guest's end of scripts/box-vm.sh: runs one shell command per TCP
# connection as root and answers its exit status and output. It listens on
# the guest's port 2222, which qemu forwards from this machine's loopback
# only; the guest's network reaches nothing else.
#
# Request: one JSON line {"cmd": TEXT, "timeout": SECONDS, "stdin": BASE64}.
# Answer:  one JSON line {"rc": N, "out": BASE64, "err": BASE64}; rc 124
# when the command ran out of its time (it is killed).
import base64
import json
import socketserver
import subprocess


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        req = json.loads(self.rfile.readline())
        stdin = base64.b64decode(req.get("stdin", ""))
        try:
            p = subprocess.run(["/bin/bash", "-c", req["cmd"]], input=stdin,
                               capture_output=True, timeout=req["timeout"])
            answer = {"rc": p.returncode, "out": p.stdout, "err": p.stderr}
        except subprocess.TimeoutExpired as e:
            err = (e.stderr or b"") + f"\nagent: timed out after {req['timeout']} s\n".encode()
            answer = {"rc": 124, "out": e.stdout or b"", "err": err}
        for k in ("out", "err"):
            answer[k] = base64.b64encode(answer[k]).decode()
        self.wfile.write(json.dumps(answer).encode() + b"\n")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


Server(("0.0.0.0", 2222), Handler).serve_forever()
