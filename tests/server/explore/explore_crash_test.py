"""Exploration survives kill -9: the real mergator program explores a
scripted news server that offers a large group slowly, and is killed at
several moments (in the middle of the overview of the large group, right
after an exploration recorded its result, right after a reader activated a
group). After every kill each database passes
PRAGMA integrity_check, the full group list holds every group learnt before
the kill, the newsrc of the server claims only articles that the group's
index holds, and the next run goes on from what was committed instead of
starting the large group again from zero."""

import os
import shutil
import signal
import socket
import socketserver
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("MG_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BINARY_DIR = os.environ.get("MG_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))

from mergatorproc import free_port  # noqa: E402

BIG = "misc.big"
BIG_COUNT = 20000
LEARNT = ["alt.learnt.%d" % i for i in range(30)]
WAIT = 120  # seconds, the bound of every wait


def wait_for(predicate, what, proc=None):
    deadline = time.monotonic() + WAIT
    while not predicate():
        if proc is not None and proc.poll() is not None:
            raise AssertionError("mergator ended (%s) waiting for %s" % (proc.returncode, what))
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class News:
    """What the scripted server holds and how fast it sends overview lines."""

    def __init__(self):
        self.lock = threading.Lock()
        self.groups = {BIG: BIG_COUNT}
        self.groups.update({g: 3 for g in LEARNT})
        self.slow = True          # overview lines are sent at a bounded pace
        self.sent = 0             # overview lines sent
        self.xovers = []          # XOVER commands received

    @staticmethod
    def msgid(group, n):
        return "<%d.%s@fake>" % (n, group)

    def overview(self, group, n):
        return "%d\tSubject %d\tA <a@example.com>\tThu, 10 Dec 2026 12:00:00 +0000\t%s\t\t1000\t10\r\n" % (
            n, n, self.msgid(group, n))


