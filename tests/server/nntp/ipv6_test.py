"""IPv6 on both sides of mergator, with real INN servers: a reader (nntplib)
talking to mergator on ::1, and mergator fetching articles from an INN whose
reader port listens on ::1 only, reached by its literal address
("[::1]:port") and by a name that has only that address; and a name whose
first address is dead (nothing listens there) and whose second is INN on
127.0.0.1, where the connect log says which address was used.

Names come from a private /etc/hosts in a mount namespace of mergator's own
(unshare, as root); those cases are skipped elsewhere.
"""
import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
import nntplib  # noqa: E402

SOURCE_DIR = os.environ.get("MG_SOURCE_DIR", ".")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from innserver import InnServer, make_article  # noqa: E402
from mergatorproc import MergatorProcess, free_port, store_articles  # noqa: E402

WAIT = 120
GROUP = "misc.six"


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def can_use_private_hosts():
    return os.geteuid() == 0 and shutil.which("unshare") is not None


def order_under(hosts, name, root):
    """The addresses getaddrinfo gives for name with hosts as /etc/hosts."""
    path = os.path.join(root, "probe-hosts")
    with open(path, "w") as f:
        f.write(hosts)
    out = subprocess.run(["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/hosts && getent ahosts "$1"',
                          path, name], capture_output=True, text=True, timeout=30).stdout
    seen = []
    for line in out.splitlines():
        address = line.split()[0]
        if address not in seen:
            seen.append(address)
    return seen


@unittest.skipUnless(have_ipv6_loopback(), "no IPv6 loopback")
class Ipv6(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = root = tempfile.mkdtemp()
        os.chmod(root, 0o755)
        cls.inn6 = InnServer(os.path.join(root, "inn6"), groups={GROUP: 1}, name="six",
                             reader_address="::1").start()
        cls.inn4 = InnServer(os.path.join(root, "inn4"), groups={GROUP: 1}, name="four").start()
        arts = [make_article("<six%d@example.org>" % i, GROUP, subject="six %d" % i,
                             body="Body six %d.\n" % i) for i in range(3)]
        assert cls.inn6.feed(arts) == 3
        assert cls.inn4.feed(arts) == 3
        with nntplib.NNTP("::1", cls.inn6.port, readermode=True, timeout=WAIT) as s:
            s.group(GROUP)
            _, overviews = s.over((1, 3))
        cls.store = ["active " + GROUP] + store_articles(GROUP, 1, overviews)

    @classmethod
    def tearDownClass(cls):
        cls.inn6.stop()
        cls.inn4.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def read_through(self, name, url, hosts=None):
        """Reads article 2 through a fresh mergator (over ::1) whose one
        server has the given URL; returns its connect logs."""
        port = free_port()
        mergator_ini = "[access]\nnntpPort=%d\nwebPort=%d\n" % (port, free_port())
        servers_ini = "[server]\nid=1\nurl=%s\nexplore=0\nenforceForbiddenIPs=0\n\n" % url
        work = os.path.join(self.root, name)
        mergator = MergatorProcess(work, mergator_ini, servers_ini, "\n".join(self.store) + "\n", wait=WAIT,
                                   hosts=hosts)
        try:
            with nntplib.NNTP("::1", port, readermode=True, timeout=WAIT) as s:
                s.group(GROUP)
                _, info = s.body("2")
                self.assertIn(b"Body six 1.", info.lines)
        finally:
            mergator.stop()
        text = ""
        for path in sorted(glob.glob(os.path.join(work, "connect", "*"))):
            with open(path, "rb") as f:
                text += f.read().decode("latin-1")
        return text, mergator.read("logs/clients")

    def test_literal_address_in_brackets(self):
        log, clients = self.read_through("literal", "[::1]:%d" % self.inn6.port)
        self.assertIn("Connected to address ::1.", log)
        # The reader came over IPv6 too: its log names it by its address.
        self.assertIn("::1", clients)

    @unittest.skipUnless(can_use_private_hosts(), "needs root and unshare for a private /etc/hosts")
    def test_name_with_an_ipv6_address_only(self):
        log, _ = self.read_through("byname", "v6only.test:%d" % self.inn6.port,
                                   hosts="127.0.0.1 localhost\n::1 v6only.test\n")
        self.assertIn("IP address resolved to ::1\n", log)

    @unittest.skipUnless(can_use_private_hosts(), "needs root and unshare for a private /etc/hosts")
    def test_a_dead_first_address_goes_on_to_the_second(self):
        hosts = "127.0.0.1 localhost\n::1 twoaddr.test\n127.0.0.1 twoaddr.test\n"
        if order_under(hosts, "twoaddr.test", self.root)[:2] != ["::1", "127.0.0.1"]:
            self.skipTest("the resolver does not put ::1 first here")
        # Nothing listens on ::1 at INN's IPv4 reader port.
        log, _ = self.read_through("twoaddr", "twoaddr.test:%d" % self.inn4.port, hosts=hosts)
        self.assertIn("Address ::1 failed: Connection refused; trying the next one.\n", log)
        self.assertIn("Connected to address 127.0.0.1 (2 of 2).\n", log)


if __name__ == "__main__":
    unittest.main()
