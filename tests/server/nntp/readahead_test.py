"""The readAhead setting, counted on the upstream side: a reader going through
a group by number through mergator, with INN behind a relay that counts the
commands mergator sends to it. With readAhead=0 every article costs exactly
one command; with the default the next articles are asked for ahead, so INN
is sent more commands than the reader asked for.
"""
import os
import shutil
import socket
import sys
import tempfile
import threading
import unittest
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
import nntplib  # noqa: E402

SOURCE_DIR = os.environ.get("MG_SOURCE_DIR", ".")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from innserver import InnServer, make_article  # noqa: E402
from mergatorproc import MergatorProcess, free_port, store_articles  # noqa: E402

WAIT = 120
GROUP = "misc.ahead"
ARTICLES = 12
READ = 10  # the reader stops before the end, so read-ahead has more to ask for


class CountingRelay(threading.Thread):
    """Relays TCP connections on 127.0.0.1 to an upstream port and counts the
    command lines sent upstream, by their first word."""

    def __init__(self, upstream_port):
        super().__init__(daemon=True)
        self.upstream_port = upstream_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.5)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.commands = []
        self.stopping = False
        self.start()

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            up = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=WAIT)
            threading.Thread(target=self.pump, args=(conn, up, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(up, conn, False), daemon=True).start()

    def pump(self, src, dst, count):
        pending = b""
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if count:
                    pending += data
                    *lines, pending = pending.split(b"\n")
                    with self.lock:
                        self.commands += [l.strip().decode("latin-1") for l in lines]
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def count(self, word):
        with self.lock:
            return sum(1 for c in self.commands if c.split(" ")[0].upper() == word)

    def stop(self):
        self.stopping = True
        self.listener.close()
        self.join(5)


class ReadAhead(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = root = tempfile.mkdtemp()
        os.chmod(root, 0o755)
        cls.inn = InnServer(os.path.join(root, "inn"), groups={GROUP: 1}, name="ahead").start()
        arts = [make_article("<ahead%d@example.org>" % i, GROUP, subject="ahead %d" % i,
                             body="Small body %d.\n" % i) for i in range(ARTICLES)]
        assert cls.inn.feed(arts) == ARTICLES
        with nntplib.NNTP("127.0.0.1", cls.inn.port, readermode=True, timeout=WAIT) as s:
            s.group(GROUP)
            _, overviews = s.over((1, ARTICLES))
        cls.store = ["active " + GROUP] + store_articles(GROUP, 1, overviews)

    @classmethod
    def tearDownClass(cls):
        cls.inn.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def read_through(self, name, clients_section):
        """Reads READ articles by number through a fresh mergator whose one
        server is INN behind a counting relay; returns the relay's count of
        ARTICLE commands once mergator has stopped (and so sent all it ever
        would)."""
        relay = CountingRelay(self.inn.port)
        port = free_port()
        mergator_ini = "[access]\nnntpPort=%d\nwebPort=%d\n[clients]\n%s" % (port, free_port(), clients_section)
        servers_ini = "[server]\nid=1\nurl=127.0.0.1:%d\nexplore=0\nenforceForbiddenIPs=0\n\n" % relay.port
        mergator = MergatorProcess(os.path.join(self.root, name), mergator_ini, servers_ini,
                                   "\n".join(self.store) + "\n", wait=WAIT)
        try:
            with nntplib.NNTP("127.0.0.1", port, readermode=True, timeout=WAIT) as s:
                _, _, first, _, _ = s.group(GROUP)
                for number in range(first, first + READ):
                    _, info = s.article(str(number))
                    self.assertEqual(info.number, number)
                    self.assertIn(b"Small body %d." % (number - first), info.lines)
        finally:
            mergator.stop()
            relay.stop()
        return relay.count("ARTICLE")

    def test_read_ahead_0_sends_exactly_one_command_per_article(self):
        self.assertEqual(self.read_through("none", "readAhead=0\n"), READ)

    def test_default_read_ahead_asks_for_the_next_articles(self):
        # At least the two articles after the last one read were asked for
        # as well (more when a second connection took a turn).
        self.assertGreaterEqual(self.read_through("default", ""), READ + 2)


if __name__ == "__main__":
    unittest.main()
