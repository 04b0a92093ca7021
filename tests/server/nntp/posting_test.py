"""Posting through the running mergator to real INN servers: A is the main
server, B takes the postings to alt.post.*, C refuses posting (its readers
may only read) and takes alt.closed.*. An article with 8-bit text, lines
beginning with a dot and a long line reaches the right server byte for byte,
with the configured lines added and the junk header lines gone, and becomes
readable through mergator once its group was explored again; IHAVE is
refused unless allowed; a refusing server and a server that dies in the
middle of an article give the reader one failure line and a closed
connection."""
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
import nntplib  # noqa: E402

SOURCE_DIR = os.environ.get("MG_SOURCE_DIR", ".")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from innserver import InnServer, make_article  # noqa: E402
from mergatorproc import MergatorProcess, free_port  # noqa: E402

WAIT = 120
POSTED = "alt.post.test"
MAIN_GROUP = "misc.main"
CLOSED = "alt.closed.test"
nntplib._MAXLINE = 1 << 20

BODY_LEADING = "-- added body line first"
BODY_TRAILING = ".dot added last"


class Raw:
    """A raw NNTP client reading exact bytes."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.buffer = b""
        self.greeting = self.line()

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1") + b"\r\n")

    def line(self):
        """The next line, b"" once the connection is closed."""
        while b"\n" not in self.buffer:
            try:
                chunk = self.sock.recv(1 << 20)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                rest, self.buffer = self.buffer, b""
                return rest
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line + b"\n"

    def block(self):
        lines = []
        while True:
            line = self.line()
            if line in (b".\r\n", b""):
                return lines
            lines.append(line[:-2])

    def close(self):
        try:
            self.send("QUIT")
            self.line()
        except OSError:
            pass
        self.sock.close()


def inn_article(inn, msgid):
    """(status, header lines, body lines unstuffed) of msgid on inn."""
    raw = Raw(inn.port)
    raw.send("ARTICLE " + msgid)
    status = raw.line()
    lines = raw.block() if status.startswith(b"220") else []
    raw.close()
    lines = [l[1:] if l.startswith(b".") else l for l in lines]
    split = lines.index(b"") if b"" in lines else len(lines)
    return status, lines[:split], lines[split + 1:]


def children(pid):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(name))
    return found


class Posting(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = root = tempfile.mkdtemp()
        os.chmod(root, 0o755)
        cls.a = InnServer(os.path.join(root, "innA"), groups={MAIN_GROUP: 1}, name="a", access="RPAI").start()
        cls.b = InnServer(os.path.join(root, "innB"), groups={POSTED: 501}, name="b").start()
        cls.c = InnServer(os.path.join(root, "innC"), groups={CLOSED: 1}, name="c", access="R").start()
        # Enough articles that an exploration counts as a good one.
        assert cls.a.feed([make_article("<a%d@test>" % i, MAIN_GROUP) for i in range(12)]) == 12
        assert cls.b.feed([make_article("<b%d@test>" % i, POSTED) for i in range(12)]) == 12

        cls.port = free_port()
        mergator_ini = ("[access]\nnntpPort=%d\nwebPort=%d\n\n[clients]\nallowIHAVE=1\n"
                        "addPostedHeaderLeading=X-Lead: first\naddPostedHeaderTrailing=X-Trail: last\n"
                        "addPostedBodyLeading=%s\naddPostedBodyTrailing=%s\n\n"
                        "[general]\nassumeInternetPresent=1\n" % (cls.port, free_port(), BODY_LEADING, BODY_TRAILING))
        servers_ini = ("[proxies]\nurl=none\n\n"
                       "[server]\nid=1\nurl=127.0.0.1:%d\nmain=1\nenforceForbiddenIPs=0\n\n"
                       "[server]\nid=2\nurl=127.0.0.1:%d\npostingGroup=alt.post.*\nenforceForbiddenIPs=0\n\n"
                       "[server]\nid=3\nurl=127.0.0.1:%d\npostingGroup=alt.closed.*\nexplore=0\n"
                       "enforceForbiddenIPs=0\n" % (cls.a.port, cls.b.port, cls.c.port))
        cls.mergator = MergatorProcess(os.path.join(root, "work"), mergator_ini, servers_ini,
                                       "active %s\nactive %s\n" % (POSTED, MAIN_GROUP), wait=WAIT)
        # A second mergator with the settings' defaults (no IHAVE).
        cls.plain_port = free_port()
        cls.plain = MergatorProcess(
            os.path.join(root, "plain"), "[access]\nnntpPort=%d\nwebPort=%d\n" % (cls.plain_port, free_port()),
            "[proxies]\nurl=none\n\n[server]\nid=1\nurl=127.0.0.1:%d\nmain=1\nexplore=0\nenforceForbiddenIPs=0\n"
            % cls.a.port, wait=WAIT)
        # The explorations at start-up (the main server twice, with its sync)
        # are over before anything is posted, so that the exploration after a
        # post is not turned away by one still running.
        cls.mergator.wait_for(lambda: cls.results(cls.a.port) >= 2 and cls.results(cls.b.port) >= 1,
                              "the first explorations")

    @classmethod
    def results(cls, port):
        text = cls.mergator.read("logs/results")
        return sum(1 for line in text.splitlines() if ":%d" % port in line.split("\t")[0])

    @classmethod
    def tearDownClass(cls):
        for name in ("mergator", "plain"):
            if hasattr(cls, name):
                getattr(cls, name).stop()
        for name in ("a", "b", "c"):
            if hasattr(cls, name):
                getattr(cls, name).stop()
        if os.environ.get("MG_KEEP"):
            print("kept", cls.root, file=sys.stderr)
        else:
            shutil.rmtree(cls.root, ignore_errors=True)

    def test_article_reaches_its_groups_server_byte_for_byte_and_becomes_readable(self):
        msgid = "<posted1@test.example>"
        body = ["Gr\u00fc\u00dfe aus K\u00f6ln, 8-bit: \u00bd \u20ac".encode("utf-8"),
                b"latin-1 bytes: caf\xe9 na\xefve",
                b".a line beginning with a dot",
                b".",
                b"..two dots",
                b"",
                b"L" * 3000,
                b"last line"]
        head = [b"From: Poster <poster@test.example>",
                b"Newsgroups: " + POSTED.encode() + b",misc.other",
                b"Subject: posted through mergator",
                b"Message-ID: " + msgid.encode(),
                b"User-Agent: JunkReader 1.0",
                b"X-Newsreader: also junk"]
        with nntplib.NNTP("127.0.0.1", self.port, readermode=True, timeout=WAIT) as s:
            response = s.post(head + [b""] + body)
            self.assertTrue(response.startswith("240"), response)
            # The session goes on.
            self.assertTrue(s.date())
        status, inn_head, inn_body = inn_article(self.b, msgid)
        self.assertTrue(status.startswith(b"220"), status)
        self.assertEqual(inn_body, [BODY_LEADING.encode()] + body + [BODY_TRAILING.encode()])
        names = [l.split(b":", 1)[0].lower() for l in inn_head]
        self.assertIn(b"x-lead", names)
        self.assertIn(b"x-trail", names)
        self.assertNotIn(b"user-agent", names)
        self.assertNotIn(b"x-newsreader", names)
        self.assertIn(b"Subject: posted through mergator", inn_head)
        self.assertTrue(inn_article(self.a, msgid)[0].startswith(b"430"))
        logs = self.mergator.logs_with("Sending 1 added trailing header lines.")
        self.assertIn("Server for %s is " % POSTED, logs)
        self.assertIn("Skipping: User-Agent: JunkReader 1.0", logs)

        # The exploration of the group on B brings it in.
        def listed():
            with nntplib.NNTP("127.0.0.1", self.port, readermode=True, timeout=WAIT) as s:
                _, count, first, last, _ = s.group(POSTED)
                _, overviews = s.over((first, last))
                return [n for n, ov in overviews if ov["message-id"] == msgid]
        self.mergator.wait_for(listed, "the posted article in the index")
        with nntplib.NNTP("127.0.0.1", self.port, readermode=True, timeout=WAIT) as s:
            s.group(POSTED)
            _, info = s.body(str(listed()[0]))
            self.assertEqual(info.lines, inn_body)

    def test_article_for_no_posting_group_goes_to_the_main_server(self):
        msgid = "<main1@test.example>"
        with nntplib.NNTP("127.0.0.1", self.port, readermode=True, timeout=WAIT) as s:
            response = s.post([b"From: p@test.example", b"Newsgroups: " + MAIN_GROUP.encode(),
                               b"Subject: to main", b"Message-ID: " + msgid.encode(), b"", b"for A"])
            self.assertTrue(response.startswith("240"), response)
        status, _, body = inn_article(self.a, msgid)
        self.assertTrue(status.startswith(b"220"), status)
        self.assertEqual(body, [BODY_LEADING.encode(), b"for A", BODY_TRAILING.encode()])
        self.assertTrue(inn_article(self.b, msgid)[0].startswith(b"430"))

    def test_ihave_is_refused_unless_allowed(self):
        raw = Raw(self.plain_port)
        raw.send("IHAVE <refused@test.example>")
        self.assertEqual(raw.line(), b"437 article rejected - do not try again\r\n")
        raw.send("DATE")
        self.assertTrue(raw.line().startswith(b"111 "))
        raw.close()

        msgid = "<ihave1@test.example>"
        raw = Raw(self.port)
        raw.send("IHAVE " + msgid)
        self.assertEqual(raw.line(), b"335 send article to be transferred. End with <CR-LF>.<CR-LF>\r\n")
        raw.send(b"From: p@test.example\r\nNewsgroups: misc.main\r\nSubject: by IHAVE\r\nMessage-ID: " +
                 msgid.encode() + b"\r\nDate: Thu, 10 Dec 2026 12:00:00 +0000\r\n"
                 b"User-Agent: kept with IHAVE\r\n\r\nihave body\r\n.\r\n")
        # INN's own answer, unchanged.
        self.assertTrue(raw.line().startswith(b"235"))
        raw.close()
        status, head, body = inn_article(self.a, msgid)
        self.assertTrue(status.startswith(b"220"), status)
        self.assertIn(b"User-Agent: kept with IHAVE", head)
        self.assertEqual(body, [BODY_LEADING.encode(), b"ihave body", BODY_TRAILING.encode()])

    def test_refusing_server_gives_one_failure_line_and_a_closed_connection(self):
        with nntplib.NNTP("127.0.0.1", self.port, readermode=True, timeout=WAIT) as s:
            with self.assertRaises(nntplib.NNTPTemporaryError) as caught:
                s.post([b"From: p@test.example", b"Newsgroups: " + CLOSED.encode(), b"Subject: refused",
                        b"", b"never posted"])
            self.assertTrue(str(caught.exception).startswith("441 posting failed, server replied: 440 "),
                            str(caught.exception))
            with self.assertRaises((EOFError, OSError, nntplib.NNTPError)):
                s.date()

    def test_server_dying_in_the_middle_gives_one_failure_line_and_no_success(self):
        msgid = "<dropped@test.example>"
        raw = Raw(self.port)
        raw.send("POST")
        self.assertTrue(raw.line().startswith(b"340"))
        raw.send(b"From: p@test.example\r\nNewsgroups: " + POSTED.encode() + b"\r\nSubject: dropped\r\n"
                 b"Message-ID: " + msgid.encode() + b"\r\n\r\nfirst body line\r\n")
        own_log = [n for n in os.listdir(os.path.join(self.mergator.work, "logs"))
                   if n.startswith("cli-") and n.endswith("-%d" % raw.sock.getsockname()[1])]
        self.assertEqual(len(own_log), 1)
        self.mergator.wait_for(lambda: "Server accepts posting" in self.mergator.read("logs/" + own_log[0]),
                               "the server's acceptance")
        # Every reader process of B dies, the one taking the article too.
        for pid in children(self.b.nnrpd.pid):
            os.kill(pid, 9)
        rest = b"".join(b"body line %07d, more than any socket buffer holds\r\n" % i for i in range(200000))

        def send_rest():
            try:
                raw.sock.sendall(rest + b".\r\n")
            except OSError:
                pass
        sender = threading.Thread(target=send_rest, daemon=True)
        sender.start()
        answer = raw.line()
        self.assertEqual(answer, b"441 posting failed, server closed connection.\r\n")
        self.assertEqual(raw.line(), b"")
        sender.join(WAIT)
        raw.sock.close()
        self.assertTrue(inn_article(self.b, msgid)[0].startswith(b"430"))


if __name__ == "__main__":
    unittest.main()
