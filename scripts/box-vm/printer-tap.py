#!/usr/bin/python3
# The receipt printer behind the printer gadget, as an ESC/POS printer looks
# to its host: reads what the host sends from DEVICE (/dev/g_printer0),
# answers the real-time status questions in it, and appends the rest to OUT
# (the paper).
#
#   printer-tap.py DEVICE OUT HOLD STATE
#
# Questions. DLE EOT n (bytes 10 04 n, n 1 to 4) is taken out of the stream,
# as a printer takes it, and answered with one byte written to DEVICE, which
# the host reads on the bulk IN endpoint; the answers to the questions of one
# read go out in one write. Up to two bytes that may begin a question (10, or
# 10 04) at the end of a read are kept back until the next read, so that a
# question split between two reads is still found.
#
# Process-ID questions. GS ( H fn 48 (1d 28 48 06 00 30 30 d1 d2 d3 d4) is
# taken out of the stream too, and answered with 37 22 d1 d2 d3 d4 00 once
# what came before it is on the paper: at once in a state that prints
# (ready, silent), else when the printer is ready again. A question cut by
# the end of a read is kept back like a DLE EOT.
#
# State. STATE holds one word (no file: ready) naming the printer's state;
# it sets both the printer class's port status byte (what the host's
# GET_PORT_STATUS gets, set with the gadget's ioctl) and the answers:
#
#   ready             port 0x18 (selected, no error); every answer 0x12
#   paper-end         port 0x38 (paper empty as well); DLE EOT 2 0x32
#                     (stopped by paper end), 4 0x72 (paper end), 1 and 3 0x12
#   paper-end-escpos  the answers of paper-end, the port ready (0x18)
#   paper-end-port    port 0x38; the questions go unanswered
#   cover-open        port 0x18; DLE EOT 1 0x1a (off line), 2 0x16 (cover
#                     open), 3 and 4 0x12
#   silent            port 0x18; the questions go unanswered
#
# STATE.applied holds the state in force and the port status byte read back
# from the gadget ("paper-end 0x38"): after changing STATE, wait until it
# names the new state.
#
# Hold. While the file HOLD exists nothing is read, so that a job larger than
# the gadget's queue stays in flight. When HOLD holds a number, that many
# bytes of paper are read first (whole reads: at least that many), then
# nothing.
#
# The node stays open the whole time: the gadget reports "selected" only
# while it is. An answer is written without blocking: when the gadget has no
# free request for it (earlier answers the host has not read), the write is
# retried for at most answer_timeout_s and then given up, so that the tap
# never hangs on a host that does not read.
import fcntl
import os
import select
import sys
import time

device, out, hold, state_file = sys.argv[1:5]
# How often the hold and state files are looked at and a read is retried.
poll_ms = 50
# How long an answer may wait for the gadget to take it.
answer_timeout_s = 1.0

GADGET_GET_PRINTER_STATUS = 0x80016721
GADGET_SET_PRINTER_STATUS = 0xC0016722

READY = {1: 0x12, 2: 0x12, 3: 0x12, 4: 0x12}
PAPER_END = {1: 0x12, 2: 0x32, 3: 0x12, 4: 0x72}
COVER_OPEN = {1: 0x1A, 2: 0x16, 3: 0x12, 4: 0x12}
# Each state: the port status byte and the answers (None: none).
STATES = {
    "ready": (0x18, READY),
    "paper-end": (0x38, PAPER_END),
    "paper-end-escpos": (0x18, PAPER_END),
    "paper-end-port": (0x38, None),
    "cover-open": (0x18, COVER_OPEN),
    "silent": (0x18, None),
}
# The states in which a process-ID question is answered: the printer prints.
PRINTING = {"ready", "silent"}
PROCESS_ID = b"\x1d\x28\x48\x06\x00\x30\x30"
PROCESS_ID_SIZE = len(PROCESS_ID) + 4


def wanted_state():
    try:
        with open(state_file) as f:
            word = f.read().strip()
    except FileNotFoundError:
        return "ready"
    if word not in STATES:
        print("tap: unknown state", repr(word), "in", state_file, flush=True)
        return None
    return word


