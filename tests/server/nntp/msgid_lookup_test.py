"""Article commands by Message-ID that the selected group's index cannot
answer: an article cross-posted to a group whose index lacks it (found in
another group's index), one in a group no reader ever opened (asked of the
servers by Message-ID), the same with no group selected, and one that no
server has (430). Upstream is a real INN server.
"""
import os
import shutil
import socket
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("MG_SOURCE_DIR", ".")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from innserver import InnServer, make_article  # noqa: E402
from mergatorproc import MergatorProcess, free_port  # noqa: E402

WAIT = 120


class Raw:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.file = self.sock.makefile("rb")
        self.greeting = self.file.readline()

    def command(self, text):
        """The status line and, for a 22x answer with data, the data lines."""
        self.sock.sendall(text.encode() + b"\r\n")
        status = self.file.readline()
        lines = []
        if status[:3] in (b"220", b"221", b"222"):
            for line in self.file:
                if line == b".\r\n":
                    break
                lines.append(line)
        return status, lines

    def close(self):
        self.sock.close()


class MessageIdLookup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = root = tempfile.mkdtemp()
        os.chmod(root, 0o755)
        cls.inn = InnServer(os.path.join(root, "inn"), groups={"misc.one": 1, "misc.two": 1, "misc.three": 1},
                            name="a").start()
        assert cls.inn.feed([
            make_article("<first@example.org>", "misc.two", subject="first of two", body="First.\n"),
            make_article("<cross@example.org>", "misc.one,misc.two", subject="cross-posted", body="Both.\n"),
            make_article("<third@example.org>", "misc.three", subject="never opened", body="Third.\n"),
        ]) == 3
        cls.port = free_port()
        mergator_ini = "[access]\nnntpPort=%d\nwebPort=%d\n" % (cls.port, free_port())
        servers_ini = "[server]\nid=1\nurl=127.0.0.1:%d\nexplore=0\nenforceForbiddenIPs=0\n\n" % cls.inn.port
        # misc.one's index has the cross-posted article; misc.two's has only
        # its first article (the cross-posted one came after the last look).
        cross = "1\tcross-posted\tTester <t@example.com>\tThu, 10 Dec 2026 12:00:00 +0000\t<cross@example.org>\t\t300\t1"
        first = "1\tfirst of two\tTester <t@example.com>\tThu, 10 Dec 2026 12:00:00 +0000\t<first@example.org>\t\t300\t1"
        store = ("active misc.one\nactive misc.two\nactive misc.three\n"
                 "article misc.one 1 %s\narticle misc.two 1 %s\n" % (cross, first))
        cls.mergator = MergatorProcess(os.path.join(root, "work"), mergator_ini, servers_ini, store, wait=WAIT)

    @classmethod
    def tearDownClass(cls):
        cls.mergator.stop()
        cls.inn.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_a_message_id_is_found_whatever_group_is_selected(self):
        cases = [
            # (group selected or None, command, expected status start, a body line)
            ("misc.two", "ARTICLE <cross@example.org>", b"220 ", b"Both.\r\n"),
            ("misc.two", "BODY <third@example.org>", b"222 ", b"Third.\r\n"),
            ("misc.one", "STAT <first@example.org>", b"223 ", None),
            (None, "HEAD <cross@example.org>", b"221 ", b"Subject: cross-posted\r\n"),
            (None, "ARTICLE <third@example.org>", b"220 ", b"Third.\r\n"),
            (None, "STAT <first@example.org>", b"223 ", None),
            ("misc.two", "ARTICLE <nowhere@example.org>", b"430 ", None),
            (None, "STAT <nowhere@example.org>", b"430 ", None),
        ]
        for group, command, want, line in cases:
            with self.subTest(group=group, command=command):
                raw = Raw(self.port)
                if group:
                    self.assertEqual(raw.command("GROUP " + group)[0][:4], b"211 ")
                status, lines = raw.command(command)
                self.assertEqual(status[:4], want, status)
                msgid = command.split()[1].encode()
                if want != b"430 ":
                    self.assertEqual(status.split()[2], msgid)
                if line:
                    self.assertIn(line, lines)
                # The session goes on as before.
                self.assertEqual(raw.command("DATE")[0][:4], b"111 ")
                raw.close()

    def test_the_other_index_gives_the_servers_article_number(self):
        raw = Raw(self.port)
        raw.command("GROUP misc.two")
        status, _ = raw.command("BODY <cross@example.org>")
        self.assertEqual(status[:4], b"222 ")
        raw.close()
        self.mergator.logs_with("Found in misc.one: article 1.")


if __name__ == "__main__":
    unittest.main()
