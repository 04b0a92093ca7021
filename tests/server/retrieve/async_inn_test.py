"""Asynchronous retrieval through the running mergator with a real INN
server: a reader asks for large articles, gets the interim answer with
consecutive handles at once, and later reads them from the group "async"
byte for byte as INN serves them; a retrieval that a kill -9 interrupts is
resumed by the next run with its handle, and new handles continue above it.
"""
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("MG_SOURCE_DIR", ".")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "server", "nntp"))
from innserver import InnServer, make_article  # noqa: E402
from mergatorproc import MergatorProcess, free_port  # noqa: E402
from retrieval_test import Raw, xover_lines  # noqa: E402

WAIT = 120
GROUP = "alt.binaries.test"


def big_body(seed, lines=40000):
    out = []
    for i in range(lines):
        if i % 9 == 0:
            out.append(".begins with a dot %d %d" % (seed, i))
        else:
            out.append("M%s line %06d of article %d" % ("x" * 40, i, seed))
    return "\n".join(out) + "\n"


class Stalling(threading.Thread):
    """A server that begins every article and then sends nothing more."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.begun = threading.Event()
        self.stopping = False
        self.conns = []
        self.start()

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            self.conns.append(conn)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        try:
            conn.sendall(b"200 stalling\r\n")
            for line in conn.makefile("rb"):
                word = line.split(b" ")[0].strip().upper()
                if word == b"GROUP":
                    conn.sendall(b"211 3 1 3 " + GROUP.encode() + b"\r\n")
                elif word == b"ARTICLE":
                    conn.sendall(b"220 1 <x@y>\r\nPath: x\r\n\r\n" + b"part\r\n" * 1000)
                    self.begun.set()
                elif word == b"QUIT":
                    conn.sendall(b"205 bye\r\n")
                    break
                else:
                    conn.sendall(b"200 ok\r\n")
        except OSError:
            pass

    def stop(self):
        self.stopping = True
        self.join(5)
        for conn in self.conns:
            conn.close()
        self.listener.close()


class AsyncRetrieval(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp()
        os.chmod(cls.root, 0o755)
        cls.inn = InnServer(os.path.join(cls.root, "inn"), groups={GROUP: 1}, name="a").start()
        cls.ids = ["<big%d@example.org>" % i for i in range(4)]
        assert cls.inn.feed([make_article(m, GROUP, subject="big %d" % i, body=big_body(i))
                             for i, m in enumerate(cls.ids)]) == 4
        cls.lines = xover_lines(cls.inn.port, GROUP)
        cls.numbers = {l.split("\t")[4]: int(l.split("\t")[0]) for l in cls.lines}

    @classmethod
    def tearDownClass(cls):
        cls.inn.stop()
        if os.environ.get("MG_KEEP"):
            print("kept", cls.root, file=sys.stderr)
        else:
            shutil.rmtree(cls.root, ignore_errors=True)

    def start(self, work, server_port, prepare=True):
        self.port = free_port()
        ini = "[access]\nnntpPort=%d\nwebPort=%d\nadminLogin=boss\nadminPass=secret\n[async]\nlineTrigger=-1000\n" % (self.port, free_port())
        servers = "[server]\nid=1\nurl=127.0.0.1:%d\nexplore=0\nenforceForbiddenIPs=0\n" % server_port
        store = ["active " + GROUP] + ["article %s 1 %s" % (GROUP, l) for l in self.lines] if prepare else []
        return MergatorProcess(work, ini, servers, "\n".join(store) + "\n", wait=WAIT)

    def inn_article(self, msgid):
        raw = Raw(self.inn.port)
        status, data = raw.command("ARTICLE " + msgid, True)
        raw.close()
        self.assertTrue(status.startswith(b"220"), status)
        # As a plain user gets it: no Path and Xref lines.
        head, body = data.split(b"\r\n\r\n", 1)
        head = b"\r\n".join(l for l in head.split(b"\r\n") if not l.lower().startswith((b"path:", b"xref:")))
        return head + b"\r\n\r\n" + body

    def hand_over(self, raw, msgid):
        status, data = raw.command("ARTICLE %d" % self.numbers[msgid], True)
        self.assertTrue(status.startswith(b"220 %d %s" % (self.numbers[msgid], msgid.encode())), status)
        found = re.search(rb"Article is being retrieved asynchronously, handle ([0-9a-f]+)\r\n$", data)
        self.assertIsNotNone(found, data)
        return int(found.group(1), 16)

    def async_group(self, raw):
        status, _ = raw.command("GROUP async", False)
        count, low, high = (int(x) for x in status.split()[1:4])
        return count, low, high

    def test_big_articles_are_handed_over_and_read_from_async_byte_for_byte(self):
        m = self.start(os.path.join(self.root, "work1"), self.inn.port)
        try:
            raw = Raw(self.port)
            raw.command("GROUP " + GROUP, False)
            handles = [self.hand_over(raw, msgid) for msgid in self.ids[:3]]
            self.assertEqual(handles, [handles[0], handles[0] + 1, handles[0] + 2])
            m.wait_for(lambda: self.async_group(raw)[0] == 3, "three articles in async")
            self.assertEqual(self.async_group(raw), (3, handles[0], handles[2]))
            status, listing = raw.command("XOVER", True)
            self.assertTrue(status.startswith(b"224"), status)
            self.assertEqual(sorted(int(l.split(b"\t")[0]) for l in listing.split(b"\r\n") if l), handles)
            for handle, msgid in zip(handles, self.ids):
                status, data = raw.command("ARTICLE %d" % handle, True)
                self.assertEqual(status, b"220 %d <0> article retrieved - head and body follow\r\n" % handle)
                self.assertEqual(data, self.inn_article(msgid), msgid)
            # Delivered, the files stay for a while: a second reading finds them.
            status, _ = raw.command("STAT %d" % handles[0], False)
            self.assertTrue(status.startswith(b"223"), status)
            raw.close()
        finally:
            m.stop()

    def test_killed_retrieval_is_resumed_with_its_handle_and_new_handles_continue(self):
        stalling = Stalling()
        work = os.path.join(self.root, "work2")
        msgid = self.ids[3]
        m = self.start(work, stalling.port)
        try:
            raw = Raw(self.port)
            raw.command("GROUP " + GROUP, False)
            handle = self.hand_over(raw, msgid)
            self.assertTrue(stalling.begun.wait(WAIT))
            m.process.kill()
            m.process.wait()
        finally:
            m.stop()
            stalling.stop()
        self.assertTrue(os.path.exists(os.path.join(work, "async", "%x.tmp" % handle)))
        m = self.start(work, self.inn.port, prepare=False)
        try:
            m.wait_for(lambda: m.read("journal").count("Mergator successfully started.") == 2, "the second start")
            raw = Raw(self.port)
            m.wait_for(lambda: self.async_group(raw)[0] == 1, "the resumed article")
            self.assertEqual(self.async_group(raw), (1, handle, handle))
            status, data = raw.command("ARTICLE %d" % handle, True)
            self.assertEqual(data, self.inn_article(msgid))
            raw.command("GROUP " + GROUP, False)
            self.assertEqual(self.hand_over(raw, self.ids[0]), handle + 1)
            raw.close()
        finally:
            m.stop()


if __name__ == "__main__":
    unittest.main()
