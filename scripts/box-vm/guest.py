#!/usr/bin/python3
# This machine's end of the guest agent (agent.py): runs one shell command in
# the guest, with the contents of INPUT_FILE (if given) as its standard input,
# writes its output here and exits with its status.
#
#   guest.py PORT TIMEOUT_S COMMAND [INPUT_FILE]
#
# Exit status 125 when the agent cannot be reached or does not answer (the
# socket's time-out is the command's plus a margin for the translated guest).
import base64
import json
import socket
import sys

port, timeout, cmd = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
stdin = b""
if len(sys.argv) > 4:
    with open(sys.argv[4], "rb") as f:
        stdin = f.read()
# Beyond the command's own time: connecting and answering through qemu's
# user-mode network on a loaded machine.
margin_s = 30
try:
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.settimeout(timeout + margin_s)
        s.sendall(json.dumps({"cmd": cmd, "timeout": timeout,
                              "stdin": base64.b64encode(stdin).decode()}).encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    answer = json.loads(data)
except (OSError, ValueError) as e:
    print(f"guest.py: no answer from the guest agent on port {port}: {e}", file=sys.stderr)
    sys.exit(125)
sys.stdout.buffer.write(base64.b64decode(answer["out"]))
sys.stderr.buffer.write(base64.b64decode(answer["err"]))
sys.exit(answer["rc"])
