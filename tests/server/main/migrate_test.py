"""The migration tool on a generated older work directory: the migrated
directory serves the same groups, articles and explored ranges; a migration
killed in the middle of the group indexes is completed by the next run,
which skips what was done, and a third run changes nothing; -D removes the
older layout, and older files that cannot be removed end the run with 26.
"""
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("MG_SOURCE_DIR", ".")
BINARY_DIR = os.path.abspath(os.environ.get("MG_BINARY_DIR", "build"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from mergatorproc import NO_TERMINAL, MergatorProcess, free_port  # noqa: E402
from oldworkdir import GROUP_NAMES, expected_article, article_line, write_old_workdir  # noqa: E402

WAIT = 120
TARGETS = ["etc/async.sq3", "etc/hidden.sq3", "etc/retrievd.sq3", "etc/groups.sq3", "newsrc3/news.a.example",
           "newsrc3/news.b.example"] + ["index2/" + g for g in GROUP_NAMES[:3]]


class Raw:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.file = self.sock.makefile("rb", buffering=1 << 20)
        self.greeting = self.file.readline()

    def command(self, text, multiline=False):
        self.sock.sendall(text.encode() + b"\r\n")
        status = self.file.readline().decode("latin-1")
        lines = []
        if multiline and status[:1] == "2":
            for line in self.file:
                if line == b".\r\n":
                    break
                lines.append(line.decode("latin-1").rstrip("\r\n"))
        return status.rstrip("\r\n"), lines

    def close(self):
        self.sock.close()


def identity(path):
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return (st.st_ino, st.st_mtime_ns, st.st_size)


class Migration(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.work = os.path.join(self.root, "work")
        self.tool = os.path.join(self.root, "mgmigrat")
        os.symlink(os.path.join(BINARY_DIR, "mergator"), self.tool)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_tool(self, *args):
        r = subprocess.run([self.tool] + list(args) + ["-d", self.work], capture_output=True, text=True,
                           timeout=WAIT, **NO_TERMINAL)
        return r.returncode, r.stdout

    def journal(self):
        with open(os.path.join(self.work, "journal"), encoding="latin-1") as f:
            return f.read()

    def path(self, name):
        return os.path.join(self.work, name)

    def test_a_migrated_directory_serves_the_same_groups_articles_and_ranges(self):
        old = write_old_workdir(self.work, groups=3, articles=3000)
        code, out = self.run_tool("-P")
        self.assertEqual(code, 0, self.journal())
        self.assertIn("Migration performed successfully.\nYou will need to delete old files", out)
        # The older files are still there: the multiplexer refuses to start.
        r = subprocess.run([os.path.join(BINARY_DIR, "mergator"), "-d", self.work], capture_output=True,
                           timeout=WAIT, **NO_TERMINAL)
        self.assertEqual(r.returncode, 64)

        code, out = self.run_tool("-D")
        self.assertEqual(code, 0, self.journal())
        self.assertIn("Destroying old files and directories.\nMigration performed successfully.\n"
                      "You can now start the current version of Mergator.\n", out)
        for gone in ("etc/scheduld", "etc/done", "etc/hidden", "etc/retrievd", "etc/groups", "etc/popular.ini",
                     "dataset2", "index", "update", "newsrc2"):
            self.assertFalse(os.path.exists(self.path(gone)), gone)

        # What the stores hold that readers do not see: the lists, the
        # explored ranges of both servers.
        with sqlite3.connect(self.path("etc/hidden.sq3")) as db:
            self.assertEqual(sorted(r[0] for r in db.execute("SELECT msgId FROM mil")), old.hidden)
        with sqlite3.connect(self.path("etc/retrievd.sq3")) as db:
            self.assertEqual(sorted(r[0] for r in db.execute("SELECT msgId FROM mil")), old.retrieved)
        for disk, records in old.newsrcs.items():
            with sqlite3.connect(self.path("newsrc3/" + disk)) as db:
                rows = {name: (t, bytes(blob)) for t, name, blob in
                        db.execute("SELECT lastExploreSecs,groupName,ranges FROM grs")}
            expected = {name: (t, b"".join(low.to_bytes(4, "big") + high.to_bytes(4, "big") for low, high in rs))
                        for name, (t, rs) in records.items()}
            self.assertEqual(rows, expected, disk)

        port = free_port()
        mergator = MergatorProcess(self.work, "[access]\nnntpPort=%d\nwebPort=%d\n" % (port, free_port()), "",
                                   wait=WAIT)
        try:
            # The queue came along.
            mergator.wait_for(lambda: "Remain 3 async gets to process." in mergator.read("journal"), "queue")
            reader = Raw(port)
            try:
                status, listed = reader.command("LIST ACTIVE", multiline=True)
                self.assertTrue(status.startswith("215"), status)
                listed_names = {line.split()[0] for line in listed}
                for gi, name in enumerate(GROUP_NAMES[:3]):
                    self.assertIn(name, listed_names)
                    status, _ = reader.command("GROUP " + name)
                    self.assertTrue(status.startswith("211 "), status)
                    low, high = int(status.split()[2]), int(status.split()[3])
                    self.assertEqual((low, high), (1, old.indexes[name]))
                    status, lines = reader.command("XOVER 1-%d" % high, multiline=True)
                    self.assertTrue(status.startswith("224"), status)
                    got = {int(line.split("\t")[0]): line.split("\t")[1:8] for line in lines}
                    # Every article the older index had, apart from the
                    # hidden ones, with the same fields.
                    shown = [n for n in range(1, high + 1) if not expected_article(gi, n)["flags"] & 8]
                    self.assertEqual(sorted(got), shown)
                    for n in shown:
                        a = expected_article(gi, n)
                        # A retrieved article's sender is marked for the reader.
                        fields = got[n]
                        # A renumbered article's Message-ID carries its number.
                        if a["flags"] & 2:
                            self.assertEqual(fields[3], "</mg%d/%s" % (n, a["msgid"][1:]))
                            fields[3] = a["msgid"]
                        self.assertEqual([fields[0]] + fields[2:], [a["subject"], a["date"], a["msgid"], a["refs"],
                                                                    str(a["bytes"]), str(a["lines"])], (name, n))
                        self.assertTrue(got[n][1].endswith(a["from"]), (name, n, got[n][1]))
            finally:
                reader.close()
        finally:
            mergator.stop()

    def test_a_killed_migration_is_completed_by_the_next_run_and_a_third_changes_nothing(self):
        write_old_workdir(self.work, groups=3, articles=2000)
        # The second group's older index is a pipe that this test feeds, so
        # the migration is certainly in the middle of that group when it is
        # killed.
        second = self.path("index/" + GROUP_NAMES[1])
        os.remove(second)
        os.mkfifo(second)
        tool = subprocess.Popen([self.tool, "-P", "-d", self.work], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, **NO_TERMINAL)
        try:
            deadline = time.monotonic() + WAIT
            while True:
                try:
                    fd = os.open(second, os.O_WRONLY | os.O_NONBLOCK)
                    break
                except OSError:
                    self.assertIsNone(tool.poll(), "the migration ended before reading the second group")
                    self.assertLess(time.monotonic(), deadline, "the second group was never opened")
                    time.sleep(0.02)
            os.set_blocking(fd, True)
            os.write(fd, "".join(article_line(1, n) for n in range(1, 1001)).encode())
            while not os.path.exists(self.path("tmp.sq3")):
                self.assertLess(time.monotonic(), deadline, "no scratch file")
                time.sleep(0.02)
            tool.send_signal(signal.SIGKILL)
            tool.wait(WAIT)
            os.close(fd)
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait()
        first = "index2/" + GROUP_NAMES[0]
        self.assertTrue(os.path.exists(self.path(first)))
        self.assertFalse(os.path.exists(self.path("index2/" + GROUP_NAMES[1])))
        self.assertTrue(os.path.exists(self.path("tmp.sq3")))
        done = {name: identity(self.path(name)) for name in TARGETS if os.path.exists(self.path(name))}
        self.assertEqual(set(done), {"etc/async.sq3", "etc/hidden.sq3", "etc/retrievd.sq3", "etc/groups.sq3",
                                     first})

        # The second run completes the indexes and the newsrc files and
        # leaves what was done alone.
        os.remove(second)
        with open(second, "w") as f:
            f.write("".join(article_line(1, n) for n in range(1, 2001)))
        mark = len(self.journal())
        code, out = self.run_tool("-P")
        self.assertEqual(code, 0, self.journal()[mark:])
        run2 = self.journal()[mark:]
        self.assertNotIn("Migrating %s\n" % GROUP_NAMES[0], run2)
        self.assertIn("Migrating %s\n" % GROUP_NAMES[1], run2)
        self.assertIn("Migrating %s\n" % GROUP_NAMES[2], run2)
        for line in ("Indexing etc/", ):
            self.assertNotIn(line, run2)
        for name, before in done.items():
            self.assertEqual(identity(self.path(name)), before, name)
        self.assertFalse(os.path.exists(self.path("tmp.sq3")))
        for name in GROUP_NAMES[:3]:
            with sqlite3.connect(self.path("index2/" + name)) as db:
                self.assertEqual(db.execute("SELECT count(), min(number), max(number) FROM articles").fetchone(),
                                 (2000, 1, 2000), name)

        # The third run finds everything done.
        everything = {name: identity(self.path(name)) for name in TARGETS}
        self.assertNotIn(None, everything.values())
        mark = len(self.journal())
        code, out = self.run_tool("-P")
        self.assertEqual(code, 0)
        self.assertNotIn("Migrating", self.journal()[mark:])
        self.assertEqual({name: identity(self.path(name)) for name in TARGETS}, everything)

    def test_older_files_that_cannot_be_removed_end_the_run_with_26(self):
        write_old_workdir(self.work, groups=1, articles=10)
        # A directory inside "dataset2": its files go, the directory stays.
        os.makedirs(self.path("dataset2/sub"))
        code, out = self.run_tool("-D")
        self.assertEqual(code, 26)
        self.assertIn("Destroying old files and directories.\nCould not delete some old files or directories.\n",
                      out)
        self.assertNotIn("Migration performed successfully.", out)
        self.assertTrue(os.path.isdir(self.path("dataset2")))
        # Once it can go, the next run ends well without migrating again.
        os.rmdir(self.path("dataset2/sub"))
        mark = len(self.journal())
        code, out = self.run_tool("-D")
        self.assertEqual(code, 0, out)
        self.assertNotIn("Migrating", self.journal()[mark:])
        self.assertFalse(os.path.exists(self.path("dataset2")))

    def test_a_malformed_older_file_ends_with_26_and_keeps_the_older_files(self):
        write_old_workdir(self.work, groups=1, articles=10)
        with open(self.path("etc/groups"), "a") as f:
            f.write("alt.broken\tmaybe\n")
        code, out = self.run_tool("-D")
        self.assertEqual(code, 26)
        self.assertEqual(out, "")
        journal = self.journal()
        self.assertIn("Line 4 of etc/groups is malformed.", journal)
        self.assertIn("Mergator is terminating with code 26: Error when migrating the databases.", journal)
        for kept in ("etc/groups", "index", "newsrc2"):
            self.assertTrue(os.path.exists(self.path(kept)), kept)


if __name__ == "__main__":
    unittest.main()
