"""Asynchronous retrieval through the running mergator with a real INN
server: a reader asks for large articles, gets the interim answer with
consecutive handles at once, and later reads them from the group "async"
byte for byte as INN serves them; a retrieval that a kill -9 interrupts is
resumed by the next run with its handle, and new handles continue above it;
a retrieval whose article is cancelled upstream ends with its explanatory
article, or waits as a zombie when the server keeps zombies; and the
external command gets the retrieved file's full path as its one argument,
whatever the work directory's name holds.
"""
import json
import os
import re
import shutil
import socket
import subprocess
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
NEWS_BIN = "/usr/lib/news/bin"
SIGNALLED = 43  # mergator's exit code after SIGTERM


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


class StallingProxy(threading.Thread):
    """A relay to an upstream server that holds back the commands it is told
    to (lines beginning with one of stalled): they never reach the server
    and get no answer, until release() closes those connections and lets
    every later command through."""

    def __init__(self, upstream, stalled):
        super().__init__(daemon=True)
        self.upstream = upstream
        self.stalled = tuple(s.upper().encode() for s in stalled)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.begun = threading.Event()
        self.stalling = True
        self.stopping = False
        self.held = []
        self.conns = []
        self.start()

    def run(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except OSError:
                continue
            try:
                server = socket.create_connection(("127.0.0.1", self.upstream), timeout=WAIT)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            self.conns += [client, server]
            threading.Thread(target=self.down, args=(server, client), daemon=True).start()
            threading.Thread(target=self.up, args=(client, server), daemon=True).start()

    def down(self, server, client):
        try:
            while True:
                data = server.recv(1 << 16)
                if not data:
                    break
                client.sendall(data)
        except OSError:
            pass
        self.close(client, server)

    def up(self, client, server):
        try:
            for line in client.makefile("rb"):
                if self.stalling and line.strip().upper().startswith(self.stalled):
                    self.held.append((client, server))
                    self.begun.set()
                    return  # nothing more from this reader reaches the server
                server.sendall(line)
        except OSError:
            pass
        self.close(client, server)

    @staticmethod
    def close(*socks):
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def release(self):
        self.stalling = False
        for pair in self.held:
            self.close(*pair)

    def stop(self):
        self.release()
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

    def start(self, work, server_port, prepare=True, settings="", server="explore=0\n"):
        """mergator in work with the upstream server on server_port. prepare:
        True, the index already holds INN's articles; "group", the group is
        active and empty; False, the work directory is left as it is.
        settings go on after the [async] lines of mergator.ini, server after
        the server's keys."""
        self.port = free_port()
        ini = "[access]\nnntpPort=%d\nwebPort=%d\nadminLogin=boss\nadminPass=secret\n[async]\nlineTrigger=-1000\n" % (self.port, free_port())
        servers = "[server]\nid=1\nurl=127.0.0.1:%d\nenforceForbiddenIPs=0\n%s" % (server_port, server)
        store = ["active " + GROUP] if prepare else []
        if prepare is True:
            store += ["article %s 1 %s" % (GROUP, l) for l in self.lines]
        return MergatorProcess(work, ini + settings, servers, "\n".join(store) + "\n", wait=WAIT)

    def inn_article(self, msgid):
        raw = Raw(self.inn.port)
        status, data = raw.command("ARTICLE " + msgid, True)
        raw.close()
        self.assertTrue(status.startswith(b"220"), status)
        # As a plain user gets it: no Path and Xref lines.
        head, body = data.split(b"\r\n\r\n", 1)
        head = b"\r\n".join(l for l in head.split(b"\r\n") if not l.lower().startswith((b"path:", b"xref:")))
        return head + b"\r\n\r\n" + body

    def hand_over(self, raw, msgid, number=None):
        number = number or self.numbers[msgid]
        status, data = raw.command("ARTICLE %d" % number, True)
        self.assertTrue(status.startswith(b"220 %d %s" % (number, msgid.encode())), status)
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

    def cancel_while_retrieving(self, name, zombies):
        """Hands over an article of its own (the others stay as the other
        tests expect them) whose retrieval hangs, cancels it in INN, lets
        mergator's exploration find it gone, and starts mergator again.
        Returns the new run, the relay to INN, the Message-ID, the local
        number and the handle."""
        msgid = "<%s@example.org>" % name
        self.assertEqual(self.inn.feed([make_article(msgid, GROUP, subject=name, body=big_body(9))]), 1)
        upstream = next(int(l.split("\t")[0]) for l in xover_lines(self.inn.port, GROUP) if l.split("\t")[4] == msgid)
        # The retrieval hangs on its ARTICLE command while everything else,
        # exploration included, reaches INN.
        proxy = StallingProxy(self.inn.port, ["ARTICLE %d" % upstream, "ARTICLE " + msgid])
        work = os.path.join(self.root, name)
        # GROUP explores the group again once a second has passed.
        settings = "[explore]\ngroupRefreshSeconds=1\n[general]\nassumeInternetPresent=1\n"
        server = "zombies=%d\n" % zombies

        def explored(text):
            names = os.listdir(os.path.join(work, "explore"))
            return any(text in m.read("explore/" + n) for n in names if n.endswith(str(proxy.port)))

        m = self.start(work, proxy.port, prepare="group", settings=settings, server=server)
        try:
            m.wait_for(lambda: explored("Result: Ok"), "the first exploration")
            raw = Raw(self.port)
            raw.command("GROUP " + GROUP, False)
            _, listing = raw.command("XOVER 1-", True)
            local = next(int(l.split(b"\t")[0]) for l in listing.split(b"\r\n") if msgid.encode() in l)
            handle = self.hand_over(raw, msgid, local)
            self.assertTrue(proxy.begun.wait(WAIT))
            subprocess.run([NEWS_BIN + "/ctlinnd", "-t", "10", "cancel", msgid], env=self.inn.env, check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=WAIT)
            asked = [0.0]

            def vanished():
                if time.monotonic() - asked[0] > 0.5:
                    raw.command("GROUP " + GROUP, False)
                    asked[0] = time.monotonic()
                return explored("1 (%d-%d) of " % (upstream, upstream))

            m.wait_for(vanished, "the cancelled article to vanish")
            raw.close()
            proxy.release()
            self.assertEqual(m.stop(), SIGNALLED, m.read("out")[-3000:])
        except BaseException:
            proxy.stop()
            raise
        finally:
            m.stop()
        try:
            return self.start(work, proxy.port, prepare=False, settings=settings, server=server), proxy, msgid, local, handle
        except BaseException:
            proxy.stop()
            raise

    def test_a_retrieval_whose_article_was_cancelled_upstream_ends_or_waits_as_a_zombie(self):
        # Without zombies the vanished reference leaves an article no server
        # has: the resumed entry ends with its explanatory article, which the
        # group "async" lists and delivers.
        m, proxy, msgid, local, handle = self.cancel_while_retrieving("gone", 0)
        try:
            m.wait_for(lambda: os.path.exists(os.path.join(m.work, "async", "%x.del" % handle)), "the explanation")
            text = ("Newsgroups: %s\r\nMessage-ID: %s\r\nSubject: gone\r\nFrom: localhost\r\nLines: 2\r\n\r\n"
                    "Article %d (handle %x), could not be retrieved asynchronously\r\n"
                    "because it does not exist anymore.\r\n" % (GROUP, msgid, local, handle)).encode()
            m.wait_for(lambda: m.read("async/%x.del" % handle).encode("latin-1") == text, "the whole explanation")
            for kind in ("tmp", "ok"):
                self.assertFalse(os.path.exists(os.path.join(m.work, "async", "%x.%s" % (handle, kind))), kind)
            raw = Raw(self.port)
            self.assertEqual(self.async_group(raw), (1, handle, handle))
            status, listing = raw.command("XOVER", True)
            fields = listing.rstrip(b"\r\n").split(b"\t")
            self.assertEqual(fields[:2] + fields[4:5], [b"%d" % handle, b"gone", b"</mg%d/gone@example.org>" % handle])
            status, data = raw.command("ARTICLE %d" % handle, True)
            self.assertEqual(status, b"220 %d <0> article retrieved - head and body follow\r\n" % handle)
            self.assertEqual(data, text)
            raw.close()
            self.assertEqual(m.stop(), SIGNALLED, m.read("out")[-3000:])
        finally:
            m.stop()
            proxy.stop()
        # With zombies the index keeps the article as a zombie: the resumed
        # entry tries as one (every server by Message-ID, of those not being
        # explored) and waits again, unended.
        m, proxy, msgid, local, handle = self.cancel_while_retrieving("zombie", 1)
        try:
            m.wait_for(lambda: "Zombie article" in m.read("logs/summary"), "the zombie's attempt")
            summary = m.read("logs/summary")
            attempt = summary[summary.rfind("Handle: %x" % handle):]
            self.assertIn("Zombie article", attempt)
            self.assertIn("Article retrieval failed, will retry.", attempt)
            self.assertEqual(os.listdir(os.path.join(m.work, "async")), [])
            raw = Raw(self.port)
            self.assertEqual(self.async_group(raw)[0], 0)
            raw.close()
            self.assertEqual(m.stop(), SIGNALLED, m.read("out")[-3000:])
        finally:
            m.stop()
            proxy.stop()

    def test_the_external_command_gets_the_full_path_of_the_retrieved_file(self):
        # A work directory whose name a shell would split and unquote.
        work = os.path.join(self.root, "work 4 it's \"so\" $HOME")
        script = os.path.join(self.root, "record-arguments")
        with open(script, "w") as f:
            f.write("#!%s\nimport json, os, sys\n"
                    "with open(sys.argv[0] + '.json', 'w') as f:\n"
                    "    json.dump([[a, os.path.getsize(a) if os.path.exists(a) else -1] for a in sys.argv[1:]], f)\n"
                    "sys.exit(7)\n" % sys.executable)
        os.chmod(script, 0o755)
        m = self.start(work, self.inn.port, settings="executeYes=1\nexecuteCmd=%s\n" % script)
        try:
            raw = Raw(self.port)
            raw.command("GROUP " + GROUP, False)
            handle = self.hand_over(raw, self.ids[1])
            retrieved = os.path.join(work, "async", "%x.tmp" % handle)
            shown = "Command '%s \"%s\"' returned 7 (no error).\n" % (script, retrieved)
            m.wait_for(lambda: shown in m.read("logs/summary"), "the command's exit code in the log")
            with open(script + ".json") as f:
                recorded = json.load(f)
            # One argument, the file as it was complete when the command ran.
            ok = os.path.join(work, "async", "%x.ok" % handle)
            self.assertEqual(recorded, [[retrieved, os.path.getsize(ok)]])
            raw.close()
            self.assertEqual(m.stop(), SIGNALLED, m.read("out")[-3000:])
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