def apply_state(fd, word):
    fcntl.ioctl(fd, GADGET_SET_PRINTER_STATUS, STATES[word][0])
    port = fcntl.ioctl(fd, GADGET_GET_PRINTER_STATUS, 0) & 0xFF
    with open(state_file + ".applied.tmp", "w") as f:
        f.write(f"{word} 0x{port:02x}\n")
    os.replace(state_file + ".applied.tmp", state_file + ".applied")
    print("state", word, f"port status 0x{port:02x}", flush=True)


def split_questions(data):
    """The paper in data, the DLE EOT questions' n in order, the process-ID
    questions' ids in order, and the bytes kept back."""
    paper = bytearray()
    questions = []
    ids = []
    i = 0
    while True:
        starts = [j for j in (data.find(b"\x10", i), data.find(b"\x1d", i)) if j >= 0]
        if not starts:
            paper += data[i:]
            return bytes(paper), questions, ids, b""
        j = min(starts)
        paper += data[i:j]
        if data[j] == 0x10:
            head = data[j:j + 3]
            if head in (b"\x10", b"\x10\x04"):  # the end of the read: may go on
                return bytes(paper), questions, ids, bytes(head)
            if head[1] == 0x04 and 1 <= head[2] <= 4:
                questions.append(head[2])
                i = j + 3
                continue
        else:
            head = data[j:j + PROCESS_ID_SIZE]
            if len(head) < PROCESS_ID_SIZE and PROCESS_ID.startswith(head[:len(PROCESS_ID)]):
                return bytes(paper), questions, ids, bytes(head)  # may go on
            if head.startswith(PROCESS_ID):
                ids.append(head[len(PROCESS_ID):])
                i = j + PROCESS_ID_SIZE
                continue
        paper.append(data[j])
        i = j + 1


def answer(fd, answers):
    deadline = time.monotonic() + answer_timeout_s
    while True:
        try:
            os.write(fd, answers)
            return True
        except BlockingIOError:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            select.select([], [fd], [], left)


fd = None
state = None      # the state in force
carry = b""       # the start of a question, kept back from the last read
withheld = []     # process-ID questions to answer once the printer prints
budget = None     # bytes of paper still to read before a numbered hold stops the reads


def confirm(fd, ids):
    """Answers process-ID questions: what came before them is on the paper."""
    answers = b"".join(b"\x37\x22" + i + b"\x00" for i in ids)
    try:
        sent = answer(fd, answers)
    except OSError as e:
        sent = False
        print("tap: confirming:", e, flush=True)
    print("process ids", [i.decode("latin-1") for i in ids],
          "confirmed" if sent else "NOT confirmed (no free request)", flush=True)


def held():
    global budget
    try:
        with open(hold) as f:
            text = f.read().strip()
    except FileNotFoundError:
        budget = None
        return False
    if not text.isdigit():
        return True
    if budget is None:
        budget = int(text)
    return budget <= 0


while True:
    try:
        if fd is None:
            fd = os.open(device, os.O_RDWR | os.O_NONBLOCK)
            state = None
            carry = b""
        word = wanted_state()
        if word is not None and word != state:
            apply_state(fd, word)
            state = word
            if state in PRINTING and withheld:
                confirm(fd, withheld)
                withheld = []
        if held():
            time.sleep(poll_ms / 1000)
            continue
        ready, _, _ = select.select([fd], [], [], poll_ms / 1000)
        if not ready:
            continue
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            continue
    except OSError as e:
        print("tap:", e, flush=True)
        if fd is not None:
            os.close(fd)
            fd = None
        # Unplugged, the node fails until the cable is back: the printer is
        # online again as soon as it is, as a real one is.
        time.sleep(poll_ms / 1000)
        continue
    if not data:
        continue
    paper, questions, ids, carry = split_questions(carry + data)
    if questions:
        table = STATES[state][1]
        if table is None:
            print("questions", questions, "left unanswered", flush=True)
        else:
            answers = bytes(table[n] for n in questions)
            try:
                sent = answer(fd, answers)
            except OSError as e:
                sent = False
                print("tap: answering:", e, flush=True)
            print("questions", questions, "answered" if sent else "NOT answered (no free request)",
                  answers.hex(), flush=True)
    if paper:
        with open(out, "ab") as f:
            f.write(paper)
        if budget is not None:
            budget -= len(paper)
    if ids:
        if state in PRINTING:
            confirm(fd, ids)
        else:
            withheld += ids
            print("process ids", [i.decode("latin-1") for i in ids], "withheld in", state,
                  flush=True)
    print("read", len(data), "bytes,", len(paper), "of paper", flush=True)
