"""The administrative MG commands against real INN servers, typed on a raw
socket as a telnet user would.

AdminCommands: two INN servers (ids 1 and 2) carrying misc.admin, mergator
with an administrator login: every command at user level (refused) and as
administrator (a table), MGCLOSE closing the idle connections that INN sees,
MGEXPLORESERVER and MGREFRESH bringing a new article of INN in, MGPOSTSERVER
choosing where the next POST goes.

RestartAndShutdown: no login at all and otherComputers on: a client of
another address (127.0.0.2) cannot administer, MGRESTART greets the open
connection again in the next run, which then reads news, and MGSHUT ends
mergator with 39.

Periodic explorations are hours apart and the refresh on GROUP is off, so
a new article appears only through the command under test.
"""
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("MG_SOURCE_DIR", ".")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from innserver import InnServer, make_article  # noqa: E402
from lineclient import LineClient  # noqa: E402
from mergatorproc import MergatorProcess, free_port  # noqa: E402

WAIT = 120
GROUP = "misc.admin"
GREETING = "200 Mergator 4.5 (posting allowed)\r\n"


class Raw(LineClient):
    """A telnet-like client on mergator's port, as an administrator types."""

    def __init__(self, port, source=None):
        super().__init__(port, source, WAIT)


def established(port):
    """Connections INN's reader port has open (server ends, from /proc)."""
    count = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for row in f:
                    fields = row.split()
                    if int(fields[1].split(":")[1], 16) == port and fields[3] == "01":
                        count += 1
        except OSError:
            pass
    return count


