"""TLS end to end with real peers. Two INN servers carry one group under
different numbers (A from 1, B from 501), with certificates made by the
openssl command (a test CA; expired, wrong-name and self-signed ones).
mergator explores them over TLS from the first byte (directly and through
dante), with STARTTLS, and through a pinned self-signed certificate; it
refuses the bad certificates and a server without STARTTLS with the right
diagnostics; then relays articles byte for byte over TLS, and serves
readers through its own TLS listener and STARTTLS.
"""
import os
import shutil
import socket
import sqlite3
import ssl
import subprocess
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
from dante import Dante  # noqa: E402
from innserver import InnServer, make_article  # noqa: E402
from mergatorproc import MergatorProcess, free_port  # noqa: E402

WAIT = 120
GROUP = "misc.secure"
nntplib._MAXLINE = 1 << 24


def big_body():
    lines = []
    for i in range(40000):
        if i % 7 == 0:
            lines.append(".dot stuffed %d" % i)
        elif i % 1000 == 1:
            lines.append("L" * 5000)
        else:
            lines.append("line %06d of a large article sent over TLS, padded to be longer" % i)
    return "\n".join(lines) + "\n"


class Raw:
    """A raw NNTP client reading exact bytes, in clear or over TLS."""

    def __init__(self, port, context=None):
        sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.sock = context.wrap_socket(sock, server_hostname="localhost") if context else sock
        self.buffer = b""
        self.greeting = self.line()

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line + b"\n"

    def block(self):
        end = self.buffer.find(b"\r\n.\r\n")
        while end < 0 and not self.buffer.startswith(b".\r\n"):
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("closed in a block")
            self.buffer += chunk
            end = self.buffer.find(b"\r\n.\r\n", max(0, len(self.buffer) - len(chunk) - 5))
        if self.buffer.startswith(b".\r\n"):
            self.buffer = self.buffer[3:]
            return b""
        data, self.buffer = self.buffer[:end + 2], self.buffer[end + 5:]
        return data

    def command(self, text, multi=False):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        status = self.line()
        return status, (self.block() if multi and status[:1] == b"2" else None)

    def close(self):
        try:
            self.command("QUIT")
        except (OSError, EOFError):
            pass
        self.sock.close()


