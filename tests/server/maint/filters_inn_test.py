"""Filters and hidden marking end to end: the real mergator program explores
a real INN server with one filter that hides and one that deletes; the
deleted article never reaches the index nor XOVER, the hidden one is stored
flagged, left out of XOVER and recorded in the hidden list. The index is then
deleted and rebuilt from the server without filters, and a start with
applyHidden puts the hidden flag back."""

import os
import shutil
import sqlite3
import sys
import tempfile
import unittest
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
import nntplib  # noqa: E402

SOURCE_DIR = os.environ.get("MG_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from innserver import InnServer, make_article  # noqa: E402
from mergatorproc import MergatorProcess, free_port  # noqa: E402

GROUP = "misc.test"
FILTERS = ("[filter]\nsubject=*free*\nhide=1\n\n"
           "[filter]\nfrom=*@spam.invalid*\n")
HIDDEN = 8


class FiltersAgainstInn(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        os.chmod(root, 0o755)
        self.inn = InnServer(os.path.join(root, "inn"), groups={GROUP: 1})
        try:
            self.inn.start()
        except Exception as e:  # no INN on this machine
            self.tmp.cleanup()
            raise unittest.SkipTest("INN does not start here: %s" % e)
        self.inn.feed([make_article("<keep%d@test>" % i, GROUP, subject="Plain %d" % i) for i in range(1, 4)]
                      + [make_article("<free@test>", GROUP, subject="Get free stuff"),
                         make_article("<spam@test>", GROUP, subject="Buy", sender="Bulk <bulk@spam.invalid>")])
        self.work = os.path.join(root, "work")
        self.ports = (free_port(), free_port())

    def tearDown(self):
        self.inn.stop()
        if not os.environ.get("MG_KEEP"):
            self.tmp.cleanup()

    def start(self, extra="", startup=""):
        """A mergator run with the group active and the given settings."""
        os.makedirs(os.path.join(self.work, "index2"), exist_ok=True)
        index = os.path.join(self.work, "index2", GROUP)
        if not os.path.exists(index):
            open(index, "w").close()
        # Each run's start is told by its own journal.
        if os.path.exists(os.path.join(self.work, "journal")):
            os.remove(os.path.join(self.work, "journal"))
        ini = ("[access]\nnntpPort=%d\nwebPort=%d\n\n[general]\nassumeInternetPresent=1\n%s\n[startup]\n%s"
               % (self.ports[0], self.ports[1], extra, startup))
        servers = "[proxies]\nurl=none\n\n[server]\nid=1\nurl=127.0.0.1:%d\nenforceForbiddenIPs=0\n" % self.inn.port
        return MergatorProcess(self.work, ini, servers, wait=120)

    def explored(self, proc, runs):
        proc.wait_for(lambda: len([l for l in proc.read("logs/results").splitlines()
                                   if l and not l.startswith("proxy")]) >= runs, "exploration %d" % runs)

    def rows(self):
        db = sqlite3.connect(os.path.join(self.work, "index2", GROUP))
        try:
            return {m: f for m, f in db.execute("SELECT msgId, flags FROM articles WHERE msgId LIKE '<%@test>'")}
        finally:
            db.close()

    def xover_ids(self):
        with nntplib.NNTP("127.0.0.1", self.ports[0], readermode=False, timeout=60) as s:
            _, _, first, last, _ = s.group(GROUP)
            _, overviews = s.over((first, last))
        return sorted(ov["message-id"] for _, ov in overviews if ov["message-id"].endswith("@test>"))

    def hidden_list(self):
        db = sqlite3.connect(os.path.join(self.work, "etc", "hidden.sq3"))
        try:
            return [m for (m,) in db.execute("SELECT msgId FROM mil")]
        finally:
            db.close()

    def test_filters_during_exploration_and_hidden_marks_after_a_rebuild(self):
        os.makedirs(os.path.join(self.work, "etc"))
        with open(os.path.join(self.work, "etc", "filters.ini"), "w") as f:
            f.write(FILTERS)

        # Exploration with the filters on (alwaysFilter).
        proc = self.start(extra="[explore]\nalwaysFilter=1\n")
        try:
            self.explored(proc, 1)
            self.assertEqual(self.xover_ids(), ["<keep1@test>", "<keep2@test>", "<keep3@test>"])
        finally:
            self.assertEqual(proc.stop(), 43)
        rows = self.rows()
        self.assertNotIn("<spam@test>", rows)
        self.assertEqual(rows["<free@test>"] & HIDDEN, HIDDEN)
        self.assertEqual(rows["<keep1@test>"] & HIDDEN, 0)
        self.assertIn("<free@test>", self.hidden_list())
        explore_log = "".join(proc.read("explore/" + n) for n in os.listdir(os.path.join(self.work, "explore")))
        self.assertIn("Have 2 filters.", explore_log)
        self.assertIn("Deleting (pat 1): Bulk <bulk@spam.invalid> <spam@test> Buy", explore_log)

        # The index and the newsrc deleted, the filters gone: rebuilt from the
        # server, every article is back and none is hidden.
        os.remove(os.path.join(self.work, "index2", GROUP))
        shutil.rmtree(os.path.join(self.work, "newsrc3"))
        os.remove(os.path.join(self.work, "etc", "filters.ini"))
        proc = self.start()
        try:
            self.explored(proc, 2)
        finally:
            self.assertEqual(proc.stop(), 43)
        rows = self.rows()
        self.assertEqual(sorted(rows), ["<free@test>", "<keep1@test>", "<keep2@test>", "<keep3@test>",
                                        "<spam@test>"])
        self.assertEqual(rows["<free@test>"] & HIDDEN, 0)
        # The sample filters written at that start are all disabled.
        with open(os.path.join(self.work, "etc", "filters.ini")) as f:
            self.assertIn("disabled=1", f.read())

        # applyHidden puts the mark back at start-up.
        proc = self.start(startup="applyHidden=1\n")
        try:
            self.assertEqual(sorted(self.xover_ids()), ["<keep1@test>", "<keep2@test>", "<keep3@test>",
                                                        "<spam@test>"])
        finally:
            self.assertEqual(proc.stop(), 43)
        self.assertEqual(self.rows()["<free@test>"] & HIDDEN, HIDDEN)
        journal = proc.read("journal")
        self.assertIn("1 groups, 0 articles already marked, 1 were marked, ", journal)


if __name__ == "__main__":
    unittest.main()
