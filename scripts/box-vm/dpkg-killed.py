#!/usr/bin/python3
# dpkg killed in the middle of unpacking a package, as a power cut or an
# impatient hand would leave it: dpkg -i DEB runs, and the moment one of the
# package's new files is being put in place (a FILE.dpkg-new exists), dpkg
# gets SIGKILL.
#
#   dpkg-killed.py DEB FILE
#
# Prints "killed" when dpkg was killed during the unpack, and exits 1 when
# it ended before the file appeared or did not start.
import os
import signal
import subprocess
import sys
import time

deb, path = sys.argv[1], sys.argv[2]
bound_s = 120
dpkg = subprocess.Popen(["dpkg", "-i", deb], stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
t0 = time.monotonic()
while dpkg.poll() is None and time.monotonic() - t0 < bound_s:
    if os.path.exists(path + ".dpkg-new"):
        os.kill(dpkg.pid, signal.SIGKILL)
        dpkg.wait()
        print("killed")
        sys.exit(0)
    time.sleep(0.0005)
if dpkg.poll() is None:
    dpkg.kill()
    sys.exit(f"dpkg-killed.py: dpkg did not reach {path} within {bound_s} s")
sys.exit(f"dpkg-killed.py: dpkg ended (status {dpkg.returncode}) before {path}.dpkg-new was seen")
