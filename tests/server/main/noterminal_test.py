"""A test run typed in a terminal: the programs the tests start must not
inherit that terminal, or mergator ending with an error waits at its
"Press Enter" prompt and the test hangs until its time-out.

The test runs the shared start-up helper in a child whose standard input is
a pseudo-terminal, with settings that make mergator end at once (equal
NNTP and web ports, exit code 52).
"""
import os
import pty
import select
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from mergatorproc import MergatorProcess, free_port  # noqa: E402

WAIT = 60


class NoTerminalTest(unittest.TestCase):
    def test_a_failing_start_ends_without_waiting_at_the_terminal(self):
        with tempfile.TemporaryDirectory() as tmp:
            port = free_port()
            ini = "[access]\nnntpPort=%d\nwebPort=%d\n\n[explore]\nexplore=0\n" % (port, port)
            pid, master = pty.fork()
            if pid == 0:
                code = 3
                try:
                    MergatorProcess(os.path.join(tmp, "work"), ini, "", wait=WAIT)
                except AssertionError as e:
                    print("RESULT", e)
                    code = 0
                except BaseException as e:
                    print("ERROR", e)
                sys.stdout.flush()
                os._exit(code)
            out = b""
            deadline = time.monotonic() + 2 * WAIT
            while time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 1)
                if not ready:
                    continue
                try:
                    data = os.read(master, 4096)
                except OSError:
                    break
                if not data:
                    break
                out += data
            _, status = os.waitpid(pid, 0)
            os.close(master)
            text = out.decode("latin-1")
            self.assertEqual(os.waitstatus_to_exitcode(status), 0, text)
            self.assertIn("mergator ended (52)", text)
            self.assertNotIn("Press Enter", text + open(os.path.join(tmp, "work", "out")).read())


if __name__ == "__main__":
    unittest.main()