class Handler(socketserver.StreamRequestHandler):
    def send(self, text):
        self.wfile.write(text.encode("latin-1"))
        self.wfile.flush()

    def handle(self):
        news = self.server.news
        group = None
        try:
            self.send("200 scripted news server ready\r\n")
            for raw in self.rfile:
                words = raw.decode("latin-1").split()
                if not words:
                    continue
                verb = words[0].upper()
                if verb == "QUIT":
                    self.send("205 bye\r\n")
                    return
                if verb == "MODE":
                    self.send("200 reader\r\n")
                elif verb == "LIST":
                    lines = ["%s %d 1 y\r\n" % (g, n) for g, n in sorted(news.groups.items())]
                    self.send("215 list follows\r\n" + "".join(lines) + ".\r\n")
                elif verb == "NEWGROUPS":
                    self.send("231 nothing new\r\n.\r\n")
                elif verb in ("GROUP", "LISTGROUP"):
                    if len(words) < 2 or words[1] not in news.groups:
                        self.send("411 no such group\r\n")
                        continue
                    group = words[1]
                    n = news.groups[group]
                    text = "211 %d 1 %d %s\r\n" % (n, n, group)
                    if verb == "LISTGROUP":
                        text += "".join("%d\r\n" % i for i in range(1, n + 1)) + ".\r\n"
                    self.send(text)
                elif verb in ("XOVER", "OVER", "XHDR"):
                    if group is None:
                        self.send("412 no group selected\r\n")
                        continue
                    spec = words[2] if verb == "XHDR" and len(words) > 2 else (words[1] if len(words) > 1 else "")
                    low, _, high = spec.partition("-")
                    low = max(int(low or 0), 1)
                    high = int(high) if high else (low if "-" not in spec else news.groups[group])
                    high = min(high, news.groups[group])
                    if verb == "XHDR":
                        if words[1].upper() != "MESSAGE-ID":
                            self.send("500 unknown field\r\n")
                            continue
                        self.send("221 follows\r\n" + "".join(
                            "%d %s\r\n" % (i, news.msgid(group, i)) for i in range(low, high + 1)) + ".\r\n")
                        continue
                    with news.lock:
                        news.xovers.append((group, " ".join(words)))
                    self.send("224 overview follows\r\n")
                    for start in range(low, high + 1, 50):
                        end = min(start + 49, high)
                        self.send("".join(news.overview(group, i) for i in range(start, end + 1)))
                        with news.lock:
                            news.sent += end - start + 1
                        if news.slow:
                            time.sleep(0.01)
                    self.send(".\r\n")
                else:
                    self.send("500 what?\r\n")
        except OSError:
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class ExploreCrashTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.news = News()
        cls.server = Server(("127.0.0.1", 0), Handler)
        cls.server.news = cls.news
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.work = os.path.join(cls.tmp.name, "work")
        os.makedirs(os.path.join(cls.work, "etc"))
        os.makedirs(os.path.join(cls.work, "index2"))
        open(os.path.join(cls.work, "index2", BIG), "w").close()  # a group in use
        cls.nntp_port = free_port()
        with open(os.path.join(cls.work, "etc", "mergator.ini"), "w") as f:
            f.write("[access]\nnntpPort=%d\nwebPort=%d\n\n[general]\nassumeInternetPresent=1\n"
                    % (cls.nntp_port, free_port()))
        with open(os.path.join(cls.work, "etc", "servers.ini"), "w") as f:
            f.write("[proxies]\nurl=none\n\n[server]\nid=1\nurl=127.0.0.1:%d\nenforceForbiddenIPs=0\n"
                    % cls.server.server_address[1])

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        if not os.environ.get("MG_KEEP"):
            cls.tmp.cleanup()

    # -- helpers ------------------------------------------------------------
    def path(self, name):
        return os.path.join(self.work, name)

    def start(self):
        out = open(self.path("../mergator.out"), "a")
        proc = subprocess.Popen([os.path.join(BINARY_DIR, "mergator"), "-d", self.work], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=out)
        out.close()
        return proc

    def kill(self, proc):
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=WAIT)

    def results(self):
        try:
            with open(self.path("logs/results"), errors="replace") as f:
                return [l for l in f.read().splitlines() if l and not l.startswith(("proxy ", "proxychain "))]
        except OSError:
            return []

    def query(self, name, sql):
        """sql on a copy of the database with its rollback journal: a journal
        the kill left hot is rolled back there, as the next opener does,
        while the files of the work directory stay as the kill left them."""
        path = self.path(name)
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, "copy.sq3")
            shutil.copyfile(path, copy)
            if os.path.exists(path + "-journal"):
                shutil.copyfile(path + "-journal", copy + "-journal")
            db = sqlite3.connect(copy)
            try:
                return db.execute(sql).fetchall()
            finally:
                db.close()

    def check_files(self):
        names = ["etc/groups.sq3", "index2/" + BIG]
        names += ["newsrc3/" + n for n in os.listdir(self.path("newsrc3")) if not n.endswith("-journal")]
        for name in names:
            self.assertEqual(self.query(name, "PRAGMA integrity_check;"), [("ok",)], name)

    def newsrc_numbers(self, group):
        files = [n for n in os.listdir(self.path("newsrc3")) if not n.endswith("-journal")]
        self.assertEqual(len(files), 1, files)
        rows = self.query("newsrc3/" + files[0], "SELECT ranges FROM grs WHERE groupName='%s';" % group)
        numbers = set()
        for (blob,) in rows:
            blob = bytes(blob or b"")
            for i in range(0, len(blob), 8):
                low, high = int.from_bytes(blob[i:i + 4], "big"), int.from_bytes(blob[i + 4:i + 8], "big")
                numbers.update(range(low, high + 1))
        return numbers

    def index_ids(self):
        rows = self.query("index2/" + BIG, "SELECT msgId FROM articles;")
        ids = [r[0] for r in rows]
        self.assertEqual(len(ids), len(set(ids)), "a Message-ID stored twice")
        return set(ids)

    def check_newsrc_within_index(self):
        recorded = self.newsrc_numbers(BIG)
        ids = self.index_ids()
        lost = [n for n in recorded if News.msgid(BIG, n) not in ids]
        self.assertEqual(lost, [], "numbers recorded in the newsrc without their article")
        return recorded

    def learnt_groups(self):
        rows = self.query("etc/groups.sq3", "SELECT groupName, flags FROM fgl;")
        return {name: flags for name, flags in rows}

    def starts(self):
        try:
            with open(self.path("journal"), errors="replace") as f:
                return f.read().count("Mergator successfully started.")
        except OSError:
            return 0

    def reader(self, command):
        with socket.create_connection(("127.0.0.1", self.nntp_port), timeout=WAIT) as s:
            f = s.makefile("rb")
            f.readline()
            s.sendall(command.encode() + b"\r\n")
            return f.readline().decode("latin-1")

    # -- the scenario -------------------------------------------------------
    def test_kills_keep_every_group_and_every_committed_article(self):
        # 1. Killed in the middle of the overview of the large group.
        self.news.slow = True
        proc = self.start()
        try:
            wait_for(lambda: self.news.sent >= 12000, "12000 overview lines sent", proc)
        finally:
            self.kill(proc)
        self.check_files()
        groups = self.learnt_groups()
        for g in LEARNT:
            self.assertIn(g, groups, "group learnt by the sweep lost by the kill")
        recorded = self.check_newsrc_within_index()
        self.assertGreaterEqual(len(recorded), 2000, "no progress of the large group was committed")
        self.assertLess(len(recorded), BIG_COUNT)

        # 2. The next run goes on where the committed progress ends; killed
        # as soon as its exploration has recorded its result.
        self.news.slow = False
        with self.news.lock:
            first_xover = len(self.news.xovers)
        before = len(self.results())
        proc = self.start()
        try:
            wait_for(lambda: len(self.results()) > before, "the second exploration", proc)
        finally:
            self.kill(proc)
        self.assertRegex(self.results()[-1], r"\d: Ok\b")
        with self.news.lock:
            asked = [cmd for g, cmd in self.news.xovers[first_xover:] if g == BIG]
        self.assertTrue(asked, "the large group was not asked for again")
        first_low = int(asked[0].split()[1].split("-")[0] or 0)
        self.assertGreater(first_low, 2000, asked)
        self.check_files()
        self.assertEqual(self.newsrc_numbers(BIG), set(range(1, BIG_COUNT + 1)))
        self.assertEqual(len(self.index_ids()), BIG_COUNT)

        # 3. Killed right after a reader activated a group (LISTGROUP): the activation
        # is in the file.
        starts = self.starts()
        proc = self.start()
        try:
            wait_for(lambda: self.starts() > starts, "the third start", proc)
            answer = self.reader("LISTGROUP alt.learnt.3")  # activates the group
            self.assertTrue(answer.startswith("211 "), answer)
        finally:
            self.kill(proc)
        self.check_files()
        self.assertEqual(self.learnt_groups().get("alt.learnt.3", 0) & 1, 1, "activation lost by the kill")


