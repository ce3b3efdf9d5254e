#!/usr/bin/python3
# What asking a printer's state costs the print jobs, read from the kernel's
# own record of the printer's USB traffic: a usbmon text capture (the
# guest's /sys/kernel/debug/usb/usbmon/BUSu) taken while the jobs ran.
#
#   print-timing.py CAPTURE DEVICE_ADDRESS JOB_BYTES
#
# For each job of JOB_BYTES bytes (its bulk OUT transfer) on that device:
#   before  from the submission of the last GET_PORT_STATUS (control request
#           a1 01) before the job to the submission of the job: the port
#           status, reading away what waited on the IN endpoint, DLE EOT
#           written and its answers read;
#   answer  within that, from the completion of the DLE EOT bytes (the bulk
#           OUT transfer before the job) to the first answer's arrival on
#           bulk IN: the time the printer took to answer;
#   job     the job's own transfer, submission to completion;
#   after   from the job's completion to the first answer to the DLE EOT
#           asked after it (the next bulk OUT transfer), the port status
#           asked again in between when it is;
#   taken   within that, from the submission of those DLE EOT bytes to
#           their completion: how long the printer took to take them in
#           (the gadget's one receive request comes back only when the tap
#           has read the job).
# Prints the median and the slowest of each, in ms, and the number of jobs.
# Exits 1 when the capture holds no such job, or a job lacks a part.
import statistics
import sys

capture, address, job_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
WRAP = 1 << 32   # usbmon's text timestamps are microseconds modulo 2^32


def events():
    """(microseconds, S or C, kind with direction, setup or None, status, length)."""
    with open(capture) as f:
        for line in f:
            words = line.split()
            if len(words) < 5 or words[2] not in ("S", "C"):
                continue
            kind, _bus, dev, _ep = words[3].split(":")
            if int(dev) != address:
                continue
            rest = words[4:]
            setup = None
            status = 0
            if rest[0] == "s":
                setup, rest = rest[1:6], rest[6:]
            else:
                status, rest = int(rest[0].split(":")[0]), rest[1:]
            length = int(rest[0]) if rest and rest[0].lstrip("-").isdigit() else 0
            yield int(words[1]), words[2], kind, setup, status, length


def ms(t0, t1):
    return ((t1 - t0) % WRAP) / 1000


jobs = []
job = None
for t, ev, kind, setup, status, length in events():
    if ev == "S" and kind == "Ci" and setup and setup[0] == "a1" and setup[1] == "01" \
            and (job is None or "job_s" not in job):
        job = {"start": t}
        continue
    if job is None:
        continue
    if "job_s" not in job:
        # The DLE EOT questions are the bulk OUT transfer before the job.
        if ev == "C" and kind == "Bo" and status == 0:
            job["query_c"] = t
            job.pop("answer", None)
        elif ev == "C" and kind == "Bi" and status == 0 and length > 0 and "query_c" in job \
                and "answer" not in job:
            job["answer"] = ms(job["query_c"], t)
        elif ev == "S" and kind == "Bo" and length == job_bytes:
            job["job_s"] = t
    elif "job_c" not in job:
        if ev == "C" and kind == "Bo":
            if status != 0 or length != job_bytes:
                sys.exit(f"print-timing.py: a job's transfer ended with status {status}, "
                         f"{length} of {job_bytes} bytes")
            job["job_c"] = t
    elif "after_s" not in job:
        if ev == "S" and kind == "Bo":
            job["after_s"] = t
    elif "after_c" not in job:
        if ev == "C" and kind == "Bo":
            job["after_c"] = t
    elif ev == "C" and kind == "Bi" and status == 0 and length > 0:
        jobs.append({"before": ms(job["start"], job["job_s"]), "answer": job.get("answer"),
                     "job": ms(job["job_s"], job["job_c"]), "after": ms(job["job_c"], t),
                     "taken": ms(job["after_s"], job["after_c"])})
        job = None

if not jobs:
    sys.exit(f"print-timing.py: no job of {job_bytes} bytes with its state asked before and "
             f"answered after on device {address} in {capture}")
unanswered = sum(1 for j in jobs if j["answer"] is None)
if unanswered:
    sys.exit(f"print-timing.py: {unanswered} of {len(jobs)} jobs had no answer to DLE EOT before them")


def figure(name):
    values = [j[name] for j in jobs]
    return f"{statistics.median(values):.1f} ms (slowest {max(values):.1f})"


print(f"{job_bytes}-byte print on the USB bus, median of {len(jobs)} jobs (usbmon in the guest): "
      f"the state before the job {figure('before')}, of which the printer's answer "
      f"{figure('answer')}; the job's transfer {figure('job')}; the state after it {figure('after')}, "
      f"of which the printer taking in the question {figure('taken')}")
