"""The first start in a network of the test's own: mergator runs in a private
network, mount and host-name namespace (as root) where the computer is called
"host.example.org" and an /etc/hosts of the test is the whole resolver.

There a real INN answers on port 119 as "news.example.org", a plain socket
answers "502 access denied" (or nothing at all) as "news1.example.org",
"news2.example.org" has an address where nobody listens, and the loopback
interface carries addresses whose reverse names lead the search to further
candidates, one of them only through a neighbouring address.

The test re-runs this file inside `unshare --net --mount --uts`; it is skipped
with its reason where the machine cannot make namespaces or has no INN.
"""
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("MG_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
BINARY_DIR = os.path.abspath(os.environ.get("MG_BINARY_DIR", os.path.join(SOURCE_DIR, "build")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))

from innserver import InnServer, free_port, make_article  # noqa: E402
from mergatorproc import NO_TERMINAL, MergatorProcess  # noqa: E402

INSIDE = "MG_AUTOCONF_INSIDE"
SKIPPED = 77
WAIT = 60

HOSTS = """127.0.0.1 localhost
127.0.0.2 news.example.org
127.0.0.3 news1.example.org
127.0.0.4 news2.example.org
127.0.0.6 lonely
127.0.0.8 pc.dept.example.org
"""
# The loopback addresses the search finds on the interface, besides 127.0.0.1.
LOOPBACK = ["127.0.0.2", "127.0.0.6", "127.0.0.9"]

SEARCH = """No etc/servers.ini file yet.
Trying to locate your news-servers automatically.
[news] name nok
[news1] name nok
[news2] name nok
[news.example.org] name ok, connect ok, service ok
[news1.example.org] name ok, connect ok, service denied
[news2.example.org] name ok, connect failed
[127.0.0.2] name lookup ok
[127.0.0.6] name lookup nok
[127.0.0.5] name lookup failed
[127.0.0.7] name lookup failed
[127.0.0.9] name lookup failed
[127.0.0.8] name lookup ok
[news.dept.example.org] name nok
[news1.dept.example.org] name nok
[news2.dept.example.org] name nok
Processed 9 server(s).
Adding some public news-servers.
Auto-configuration terminated.
"""


def public_table():
    """The rows of the built-in public server table, read from its source."""
    with open(os.path.join(SOURCE_DIR, "server", "main", "autoconf.cpp")) as f:
        text = f.read()
    body = text[text.index("const tPublicServer publicServers[] = {"):]
    body = body[:body.index("{nullptr, nullptr}")]
    rows = re.findall(r'\{"([^"]+)",\s*(?:"((?:[^"\\]|\\.)*)"|nullptr)\}', body)
    return [(url, comment or None) for url, comment in rows]


def servers_of(text):
    """(url, comment) of every [server] section of a servers.ini text."""
    out = []
    for section in re.split(r"^\[", text, flags=re.M)[1:]:
        if not section.startswith("server]"):
            continue
        url = re.search(r"^url=(.*)$", section, re.M).group(1)
        comments = re.findall(r"^comment=(.*)$", section, re.M)
        out.append((url, "\n".join(comments) or None))
    return out


def wait_for(predicate, what, seconds=WAIT):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class PlainServer:
    """A socket on port 119 of an address that answers every connection with
    "502 access denied" and closes it, or (silent) says nothing and keeps it
    open until the client goes or the server stops."""

    def __init__(self, address):
        self.silent = False
        self.accepted = 0
        self.held = []
        self.stopping = threading.Event()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 119))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted += 1
            if self.silent:
                self.held.append(conn)
            else:
                conn.sendall(b"502 access denied\r\n")
                conn.close()

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.sock.close()
        for conn in self.held:
            conn.close()


def run(argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=WAIT)


