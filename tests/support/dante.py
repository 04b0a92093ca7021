"""danted (SOCKS4 and SOCKS5 without login) on a free loopback port, for
tests: Dante(root).start() returns once it accepts connections (or raises
unittest.SkipTest where danted is missing or does not start); stop() ends
it by its process group."""
import os
import shutil
import signal
import socket
import subprocess
import time
import unittest

from innserver import free_port


class Dante:
    def __init__(self, root):
        self.root = root
        self.proc = None
        self.port = 0

    def start(self):
        program = shutil.which("danted") or "/usr/sbin/danted"
        if not os.access(program, os.X_OK):
            raise unittest.SkipTest("danted is not installed")
        for _ in range(3):
            self.port = free_port()
            conf = os.path.join(self.root, "danted.conf")
            with open(conf, "w") as f:
                f.write("logoutput: %s/danted.log\ninternal: 127.0.0.1 port = %d\nexternal: 127.0.0.1\n"
                        "socksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                        "user.unprivileged: nobody\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n"
                        % (self.root, self.port))
            out = open(os.path.join(self.root, "danted.out"), "w")
            self.proc = subprocess.Popen([program, "-f", conf, "-p", os.path.join(self.root, "danted.pid"),
                                          "-N", "1"], stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                         start_new_session=True)
            out.close()
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return self
                except OSError:
                    time.sleep(0.05)
            self.stop()
        raise unittest.SkipTest("danted does not start here")

    def stop(self):
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.proc = None
