#!/usr/bin/env python3
"""Load probe of the reader side, against two real INN servers:

- 200 readers at once, each asking ARTICLE n in the same group round after
  round (every answer must be the article whose Message-ID the index has for
  n); figures: answers per second, wrong or failed answers (must be 0);
- with maxNntp below the number of readers, the readers beyond it must get
  "503" and the time until that refusal is printed;
- 5,000 short sessions of junk (random bytes, long lines, resets): the
  program's memory, threads and open descriptors before and after.

Usage: bench/readers_probe.py [BUILD_DIR]   (default: build)
"""
import os
import random
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from innserver import InnServer, make_article  # noqa: E402
from mergatorproc import MergatorProcess, free_port  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
GROUP = "probe.readers"
READERS = int(os.environ.get("READERS", "200"))
ROUNDS = int(os.environ.get("ROUNDS", "10"))
ARTICLES = 60


class Reader:
    def __init__(self, port, timeout=60):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.file = self.sock.makefile("rb")
        self.welcome = self.file.readline()

    def command(self, text, multi):
        self.sock.sendall(text.encode() + b"\r\n")
        status = self.file.readline()
        lines = []
        if multi and status[:1] == b"2":
            while True:
                line = self.file.readline()
                if not line:
                    raise EOFError("closed in a block")
                if line == b".\r\n":
                    break
                lines.append(line)
        return status, lines

    def close(self):
        self.file.close()
        self.sock.close()


def xover(port):
    r = Reader(port)
    r.command("GROUP " + GROUP, False)
    status, lines = r.command("XOVER 1-", True)
    r.close()
    return [l.decode("latin-1").rstrip("\r\n") for l in lines]


def process_figures(pid):
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads, len(os.listdir("/proc/%d/fd" % pid))


def main():
    root = tempfile.mkdtemp()
    os.chmod(root, 0o755)
    a = InnServer(os.path.join(root, "innA"), groups={GROUP: 1}, name="a").start()
    b = InnServer(os.path.join(root, "innB"), groups={GROUP: 1}, name="b").start()
    mg = None
    try:
        arts = [make_article("<p%d@example.org>" % i, GROUP, subject="probe %d" % i,
                             body="Body of %d.\n" % i * 20) for i in range(ARTICLES)]
        a.feed(arts[: ARTICLES * 2 // 3])
        b.feed(arts[ARTICLES // 3:])
        port = free_port()
        ini = "[access]\nnntpPort=%d\nwebPort=%d\nmaxNntp=%d\n" % (port, free_port(), READERS + 20)
        servers = "".join("[server]\nid=%d\nurl=127.0.0.1:%d\nexplore=0\nenforceForbiddenIPs=0\n\n" % (n + 1, p)
                          for n, p in enumerate((a.port, b.port)))
        store = ["active " + GROUP]
        for sid, inn in ((1, a), (2, b)):
            store += ["article %s %d %s" % (GROUP, sid, line) for line in xover(inn.port)]
        mg = MergatorProcess(os.path.join(root, "work"), ini, servers, "\n".join(store) + "\n", wait=120,
                             binary_dir=BUILD)
        pid = mg.process.pid

        # The index's Message-ID for every number.
        r = Reader(port)
        r.command("GROUP " + GROUP, False)
        status, lines = r.command("XOVER 1-", True)
        r.close()
        expected = {}
        for line in lines:
            f = line.decode("latin-1").split("\t")
            expected[int(f[0])] = f[4]
        numbers = sorted(expected)

        wrong = []
        done = [0]
        lock = threading.Lock()
        barrier = threading.Barrier(READERS)

        def reader(seed):
            rnd = random.Random(seed)
            try:
                r = Reader(port)
                r.command("GROUP " + GROUP, False)
                for _ in range(ROUNDS):
                    barrier.wait(timeout=120)
                    n = rnd.choice(numbers)
                    status, body = r.command("ARTICLE %d" % n, True)
                    ok = status.startswith(b"220") and any(
                        l.lower().startswith(b"message-id: " + expected[n].encode().lower()) for l in body)
                    with lock:
                        done[0] += 1
                        if not ok:
                            wrong.append((n, status[:80]))
                r.command("QUIT", False)
                r.close()
            except Exception as e:  # noqa: BLE001
                with lock:
                    wrong.append(("exception", repr(e)[:120]))

        before = process_figures(pid)
        started = time.monotonic()
        threads = [threading.Thread(target=reader, args=(i,)) for i in range(READERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        took = time.monotonic() - started
        print("%d readers x %d rounds: %d answers in %.2f s (%.0f/s), wrong or failed: %d %s" % (
            READERS, ROUNDS, done[0], took, done[0] / took, len(wrong), wrong[:3]))
        print("alive after the readers: %s" % (mg.process.poll() is None))

        # Readers beyond maxNntp get 503 at once.
        time.sleep(2)
        held = [Reader(port) for _ in range(READERS + 20)]
        held_codes = sorted((c, [r.welcome[:3] for r in held].count(c)) for c in set(r.welcome[:3] for r in held))
        late = []
        for _ in range(20):
            t0 = time.monotonic()
            r = Reader(port, timeout=10)
            late.append((r.welcome[:3], time.monotonic() - t0))
            r.close()
        for r in held:
            r.close()
        print("up to maxNntp: answers %s; beyond it: answers %s, slowest refusal %.3f s" % (
            held_codes, sorted(set(w for w, _ in late)), max(t for _, t in late)))

        # Junk sessions.
        time.sleep(1)
        mid = process_figures(pid)
        rnd = random.Random(7)
        for i in range(5000):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                kind = i % 4
                if kind == 0:
                    s.sendall(bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 300))))
                elif kind == 1:
                    s.sendall(b"X" * rnd.randint(1000, 20000) + b"\r\n")
                elif kind == 2:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                else:
                    s.sendall(b"GROUP " + GROUP.encode() + b"\r\nXOVER 1-5\r\nQUIT\r\n")
                    s.recv(4096)
                s.close()
            except OSError:
                pass
        time.sleep(3)
        after = process_figures(pid)
        print("RSS kB / threads / descriptors: before %s, after the readers %s, after 5000 junk sessions %s" % (
            before, mid, after))
        print("alive at the end: %s" % (mg.process.poll() is None))
    finally:
        if mg:
            mg.stop()
        a.stop()
        b.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