class NoStartTls(threading.Thread):
    """A plain news server whose capabilities do not list STARTTLS."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.start()

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.settimeout(WAIT)
        try:
            conn.sendall(b"200 plain only\r\n")
            for line in conn.makefile("rb"):
                word = line.strip().upper()
                if word == b"CAPABILITIES":
                    conn.sendall(b"101 Capability list:\r\nVERSION 2\r\nREADER\r\n.\r\n")
                elif word == b"QUIT":
                    conn.sendall(b"205 bye\r\n")
                    break
                else:
                    conn.sendall(b"500 what?\r\n")
        except OSError:
            pass
        conn.close()

    def stop(self):
        self.stopping = True
        self.join(5)
        self.listener.close()


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # unittest skips tearDownClass when set-up fails: stop what started.
        try:
            cls.set_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def set_up(cls):
        cls.root = root = tempfile.mkdtemp()
        os.chmod(root, 0o755)
        cls.certs = certs = os.path.join(root, "certs")
        subprocess.run(["sh", os.path.join(SOURCE_DIR, "tests", "support", "tlscerts.sh"), certs], check=True)
        cert = lambda name: (os.path.join(certs, name + ".pem"), os.path.join(certs, name + ".key"))  # noqa: E731
        cls.a = InnServer(os.path.join(root, "innA"), groups={GROUP: 1}, name="a", tls=cert("server"))
        cls.a.start()
        cls.b = InnServer(os.path.join(root, "innB"), groups={GROUP: 501}, name="b", tls=cert("server"))
        cls.b.start()
        cls.dante = Dante(root)
        cls.dante.start()
        cls.plain = NoStartTls()
        common = [make_article("<c%d@example.org>" % i, GROUP, subject="common %d" % i,
                               body="Body %d.\n.starts with a dot\n\nlast line %d\n" % (i, i)) for i in range(10)]
        cls.big = make_article("<big@example.org>", GROUP, subject="big one", body=big_body())
        assert cls.a.feed(common + [cls.big, make_article("<aonly@example.org>", GROUP)]) == 12
        assert cls.b.feed(common + [make_article("<bonly@example.org>", GROUP)]) == 11
        a_tls = cls.a.start_tls_reader(*cert("server"))
        b_tls = cls.b.start_tls_reader(*cert("server"))
        bad = {name: cls.a.start_tls_reader(*cert(name)) for name in ("expired", "wrong", "self")}
        with open(os.path.join(certs, "self.sha256")) as f:
            pin = f.read().strip()
        ca = os.path.join(certs, "ca.pem")
        cls.servers = {
            1: "url=nntps://localhost:%d\ntlsCaFile=%s\n" % (a_tls, ca),
            2: "url=nntps://localhost:%d\ntlsCaFile=%s\nprivateProxy=socks5://127.0.0.1:%d\n" % (
                b_tls, ca, cls.dante.port),
            3: "url=localhost:%d\nstartTls=1\ntlsCaFile=%s\n" % (cls.b.port, ca),
            4: "url=nntps://localhost:%d\ntlsCaFile=%s\n" % (bad["expired"], ca),
            5: "url=nntps://localhost:%d\ntlsCaFile=%s\n" % (bad["wrong"], ca),
            6: "url=nntps://localhost:%d\ntlsCaFile=%s\n" % (bad["self"], ca),
            7: "url=nntps://127.0.0.1:%d\ntlsFingerprint=%s\n" % (bad["self"], pin),
            8: "url=localhost:%d\nstartTls=1\n" % cls.plain.port,
        }
        servers_ini = "[proxies]\nurl=none\n\n" + "".join(
            "[server]\nid=%d\n%senforceForbiddenIPs=0\n\n" % item for item in cls.servers.items())
        cls.port, cls.tls_port = free_port(), free_port()
        server_cert, server_key = cert("server")
        mergator_ini = ("[access]\nnntpPort=%d\nwebPort=%d\ntlsPort=%d\ntlsCertFile=%s\ntlsKeyFile=%s\n\n"
                        "[general]\nassumeInternetPresent=1\n" % (
                            cls.port, free_port(), cls.tls_port, server_cert, server_key))
        cls.work = os.path.join(root, "work")
        cls.mergator = MergatorProcess(cls.work, mergator_ini, servers_ini, "active %s\n" % GROUP, wait=WAIT)
        # Every server explored (or refused) once.
        cls.mergator.wait_for(lambda: len(cls.results()) >= len(cls.servers), "every exploration")

    @classmethod
    def tearDownClass(cls):
        for name in ("mergator", "plain", "dante", "a", "b"):
            part = getattr(cls, name, None)
            if part is not None:
                try:
                    part.stop()
                except Exception:
                    pass
        root = getattr(cls, "root", None)
        if root and os.environ.get("MG_KEEP"):
            print("kept", root, file=sys.stderr)
        elif root:
            shutil.rmtree(root, ignore_errors=True)

    @classmethod
    def results(cls):
        return [l for l in cls.mergator.read("logs/results").splitlines()
                if l and not l.startswith(("proxy ", "proxychain "))]

    def connect_log(self, server_id):
        """The connect log of a server (its file is named after its URL)."""
        host, port = self.servers[server_id].split("\n")[0].split("//")[-1].split("=")[-1].split(":")
        d = os.path.join(self.work, "connect")
        for name in os.listdir(d):
            if name.endswith("%s_%s" % (host, port)):
                return self.mergator.read("connect/" + name)
        return ""

    def context(self):
        return ssl.create_default_context(cafile=os.path.join(self.certs, "ca.pem"))

    def direct(self, msgid, command="BODY"):
        for inn in (self.a, self.b):
            raw = Raw(inn.port)
            status, data = raw.command("%s %s" % (command, msgid), True)
            raw.close()
            if status.startswith(b"22"):
                return data
        raise AssertionError("no INN server has " + msgid)

    def test_exploration_over_tls_merges_the_servers(self):
        db = sqlite3.connect(os.path.join(self.work, "index2", GROUP))
        try:
            rows = db.execute("SELECT msgId, servRefs FROM articles").fetchall()
        finally:
            db.close()
        refs = {msgid: sorted(int(r.split(":")[0]) for r in (servrefs or "").split()) for msgid, servrefs in rows}
        want = {"<c%d@example.org>" % i: [1, 2, 3, 7] for i in range(10)}
        want.update({"<big@example.org>": [1, 7], "<aonly@example.org>": [1, 7], "<bonly@example.org>": [2, 3]})
        self.assertEqual(refs, want, "\n".join(self.results()))
        self.assertIn("Using proxy socks5://127.0.0.1:%d" % self.dante.port, self.connect_log(2))
        for server_id in (1, 2, 3, 7):
            self.assertRegex(self.connect_log(server_id), r"TLS with [^\n]*: TLSv1\.[23] ", server_id)

    def test_bad_certificates_and_missing_starttls_are_refused_with_their_reason(self):
        cases = {
            4: "Server certificate has expired: CN=localhost",
            5: "Server certificate is not for localhost: CN=other.invalid",
            6: "Server certificate is self-signed (unknown issuer): CN=localhost",
            8: "Server does not offer STARTTLS",
        }
        results = "\n".join(self.results())
        for server_id, text in cases.items():
            with self.subTest(server=server_id):
                log = self.connect_log(server_id)
                self.assertIn("failed: %s." % text, log)
                self.assertIn("Could not connect to", log)
                self.assertNotIn("Connected to", log)
                self.assertIn(text[:60], results)

    def test_articles_relay_byte_for_byte_over_tls_on_both_sides(self):
        raw = Raw(self.tls_port, self.context())
        try:
            self.assertTrue(raw.greeting.startswith(b"20"), raw.greeting)
            raw.command("GROUP " + GROUP)
            for msgid in ["<c%d@example.org>" % i for i in range(10)] + ["<aonly@example.org>", "<bonly@example.org>"]:
                status, data = raw.command("BODY " + msgid, True)
                self.assertTrue(status.startswith(b"222 "), status)
                self.assertEqual(data, self.direct(msgid), msgid)
            status, data = raw.command("BODY <big@example.org>", True)
            self.assertGreater(len(data), 2 << 20)
            self.assertEqual(data, self.direct("<big@example.org>"))
        finally:
            raw.close()

    def test_nntplib_reads_through_the_tls_listener_and_after_starttls(self):
        with nntplib.NNTP_SSL("localhost", self.tls_port, ssl_context=self.context(), readermode=True,
                              timeout=WAIT) as s:
            _, count, first, last, _ = s.group(GROUP)
            _, overviews = s.over((first, last))
            self.assertEqual(len(overviews), 13)
            _, info = s.body("<bonly@example.org>")
            self.assertEqual(info.lines, [b"Hello."])
        with nntplib.NNTP("localhost", self.port, readermode=True, timeout=WAIT) as s:
            self.assertIn("STARTTLS", s.getcapabilities())
            s.starttls(self.context())
            self.assertNotIn("STARTTLS", s.getcapabilities())
            s.group(GROUP)
            _, info = s.body("<aonly@example.org>")
            self.assertEqual(info.lines, [b"Hello."])
        # A second STARTTLS is refused; the session goes on.
        raw = Raw(self.port)
        try:
            self.assertEqual(raw.command("STARTTLS x")[0][:3], b"501")
        finally:
            raw.close()

    def test_z_status_report_at_the_end_names_the_certificate_fault(self):
        code = self.mergator.stop()
        self.assertIn(code, (0, 43))
        journal = self.mergator.read("journal")
        self.assertIn("(Server certificate has expired: CN=localhost)", journal)


if __name__ == "__main__":
    unittest.main()
