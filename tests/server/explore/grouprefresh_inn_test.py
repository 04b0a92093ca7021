"""New articles within seconds: a group a reader selects is explored again
on every server when its last exploration is older than groupRefreshSeconds
(1 second here), without the reader waiting for it; the periodic
exploration would come only hours later.

Upstream is a real INN server; the article is posted to it directly, past
mergator.
"""
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("MG_SOURCE_DIR", ".")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from innserver import InnServer, make_article  # noqa: E402
from mergatorproc import MergatorProcess, free_port  # noqa: E402

WAIT = 120
GROUP = "misc.fresh"


class Raw:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.file = self.sock.makefile("rb")
        self.file.readline()

    def command(self, text, multi=False):
        self.sock.sendall(text.encode() + b"\r\n")
        status = self.file.readline().decode("latin-1")
        lines = []
        if multi and status[:1] == "2":
            for line in self.file:
                if line == b".\r\n":
                    break
                lines.append(line.decode("latin-1"))
        return status, lines

    def close(self):
        self.sock.close()


class GroupRefresh(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = root = tempfile.mkdtemp()
        os.chmod(root, 0o755)
        cls.inn = InnServer(os.path.join(root, "inn"), groups={GROUP: 1}, name="a").start()
        assert cls.inn.feed([make_article("<old@example.org>", GROUP, subject="old one")]) == 1
        cls.port = free_port()
        mergator_ini = ("[access]\nnntpPort=%d\nwebPort=%d\n\n[general]\nassumeInternetPresent=1\n\n"
                        "[explore]\ngroupRefreshSeconds=1\n" % (cls.port, free_port()))
        servers_ini = "[server]\nid=1\nurl=127.0.0.1:%d\nenforceForbiddenIPs=0\n\n" % cls.inn.port
        cls.mergator = MergatorProcess(os.path.join(root, "work"), mergator_ini, servers_ini,
                                       "active %s\n" % GROUP, wait=WAIT)

    @classmethod
    def tearDownClass(cls):
        cls.mergator.stop()
        cls.inn.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def subjects(self):
        """The subjects listed in the group, as a reader selecting it sees them."""
        raw = Raw(self.port)
        status, _ = raw.command("GROUP " + GROUP)
        self.assertEqual(status[:4], "211 ", status)
        _, lines = raw.command("XOVER 1-", True)
        raw.close()
        return [l.split("\t")[1] for l in lines]

    def wait_listed(self, subject):
        deadline = time.monotonic() + WAIT
        while subject not in self.subjects():
            self.assertLess(time.monotonic(), deadline, "%r never listed: %s" % (subject, self.mergator.read("journal")))
            time.sleep(0.5)

    def test_an_article_posted_upstream_is_listed_after_the_group_is_selected(self):
        # The first exploration at start-up.
        self.mergator.wait_for(lambda: " Ok" in self.mergator.read("logs/results"), "the first exploration")
        self.wait_listed("old one")
        self.assertEqual(self.mergator.read("logs/results").count("\t# "), 1)
        # Posted past mergator; the next periodic exploration is hours away.
        assert self.inn.feed([make_article("<new@example.org>", GROUP, subject="new one")]) == 1
        time.sleep(1.1)  # the group's last exploration is now older than the setting
        self.wait_listed("new one")
        # One-group explorations did it, the periodic one did not run again.
        self.assertIn("Result: Ok, next exploration in 2 hours.", self.explore_log())

    def explore_log(self):
        d = os.path.join(self.mergator.work, "explore")
        return "".join(self.mergator.read("explore/" + n) for n in os.listdir(d))


if __name__ == "__main__":
    unittest.main()