def wait_until(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def subjects(port):
    raw = Raw(port)
    raw.ask("AUTHINFO USER boss")
    raw.ask("AUTHINFO PASS root")
    status = raw.ask("GROUP " + GROUP)
    assert status.startswith("211 "), status
    raw.ask("XOVER 1-")
    lines = raw.listing()
    raw.close()
    return [l.split("\t")[1] for l in lines]


def on_inn(inn, msgid):
    """Whether the INN server holds the article."""
    with socket.create_connection(("127.0.0.1", inn.port), timeout=WAIT) as s:
        f = s.makefile("rb")
        f.readline()
        s.sendall(b"STAT " + msgid.encode() + b"\r\nQUIT\r\n")
        return f.readline().startswith(b"223")


def settings(port, extra):
    return ("[access]\nnntpPort=%d\nwebPort=%d\n%s\n[general]\nassumeInternetPresent=1\n\n"
            "[explore]\ngroupRefreshSeconds=0\n" % (port, free_port(), extra))


def servers(*inns):
    return "".join("[server]\nid=%d\nurl=127.0.0.1:%d\nenforceForbiddenIPs=0\n\n" % (i + 1, inn.port)
                   for i, inn in enumerate(inns))


# Every command once as administrator: (command, expected first line or
# prefix, what follows: False nothing, True a listing, 2 the same line
# again); "%d" stands for any number. MGSHUT and MGRESTART are the other
# class's.
ADMIN_CASES = [
    ("MGFOO", "500 command not recognized\r\n", False),
    ("MGACCESSED", "200 List of accessed groups follows\r\n", True),
    ("MGACTIVE", "215 list of newsgroups follows\r\n", True),
    ("MGAPPLYHIDDEN", "No entries in hidden list.\r\n", True),
    ("MGAPPLYRETRIEVD", "No entries in retrieved list.\r\n", True),
    ("MGASYNC", "200 async retrieval disabled.\r\n", True),
    ("MGCANCEL 0x1f 31", "400 Invalid or already downloaded article number 31.\r\n", 2),
    ("MGCHECKGROUPS 0", "205 Group checking started\r\n", True),
    ("MGCLIENTS", "200 List of clients follows.", True),
    ("MGCLOSE 99", "500 Non-existing server number: 99\r\n", False),
    ("MGCONNECTED", "200 Ok, list follows\r\n", True),
    ("MGDATASETS", "200 List of accessed datasets follows\r\n", True),
    ("MGDEACTIVATE x", "501 command accepts no args\r\n", False),
    ("MGDELETEOLD 3", "500 Value 3 is too recent.\r\n", False),
    ("MGDELETESERVER 17", "200 Deleting refs for server 17 (warning: not in etc/servers.ini).\r\n", True),
    ("MGEXPLORESERVER", "501 server\r\n", False),
    ("MGFILTER", "412 No news group has been selected\r\n", False),
    ("MGFORCETASK 999999", "500 task 999999 does not exist\r\n", False),
    ("MGGLOBALSTATS", "200 Provider stats follow\r\n", True),
    ("MGGROUPSTATS", "412 No news group has been selected\r\n", False),
    ("MGMARKRETRIEVED", "501 number\r\n", False),
    ("MGPOSTSERVER 99", "500 Non-existing server number: 99\r\n", False),
    ("MGREFRESH", "501 groupName\r\n", False),
    ("MGRENUMBER 1", "200 Renumber 1 now.\r\n", False),
    ("MGREWRITEGROUP", "412 No news group has been selected\r\n", False),
    ("MGSERVERS", "200 Status of servers follows\r\n", True),
    ("MGTASKS", "200 list of tasks follows\r\n", True),
    ("MGTRIMPOPULAR 30", "200 %d groups trimmed, excluding retrieved ones.\r\n", False),
    ("MGZOMBIEDAYS 5", "200 Zombie days 5 now.\r\n", False),
    ("GROUP " + GROUP, "211 ", False),
    ("MGGROUPSTATS", "200 Stats for misc.admin\r\n", True),
    ("MGMARKRETRIEVED 1", "211 Article marked\r\n", False),
    ("MGREWRITEGROUP", "200 group will be rewritten\r\n", False),
    ("MGFILTER", "200 0 filters applied, 0 matches, 0 articles examined\r\n", False),
]


class AdminCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = root = tempfile.mkdtemp()
        os.chmod(root, 0o755)
        cls.a = InnServer(os.path.join(root, "a"), groups={GROUP: 1}, name="a").start()
        cls.b = InnServer(os.path.join(root, "b"), groups={GROUP: 1}, name="b").start()
        assert cls.a.feed([make_article("<first@example.org>", GROUP, subject="first")]) == 1
        cls.port = free_port()
        cls.mergator = MergatorProcess(os.path.join(root, "work"),
                                       settings(cls.port, "adminLogin=boss\nadminPass=root\n"),
                                       servers(cls.a, cls.b), "active %s\n" % GROUP, wait=WAIT)
        # Both first explorations are done (and their connections idle).
        cls.mergator.wait_for(lambda: cls.mergator.read("logs/results").count(" Ok") >= 2, "the explorations")

    @classmethod
    def tearDownClass(cls):
        cls.mergator.stop()
        cls.a.stop()
        cls.b.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def admin(self):
        raw = Raw(self.port)
        self.addCleanup(raw.close)
        self.assertEqual(raw.ask("AUTHINFO USER boss"), "381 More authentication information required\r\n")
        self.assertEqual(raw.ask("AUTHINFO PASS root"), "281 Authentication accepted\r\n")
        return raw

    def test_1_every_command_at_both_levels(self):
        raw = Raw(self.port)
        self.addCleanup(raw.close)
        words = [c.split()[0] for c, _, _ in ADMIN_CASES if c.startswith("MG")] + ["MGSHUT", "MGRESTART"]
        self.assertEqual(len(set(words) - {"MGFOO"}), 30)
        for word in sorted(set(words)):
            with self.subTest(user=word):
                self.assertEqual(raw.ask(word + " 1"), "500 error\r\n")
        help_lines = [raw.ask("HELP")] + raw.listing()
        self.assertNotIn("     The following commands are specific to Mergator:\r\n", help_lines)

        raw = self.admin()
        for command, first, listing in ADMIN_CASES:
            with self.subTest(admin=command):
                line = raw.ask(command)
                self.assertRegex(line, "^" + re.escape(first).replace("%d", "[0-9]+"))
                if listing == 2:
                    self.assertEqual(raw.line(), first)
                elif listing:
                    raw.listing()
        help_lines = [raw.ask("HELP")] + raw.listing()
        self.assertIn("  mgzombiedays [days] - set deleted article disappearing delay\r\n", help_lines)
        self.assertEqual(raw.ask("DATE")[:4], "111 ")  # the session goes on
        self.assertIsNone(self.mergator.process.poll())

    def test_2_close_ends_the_idle_connections_inn_sees(self):
        wait_until(lambda: established(self.a.port) > 0 and established(self.b.port) > 0, "idle connections")
        before_b = established(self.b.port)
        raw = self.admin()
        self.assertEqual(raw.ask("MGCLOSE 1"), "200 Closing idle connections to server 127.0.0.1_%d (1).\r\n"
                         % self.a.port)
        self.assertEqual(raw.line(), ".\r\n")
        wait_until(lambda: established(self.a.port) == 0, "the connections to A closed")
        self.assertEqual(established(self.b.port), before_b)
        self.assertEqual(raw.ask("MGCLOSE"), "200 Closing all idle connections\r\n")
        self.assertEqual(raw.line(), ".\r\n")
        wait_until(lambda: established(self.b.port) == 0, "the connections to B closed")

    def test_3_explore_server_and_refresh_bring_new_articles(self):
        self.assertEqual(subjects(self.port), ["first"])
        raw = self.admin()
        assert self.a.feed([make_article("<second@example.org>", GROUP, subject="second")]) == 1
        self.assertEqual(raw.ask("MGEXPLORESERVER 1"),
                         "200 Server 127.0.0.1_%d (1) exploration scheduled.\r\n" % self.a.port)
        wait_until(lambda: "second" in subjects(self.port), "the explored article")
        assert self.a.feed([make_article("<third@example.org>", GROUP, subject="third")]) == 1
        self.assertEqual(raw.ask("MGREFRESH " + GROUP), "200 Refresh scheduled\r\n")
        wait_until(lambda: "third" in subjects(self.port), "the refreshed article")

    def test_4_posting_server_decides_where_posts_go(self):
        raw = self.admin()

        def post(msgid):
            self.assertEqual(raw.ask("POST")[:4], "340 ")
            article = make_article(msgid, GROUP, subject="posted").decode().replace("\n", "\r\n")
            raw.sock.sendall(article.encode() + b".\r\n")
            return raw.line()

        self.assertEqual(raw.ask("MGPOSTSERVER"), "200 No posting server now.\r\n")
        self.assertEqual(raw.ask("POST"), "440 posting not allowed, no server defined as main.\r\n")
        for server, inn, other in ((2, self.b, self.a), (1, self.a, self.b)):
            msgid = "<posted-%d@example.org>" % server
            self.assertEqual(raw.ask("MGPOSTSERVER %d" % server),
                             "200 Server 127.0.0.1_%d (%d) is now the posting one.\r\n" % (inn.port, server))
            self.assertEqual(post(msgid)[:4], "240 ")
            self.assertTrue(on_inn(inn, msgid))
            self.assertFalse(on_inn(other, msgid))
        self.assertIn("main=1", self.mergator.read("etc/servers.ini"))


class RestartAndShutdown(unittest.TestCase):
    def setUp(self):
        self.root = root = tempfile.mkdtemp()
        os.chmod(root, 0o755)
        self.inn = InnServer(os.path.join(root, "inn"), groups={GROUP: 1}, name="c").start()
        assert self.inn.feed([make_article("<news@example.org>", GROUP, subject="news")]) == 1
        self.port = free_port()
        self.mergator = MergatorProcess(os.path.join(root, "work"), settings(self.port, "otherComputers=1\n"),
                                        servers(self.inn), "active %s\n" % GROUP, wait=WAIT)

    def tearDown(self):
        self.mergator.stop()
        self.inn.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def test_a_remote_client_without_login_cannot_administer(self):
        self.assertIn("administrative commands are refused to clients of other computers",
                      self.mergator.read("journal"))
        raw = Raw(self.port, source=("127.0.0.2", 0))
        self.addCleanup(raw.close)
        self.assertEqual(raw.greeting, GREETING)
        self.assertEqual(raw.ask("MGSHUT"), "500 error\r\n")
        self.assertEqual(raw.ask("MGFOO"), "500 error\r\n")
        help_lines = [raw.ask("HELP")] + raw.listing()
        self.assertEqual(len(help_lines), 1 + 21)
        self.assertEqual(raw.ask("GROUP " + GROUP)[:4], "211 ")  # a reader still
        time.sleep(0.5)
        self.assertIsNone(self.mergator.process.poll())
        # From this computer the same command is obeyed.
        local = Raw(self.port)
        self.addCleanup(local.close)
        self.assertEqual(local.ask("MGSHUT"), "205 Shutdown procedure started\r\n")
        self.mergator.process.wait(WAIT)
        self.assertEqual(self.mergator.process.returncode, 39)

    def test_restart_greets_the_open_connection_again(self):
        self.mergator.wait_for(lambda: " Ok" in self.mergator.read("logs/results"), "the first exploration")
        raw = Raw(self.port)
        self.addCleanup(raw.close)
        self.assertEqual(raw.ask("MGRESTART"), "205 Restarting now\r\n")
        self.assertEqual(raw.line(), GREETING)  # from the next run, on the same socket
        journal = self.mergator.read("journal")
        self.assertEqual(journal.count("Usenet news-server multiplexer"), 2, journal)
        self.assertEqual(journal.count("Mergator successfully started."), 2, journal)
        self.assertIsNone(self.mergator.process.poll())
        self.assertEqual(raw.ask("GROUP " + GROUP)[:4], "211 ")
        raw.ask("XOVER 1-")
        self.assertEqual([l.split("\t")[1] for l in raw.listing()], ["news"])
        self.assertEqual(raw.ask("MGSHUT"), "205 Shutdown procedure started\r\n")
        self.assertEqual(raw.line(), "")  # closed
        self.mergator.process.wait(WAIT)
        self.assertEqual(self.mergator.process.returncode, 39)


if __name__ == "__main__":
    unittest.main()