class FullDiskTest(unittest.TestCase):
    """The work directory on a 2 MB file system that fills up in the middle
    of the overview of the large group, then grows."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.work = os.path.join(self.tmp.name, "work")
        os.makedirs(self.work)
        try:
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", self.work],
                                     capture_output=True)
        except OSError as e:
            raise unittest.SkipTest("cannot mount a small tmpfs here: %s" % e)
        if mounted.returncode != 0:
            raise unittest.SkipTest("cannot mount a small tmpfs here: %s" % mounted.stderr.decode(errors="replace"))
        self.addCleanup(subprocess.run, ["umount", self.work], capture_output=True)
        self.news = News()
        self.news.slow = False
        self.server = Server(("127.0.0.1", 0), Handler)
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.server.news = self.news
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        os.makedirs(os.path.join(self.work, "etc"))
        os.makedirs(os.path.join(self.work, "index2"))
        open(os.path.join(self.work, "index2", BIG), "w").close()
        with open(os.path.join(self.work, "etc", "mergator.ini"), "w") as f:
            f.write("[access]\nnntpPort=%d\nwebPort=%d\n\n[general]\nassumeInternetPresent=1\n"
                    % (free_port(), free_port()))
        with open(os.path.join(self.work, "etc", "servers.ini"), "w") as f:
            f.write("[proxies]\nurl=none\n\n[server]\nid=1\nurl=127.0.0.1:%d\nenforceForbiddenIPs=0\n"
                    % self.server.server_address[1])

    # The helpers of ExploreCrashTest that read the work directory.
    path = ExploreCrashTest.path
    start = ExploreCrashTest.start
    results = ExploreCrashTest.results
    query = ExploreCrashTest.query
    check_files = ExploreCrashTest.check_files
    newsrc_numbers = ExploreCrashTest.newsrc_numbers
    index_ids = ExploreCrashTest.index_ids
    check_newsrc_within_index = ExploreCrashTest.check_newsrc_within_index

    def explore_once(self):
        before = len(self.results())
        proc = self.start()
        try:
            wait_for(lambda: len(self.results()) > before, "an exploration", proc)
        finally:
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=WAIT)
        self.assertEqual(code, 43)
        return self.results()[-1]

    def test_a_full_disk_fails_the_exploration_and_the_next_one_fetches_what_was_lost(self):
        result = self.explore_once()
        self.assertIn(": Disk write error", result)
        with open(self.path("explore/127.0.0.1_%d" % self.server.server_address[1]), errors="replace") as f:
            log = f.read()
        self.assertNotIn("Result: Ok", log)
        self.check_files()
        recorded = self.check_newsrc_within_index()
        self.assertLess(len(recorded), BIG_COUNT)

        subprocess.run(["mount", "-o", "remount,size=64m", self.work], check=True)
        result = self.explore_once()
        self.assertRegex(result, r"\d: Ok\b")
        self.check_files()
        self.assertEqual(self.newsrc_numbers(BIG), set(range(1, BIG_COUNT + 1)))
        self.assertEqual(len(self.index_ids()), BIG_COUNT)
        with open(self.path("journal"), errors="replace") as f:
            self.assertNotIn("no transaction is active", f.read())


if __name__ == "__main__":
    unittest.main()