class FirstStart(unittest.TestCase):
    """Runs inside the namespaces; one scenario in steps."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = cls.tmp.name
        os.chmod(cls.root, 0o755)
        cls.inn = InnServer(os.path.join(cls.root, "inn"), groups={"misc.test": 1}, port=119,
                            reader_address="127.0.0.2", name="news")
        cls.inn.start()
        cls.inn.feed([make_article("<found1@example.org>", "misc.test", subject="Found")])
        with socket.create_connection(("127.0.0.2", 119), timeout=WAIT) as s:
            cls.welcome = s.makefile("rb").readline().decode("latin-1").rstrip("\r\n")
        cls.plain = PlainServer("127.0.0.3")
        cls.work = os.path.join(cls.root, "work")
        cls.ini = ("[access]\nnntpPort=%d\nwebPort=%d\n\n[connect]\nenforceForbiddenIPs=0\n\n"
                   "[general]\nassumeInternetPresent=1\n" % (free_port(), free_port()))

    @classmethod
    def tearDownClass(cls):
        cls.plain.stop()
        cls.inn.stop()
        cls.tmp.cleanup()

    def start(self, work):
        """mergator in work (with etc/mergator.ini but no etc/servers.ini)."""
        os.makedirs(os.path.join(work, "etc"))
        with open(os.path.join(work, "etc", "mergator.ini"), "w") as f:
            f.write(self.ini)
        self.out = open(os.path.join(work, "..", os.path.basename(work) + ".out"), "w+")
        self.err = open(os.path.join(work, "..", os.path.basename(work) + ".err"), "w+")
        return subprocess.Popen([os.path.join(BINARY_DIR, "mergator"), "-d", work], stdout=self.out,
                                stderr=self.err, **NO_TERMINAL)

    def output(self):
        self.out.seek(0)
        return self.out.read()

    def test_1_first_start_writes_the_found_server_and_the_public_table(self):
        proc = self.start(self.work)
        code = proc.wait(WAIT * 3)
        self.err.seek(0)
        diag = "stdout:\n%s\nstderr:\n%s" % (self.output(), self.err.read())
        self.assertEqual(code, 55, diag)
        # Every outcome where it belongs; news.example.org, reached again
        # through 127.0.0.2 and pc.dept.example.org, was probed once.
        self.assertEqual(self.output(), SEARCH, diag)
        self.assertEqual(self.plain.accepted, 1)
        with open(os.path.join(self.work, "etc", "servers.ini")) as f:
            found = servers_of(f.read())
        self.assertEqual(found, [("news.example.org", self.welcome)] + public_table())
        self.assertTrue(self.welcome.startswith("200 "), self.welcome)

    def test_2_the_next_start_explores_the_found_server(self):
        with open(os.path.join(self.work, "etc", "servers.ini")) as f:
            servers = f.read()
        os.makedirs(os.path.join(self.work, "index2"), exist_ok=True)
        open(os.path.join(self.work, "index2", "misc.test"), "w").close()
        results = os.path.join(self.work, "logs", "results")

        def explored():
            try:
                with open(results, errors="replace") as f:
                    return [l for l in f if l.startswith("news.example.org")]
            except OSError:
                return []
        proc = MergatorProcess(self.work, self.ini, servers, wait=WAIT * 3)
        try:
            proc.wait_for(explored, "the exploration of news.example.org")
        finally:
            self.assertEqual(proc.stop(), 43, proc.read("journal"))
        self.assertIn("Ok", explored()[0], proc.read("journal"))
        db = sqlite3.connect(os.path.join(self.work, "index2", "misc.test"))
        try:
            ids = [r[0] for r in db.execute("SELECT msgId FROM articles")]
        finally:
            db.close()
        self.assertIn("<found1@example.org>", ids)

    def test_3_ctrl_c_ends_the_search_with_its_code_and_leaves_no_configuration(self):
        self.plain.silent = True
        before = self.plain.accepted
        work = os.path.join(self.root, "interrupted")
        proc = self.start(work)
        try:
            wait_for(lambda: self.plain.accepted > before, "the probe of news1.example.org")
            wait_for(lambda: self.output().endswith("[news1.example.org] name ok, connect ok, service "),
                     "the wait for a welcome")
            proc.send_signal(signal.SIGINT)
            code = proc.wait(WAIT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(code, 43, self.output())
        self.assertTrue(self.output().endswith(
            "[news.example.org] name ok, connect ok, service ok\n"
            "[news1.example.org] name ok, connect ok, service failed\n"
            "Auto-configuration failed: Shutdown requested by signal\n"), self.output())
        self.assertNotIn("Processed", self.output())
        # The search was cut short: the next start searches again.
        self.assertFalse(os.path.exists(os.path.join(work, "etc", "servers.ini")))
        self.assertTrue(os.path.exists(os.path.join(work, "etc", "mergator.ini")))


def set_up_namespace(tmp):
    """The host name, the loopback addresses and the resolver of the test."""
    run(["hostname", "host.example.org"])
    # INN's reader server runs as user news, on port 119.
    run(["sysctl", "-w", "net.ipv4.ip_unprivileged_port_start=0"])
    run(["ip", "link", "set", "lo", "up"])
    for address in LOOPBACK:
        run(["ip", "addr", "add", address + "/8", "dev", "lo"])
    for name, text in (("hosts", HOSTS), ("nsswitch.conf", "hosts: files\n")):
        path = os.path.join(tmp, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        run(["mount", "--bind", path, "/etc/" + name])


def run_inside():
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        set_up_namespace(tmp)
        if not os.path.exists("/usr/lib/news/bin/innd"):
            print("skipped: INN is not installed")
            return SKIPPED
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(FirstStart)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        return 0 if result.wasSuccessful() else 1


def namespaces_unavailable():
    if os.geteuid() != 0:
        return "private namespaces need root"
    try:
        p = subprocess.run(["unshare", "--net", "--mount", "--uts", "true"], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=WAIT)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "unshare cannot run: %s" % e
    if p.returncode != 0:
        return "this machine cannot make network namespaces: %s" % p.stderr.strip()
    return None


class AutoConfiguration(unittest.TestCase):
    def test_first_start_in_a_private_network(self):
        why = namespaces_unavailable()
        if why:
            self.skipTest(why)
        p = subprocess.run(["unshare", "--net", "--mount", "--uts", sys.executable, "-W",
                            "ignore::DeprecationWarning", os.path.abspath(__file__)],
                           env=dict(os.environ, **{INSIDE: "1"}), stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=800)
        sys.stderr.write(p.stderr)
        if p.returncode == SKIPPED:
            self.skipTest(p.stdout.strip())
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


def load_tests(loader, tests, pattern):
    """Outside, only the test that enters the namespaces."""
    return loader.loadTestsFromTestCase(AutoConfiguration)


if __name__ == "__main__":
    if os.environ.get(INSIDE):
        sys.exit(run_inside())
    unittest.main()
