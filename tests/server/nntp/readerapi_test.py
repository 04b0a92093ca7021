"""Python's nntplib in its default mode (it asks CAPABILITIES first and then
uses OVER, HDR, LIST ACTIVE with patterns, NEWGROUPS and NEWNEWS with
four-digit years, POST) against the running mergator, which merges one
group of two real INN servers (A numbered from 1, B from 501; B has two
articles more). Each answer is compared with what INN gives directly for the
same articles: by Message-ID, since mergator numbers the merged group its
own way."""
import datetime
import email.utils
import os
import shutil
import sys
import tempfile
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
GROUP = "misc.rfc"
OTHER = "misc.other"
nntplib._MAXLINE = 1 << 20

# The overview fields both servers must agree on (bytes differ: each INN
# writes its own Path).
COMPARED = ("subject", "from", "date", "message-id", "references", ":lines")


def articles(date):
    made = []
    for i in range(10):
        refs = "References: <rfc%d@test.example>\n" % (i - 1) if i % 3 == 2 else ""
        made.append(make_article("<rfc%d@test.example>" % i, GROUP, subject="Article %d \u00e9t\u00e9" % i,
                                 body="line\n" * (i + 1), date=date, extra=refs))
    return made


def by_msgid(overviews):
    return {ov["message-id"]: tuple(ov.get(f) for f in COMPARED) for _, ov in overviews}


def hdr(server, field, spec):
    """[(number, value)] of HDR field spec (nntplib has no call of its own
    for HDR; it parses the lines as for XHDR)."""
    _, lines = server._longcmdstring("HDR %s %s" % (field, spec))
    return [tuple(line.split(" ", 1)) if " " in line else (line, "") for line in lines]


def headers(server, field, spec):
    """{Message-ID: value} of HDR field over spec."""
    ids = dict(hdr(server, "Message-ID", spec))
    return {ids[n]: v for n, v in hdr(server, field, spec)}


class ReaderApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # unittest does not tear down a class whose set-up failed: the
        # servers started so far are stopped here then.
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        cls.root = root = tempfile.mkdtemp()
        os.chmod(root, 0o755)
        cls.a = InnServer(os.path.join(root, "innA"), groups={GROUP: 1, OTHER: 1}, name="a").start()
        cls.b = InnServer(os.path.join(root, "innB"), groups={GROUP: 501, OTHER: 1}, name="b",
                          access="RPAN").start()
        cls.date = email.utils.formatdate(time.time(), usegmt=True)
        common = articles(cls.date)
        assert cls.a.feed(common) == len(common)
        only_b = [make_article("<onlyb%d@test.example>" % i, GROUP, subject="Only on B %d" % i, date=cls.date)
                  for i in range(2)]
        assert cls.b.feed(common + only_b) == len(common) + 2
        cls.all_ids = {"<rfc%d@test.example>" % i for i in range(10)} | {"<onlyb0@test.example>",
                                                                         "<onlyb1@test.example>"}
        cls.port = free_port()
        cls.mergator = MergatorProcess(
            os.path.join(root, "work"),
            "[access]\nnntpPort=%d\nwebPort=%d\n\n[general]\nassumeInternetPresent=1\n" % (cls.port, free_port()),
            "[proxies]\nurl=none\n\n"
            "[server]\nid=1\nurl=127.0.0.1:%d\nmain=1\nenforceForbiddenIPs=0\n\n"
            "[server]\nid=2\nurl=127.0.0.1:%d\nenforceForbiddenIPs=0\n" % (cls.a.port, cls.b.port),
            "active %s\n" % GROUP, wait=WAIT)

        # A reader that selects the group before anything of it is stored
        # meets the download placeholders: the first explorations end first.
        def results(port):
            text = cls.mergator.read("logs/results")
            return sum(1 for line in text.splitlines() if ":%d" % port in line.split("\t")[0])
        cls.mergator.wait_for(lambda: results(cls.a.port) >= 1 and results(cls.b.port) >= 1,
                              "the first explorations")

        def merged():
            with nntplib.NNTP("127.0.0.1", cls.port, timeout=WAIT) as s:
                _, _, first, last, _ = s.group(GROUP)
                _, overviews = s.over((first, last))
                return {ov["message-id"] for _, ov in overviews} == cls.all_ids
        cls.mergator.wait_for(merged, "the group merged from both servers")

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "mergator"):
            cls.mergator.stop()
        for name in ("a", "b"):
            if hasattr(cls, name):
                getattr(cls, name).stop()
        if os.environ.get("MG_KEEP"):
            print("kept", cls.root, file=sys.stderr)
        else:
            shutil.rmtree(cls.root, ignore_errors=True)

    def connect(self, port=None):
        return nntplib.NNTP("127.0.0.1", port or self.port, timeout=WAIT)

    def test_capabilities_name_what_is_served(self):
        with self.connect() as s:
            caps = s.getcapabilities()
            self.assertEqual(s.nntp_version, 2)
        self.assertEqual(caps["VERSION"], ["2"])
        for name in ("READER", "HDR", "NEWNEWS", "POST"):
            self.assertIn(name, caps)
        self.assertEqual(caps["OVER"], ["MSGID"])
        self.assertTrue({"ACTIVE", "NEWSGROUPS", "OVERVIEW.FMT", "HEADERS"} <= set(caps["LIST"]), caps)
        self.assertNotIn("AUTHINFO", caps)
        self.assertTrue(caps["IMPLEMENTATION"][0].startswith("Mergator"), caps)

    def test_over_matches_inn_for_ranges_open_ranges_and_message_ids(self):
        with self.connect() as s, self.connect(self.b.port) as inn:
            _, count, first, last, _ = s.group(GROUP)
            _, _, inn_first, inn_last, _ = inn.group(GROUP)
            _, merged = s.over((first, last))
            _, direct = inn.over((inn_first, inn_last))
            self.assertEqual(by_msgid(merged), by_msgid(direct))
            self.assertEqual(count, len(merged))
            # An open range from the third article on.
            third = merged[2][0]
            _, tail = s.over((third, None))
            self.assertEqual([n for n, _ in tail], [n for n, _ in merged[2:]])
            # By Message-ID (which this INN does not serve): the number shown
            # is 0, the fields are those INN gives in its range.
            _, one = s.over("<rfc4@test.example>")
            self.assertEqual([n for n, _ in one], [0])
            self.assertEqual(by_msgid(one)["<rfc4@test.example>"], by_msgid(direct)["<rfc4@test.example>"])
            with self.assertRaises(nntplib.NNTPTemporaryError) as caught:
                s.over("<nowhere@test.example>")
            self.assertTrue(str(caught.exception).startswith("430"), caught.exception)
            with self.assertRaises(nntplib.NNTPTemporaryError) as caught:
                s.over((last + 10, last + 20))
            self.assertTrue(str(caught.exception).startswith("423"), caught.exception)

    def test_hdr_matches_inn(self):
        with self.connect() as s, self.connect(self.b.port) as inn:
            _, _, first, _, _ = s.group(GROUP)
            _, _, inn_first, _, _ = inn.group(GROUP)
            for field in ("Subject", "From", "References", ":lines"):
                with self.subTest(field=field):
                    self.assertEqual(headers(s, field, "%d-" % first), headers(inn, field, "%d-" % inn_first))
            self.assertEqual(hdr(s, "Subject", "<rfc7@test.example>"), [("0", "Article 7 \u00e9t\u00e9")])
            self.assertEqual(headers(s, "Subject", "%d-" % first)["<rfc7@test.example>"], "Article 7 \u00e9t\u00e9")

    def test_list_with_patterns_names_the_groups_inn_lists(self):
        with self.connect() as s, self.connect(self.a.port) as inn:
            for pattern in ("misc.*", "misc.*,!misc.other", "misc.r?c", "*.other"):
                with self.subTest(pattern=pattern):
                    _, merged = s.list(pattern)
                    _, direct = inn.list(pattern)
                    self.assertEqual(sorted(g.group for g in merged), sorted(g.group for g in direct))
            # The fields OVER gives, as nntplib reads LIST OVERVIEW.FMT.
            self.assertEqual(s._getoverviewfmt()[:7], ["subject", "from", "date", "message-id", "references",
                                                      ":bytes", ":lines"])

    def test_newgroups_and_newnews_agree_with_inn(self):
        yesterday = datetime.datetime.now() - datetime.timedelta(days=1)
        an_hour_ago = datetime.datetime.now() - datetime.timedelta(hours=1)
        tomorrow = datetime.datetime.now() + datetime.timedelta(days=1)
        with self.connect() as s, self.connect(self.b.port) as inn:
            _, merged = s.newgroups(yesterday)
            _, direct = inn.newgroups(yesterday)
            self.assertEqual({g.group for g in merged if g.group.startswith("misc.")},
                             {g.group for g in direct})
            _, merged = s.newgroups(tomorrow)
            self.assertEqual([g.group for g in merged], ["async"])
            _, merged_ids = s.newnews(GROUP, an_hour_ago)
            _, direct_ids = inn.newnews(GROUP, an_hour_ago)
            self.assertEqual(set(merged_ids), set(direct_ids))
            self.assertEqual(set(merged_ids), self.all_ids)
            _, later = s.newnews("misc.*,!misc.rfc", an_hour_ago)
            self.assertEqual(later, [])

    def test_inn_is_explored_with_what_its_capabilities_promise(self):
        explore = os.path.join(self.mergator.work, "explore")
        logs = "".join(self.mergator.read("explore/" + name) for name in sorted(os.listdir(explore)))
        self.assertIn("CAPABILITIES promise: OVER HDR LIST ACTIVE\n", logs)

    def test_post_goes_to_the_main_server(self):
        msgid = "<posted-rfc@test.example>"
        with self.connect() as s:
            response = s.post([b"From: Poster <p@test.example>", b"Newsgroups: " + OTHER.encode(),
                               b"Subject: posted in the default mode", b"Message-ID: " + msgid.encode(), b"",
                               b"body"])
            self.assertTrue(response.startswith("240"), response)
            self.assertIsInstance(s.date()[1], datetime.datetime)
        with self.connect(self.a.port) as inn:
            self.assertEqual(inn.stat(msgid)[2], msgid)


if __name__ == "__main__":
    unittest.main()
