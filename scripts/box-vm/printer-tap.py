#!/usr/bin/python3
# The paper of the printer gadget: reads what the host printed from DEVICE
# (/dev/g_printer0) and appends it to OUT. While the file HOLD exists it
# reads nothing, so a job larger than the gadget's queue stays in flight.
#
#   printer-tap.py DEVICE OUT HOLD
import os
import select
import sys
import time

device, out, hold = sys.argv[1:4]
# How often the hold file is looked at and a read is retried.
poll_ms = 50

fd = None
while True:
    if os.path.exists(hold):
        time.sleep(poll_ms / 1000)
        continue
    try:
        if fd is None:
            fd = os.open(device, os.O_RDWR)
        ready, _, _ = select.select([fd], [], [], poll_ms / 1000)
        if not ready:
            continue
        data = os.read(fd, 65536)
    except OSError as e:
        print("tap:", e, flush=True)
        if fd is not None:
            os.close(fd)
            fd = None
        time.sleep(0.5)
        continue
    if data:
        with open(out, "ab") as f:
            f.write(data)
        print("read", len(data), "bytes", flush=True)
