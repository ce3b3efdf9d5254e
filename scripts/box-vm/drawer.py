#!/usr/bin/python3
# A USB cash drawer played through FunctionFS: one vendor-class interface
# with a bulk OUT endpoint (the open command arrives there; every packet is
# appended to OUT_LOG) and a bulk IN endpoint (each read gets a status packet
# whose first byte is taken from STATUS_FILE at that moment: "open" 0x80,
# anything else 0x00).
#
# The packet is that byte and 64 zero bytes: dummy_hcd emulates a one-packet
# FIFO on IN endpoints, into which it copies, and completes at once, a request
# of at most 64 bytes queued on an idle endpoint; the host's next read gets
# that copy, however old, so a one-byte status would always be one state
# late. A longer request stays queued until the host reads it.
#
#   drawer.py FFS_DIR UDC_FILE UDC STATUS_FILE OUT_LOG
#
# STATUS_FILE.offered names the state of the byte queued now ("open" or
# "closed"): after changing the script, wait until it matches.
#
# It writes the descriptors and strings to FFS_DIR/ep0 and then plugs the
# gadget in by writing UDC to UDC_FILE.
#
# A status byte queued on the IN endpoint is what the host's next read gets,
# even if the script changed since; so the queued byte is withdrawn every
# tick (an interrupted write dequeues its request) and queued afresh.
import os
import signal
import struct
import sys
import threading
import time

ffs, udc_file, udc, status_file, out_log = sys.argv[1:6]

# How long a queued status byte may be stale: the walk waits longer than this
# after changing the script.
tick_s = 0.2
# Pause after an endpoint error (the gadget unplugged): retry soon, without
# spinning.
retry_s = 0.05


def interface():
    return struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 2, 0xFF, 0, 0, 1)


def endpoint(address, max_packet):
    return struct.pack("<BBBBHB", 7, 5, address, 2, max_packet, 0)  # bulk


full_speed = interface() + endpoint(0x01, 64) + endpoint(0x82, 64)
high_speed = interface() + endpoint(0x01, 512) + endpoint(0x82, 512)
# FUNCTIONFS_DESCRIPTORS_MAGIC_V2, flags HAS_FS_DESC | HAS_HS_DESC, counts.
body = struct.pack("<II", 3, 3) + full_speed + high_speed
descriptors = struct.pack("<III", 3, 12 + len(body), 3) + body
text = b"Cash drawer\0"
strings = struct.pack("<IIII", 2, 16 + 2 + len(text), 1, 1) + struct.pack("<H", 0x0409) + text

ep0 = os.open(os.path.join(ffs, "ep0"), os.O_RDWR)
os.write(ep0, descriptors)
os.write(ep0, strings)
ep_out = os.open(os.path.join(ffs, "ep1"), os.O_RDWR)
ep_in = os.open(os.path.join(ffs, "ep2"), os.O_RDWR)


def quiet_thread(target):
    def run():
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM])
        target()
    threading.Thread(target=run, daemon=True).start()


def events():
    # The function's events (bind, enable, disable, ...): read so that they
    # do not pile up; logged for the journal.
    while True:
        try:
            data = os.read(ep0, 12 * 4)
        except OSError:
            time.sleep(retry_s)
            continue
        for i in range(0, len(data) - 11, 12):
            print("event", data[i + 8], flush=True)


def commands():
    while True:
        try:
            data = os.read(ep_out, 512)
        except OSError:
            time.sleep(retry_s)
            continue
        with open(out_log, "ab") as f:
            f.write(data)
        print("received", data.hex(), flush=True)


quiet_thread(events)
quiet_thread(commands)
with open(udc_file, "w") as f:
    f.write(udc)
print("plugged in on", udc, flush=True)


class Tick(Exception):
    pass


# The tick interrupts only the write of the status byte: the handler raises
# only while `writing` is set, which covers that write alone, and clears it
# first so that a second tick cannot raise in the except clause.
writing = False


def on_tick(signum, frame):
    global writing
    if writing:
        writing = False
        raise Tick()


def offer(state):
    with open(status_file + ".offered.tmp", "w") as f:
        f.write(state + "\n")
    os.replace(status_file + ".offered.tmp", status_file + ".offered")


signal.signal(signal.SIGALRM, on_tick)
signal.setitimer(signal.ITIMER_REAL, tick_s, tick_s)
offered = None
while True:
    try:
        with open(status_file) as f:
            state = "open" if f.read().strip() == "open" else "closed"
    except FileNotFoundError:
        state = "closed"
    byte = (b"\x80" if state == "open" else b"\x00") + bytes(64)
    if state != offered:
        offer(state)
        offered = state
    try:
        writing = True
        os.write(ep_in, byte)
        writing = False
    except Tick:
        continue
    except OSError:
        writing = False
        time.sleep(retry_s)
        continue
    print("sent status", byte[:1].hex(), flush=True)
