#!/usr/bin/env python3
"""TLS costs, measured in the same run against private INN servers that
serve TLS (certificates made by the openssl command, a test CA):

- one 20 MB article read by Message-ID with a raw TLS client: from mergator
  with TLS on both sides (its TLS listener, the server as nntps://) next to
  INN's own TLS port directly (bytes per second; best of ROUNDS, the two
  sides measured in turn);
- a first full exploration of two servers (a big group and small ones, half
  of the big group's articles on both): over nntps:// next to plain NNTP
  (seconds; best of three fresh explorations each, in turn), with
  INN's own XOVER of the big group in clear and over TLS for comparison.

Usage: bench/tls_bench.py [BUILD_DIR] [articles per server, default 50000] [small groups, default 49]
"""
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from innserver import InnServer, free_port, make_article  # noqa: E402
from mergatorproc import MergatorProcess  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
ARTICLES = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
SMALL = int(sys.argv[3]) if len(sys.argv) > 3 else 49
ROUNDS = 5


def art(msgid, group, n):
    return ("Path: bench!not-for-mail\nFrom: Bench <b@example.com>\nNewsgroups: %s\nSubject: Article %d of "
            "the benchmark\nDate: Thu, 10 Dec 2026 12:00:00 +0000\nMessage-ID: %s\n\nBody %d.\n"
            % (group, n, msgid, n)).encode()


def read_article(port, context, command):
    """Seconds and bytes of one multi-line answer over TLS."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=600)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s = context.wrap_socket(sock, server_hostname="localhost")
    buf = b""
    while b"\n" not in buf:
        buf += s.recv(1 << 16)
    buf = buf[buf.index(b"\n") + 1:]
    start = time.perf_counter()
    s.sendall(command.encode() + b"\r\n")
    data = bytearray(buf)
    while b"\n" not in data:
        data += s.recv(1 << 20)
    status = bytes(data[:data.index(b"\n")])
    if not status.startswith(b"2"):
        raise RuntimeError("%s: %r" % (command, status))
    searched = 0
    while True:
        at = data.find(b"\r\n.\r\n", max(0, searched - 4))
        if at >= 0:
            break
        searched = len(data)
        chunk = s.recv(1 << 20)
        if not chunk:
            raise EOFError("closed in the article")
        data += chunk
    took = time.perf_counter() - start
    s.sendall(b"QUIT\r\n")
    s.close()
    return took, at


def xover_seconds(port, context=None):
    """Seconds of "XOVER 1-" of bench.big straight from INN, in clear or over TLS."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=600)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s = context.wrap_socket(sock, server_hostname="localhost") if context else sock
    f = s.makefile("rb", buffering=1 << 20)
    f.readline()
    start = time.perf_counter()
    s.sendall(b"GROUP bench.big\r\nXOVER 1-\r\n")
    f.readline()
    f.readline()
    for line in f:
        if line == b".\r\n":
            break
    took = time.perf_counter() - start
    s.close()
    return took


def results(work):
    path = os.path.join(work, "logs", "results")
    if not os.path.exists(path):
        return 0
    with open(path, errors="replace") as f:
        return sum(1 for l in f if l.strip() and not l.startswith("proxy"))


def explore_once(root, name, groups, servers_ini):
    """Seconds from mergator's start to both results lines, in a fresh work directory."""
    work = os.path.join(root, name)
    os.makedirs(os.path.join(work, "etc"))
    os.makedirs(os.path.join(work, "index2"))
    for g in groups:
        open(os.path.join(work, "index2", g), "w").close()
    with open(os.path.join(work, "etc", "mergator.ini"), "w") as f:
        f.write("[access]\nnntpPort=%d\nwebPort=%d\n\n[general]\nassumeInternetPresent=1\n" % (free_port(), free_port()))
    with open(os.path.join(work, "etc", "servers.ini"), "w") as f:
        f.write(servers_ini)
    out = open(os.path.join(root, name + ".out"), "w")
    start = time.perf_counter()
    proc = subprocess.Popen([os.path.join(BUILD, "mergator"), "-d", work], stdin=subprocess.DEVNULL, stdout=out,
                            stderr=out)
    while results(work) < 2 and proc.poll() is None and time.perf_counter() - start < 3600:
        time.sleep(0.02)
    took = time.perf_counter() - start
    proc.terminate()
    proc.wait(timeout=300)
    out.close()
    with open(os.path.join(work, "logs", "results"), errors="replace") as f:
        lines = f.read()
    if lines.count(": Ok") < 2:
        raise RuntimeError("exploration %s failed: %s" % (name, lines))
    return took


def main():
    tmp = tempfile.mkdtemp()
    root = tmp
    os.chmod(root, 0o755)
    certs = os.path.join(root, "certs")
    subprocess.run(["sh", os.path.join(HERE, "..", "tests", "support", "tlscerts.sh"), certs], check=True)
    cert, key, ca = (os.path.join(certs, n) for n in ("server.pem", "server.key", "ca.pem"))
    groups = {"bench.big": 1}
    groups.update({"bench.small%02d" % i: 1 for i in range(SMALL)})
    a = InnServer(os.path.join(root, "a"), groups=dict(groups, **{"bench.huge": 1}), name="a", tls=(cert, key))
    b = InnServer(os.path.join(root, "b"), groups=dict(groups), name="b", tls=(cert, key))
    a.start()
    b.start()
    mergator = None
    try:
        a_tls = a.start_tls_reader(cert, key)
        b_tls = b.start_tls_reader(cert, key)
        t = time.perf_counter()
        half = ARTICLES // 2
        shared = [art("<s%d@bench>" % i, "bench.big", i) for i in range(half)]
        a.feed(shared + [art("<a%d@bench>" % i, "bench.big", i) for i in range(ARTICLES - half)])
        b.feed([art("<b%d@bench>" % i, "bench.big", i) for i in range(ARTICLES - half)] + shared)
        small = [art("<m%d.%d@bench>" % (g, i), "bench.small%02d" % g, i) for g in range(SMALL) for i in range(10)]
        a.feed(small)
        b.feed(small)
        big = "".join("%07d yEnc-like payload line of a large binary article ......................"
                      "..........................................\n" % i for i in range(160000))
        a.feed([make_article("<big@bench>", "bench.huge", subject="big.part01.rar", body=big)])
        print("fed in %.0f s" % (time.perf_counter() - t), file=sys.stderr)

        # One 20 MB article, TLS on both sides.
        context = ssl.create_default_context(cafile=ca)
        port, tls_port = free_port(), free_port()
        mergator = MergatorProcess(
            os.path.join(root, "relay"),
            "[access]\nnntpPort=%d\nwebPort=%d\ntlsPort=%d\ntlsCertFile=%s\ntlsKeyFile=%s\n"
            "adminLogin=boss\nadminPass=secret\n" % (port, free_port(), tls_port, cert, key),
            "[server]\nid=1\nurl=nntps://localhost:%d\ntlsCaFile=%s\nexplore=0\nenforceForbiddenIPs=0\n\n"
            % (a_tls, ca), "active bench.small00\n", wait=600, binary_dir=BUILD)
        read_article(tls_port, context, "ARTICLE <big@bench>")  # a pooled connection exists
        d = m = None
        for _ in range(ROUNDS):
            rd = read_article(a_tls, context, "ARTICLE <big@bench>")
            rm = read_article(tls_port, context, "ARTICLE <big@bench>")
            d = rd if d is None or rd[0] < d[0] else d
            m = rm if m is None or rm[0] < m[0] else m
        mergator.stop()
        mergator = None
        print("one %.1f MB article over TLS: INN direct %.1f MB/s, mergator (TLS both sides) %.1f MB/s, "
              "ratio %.2f" % (d[1] / 1e6, d[1] / d[0] / 1e6, m[1] / m[0] / 1e6, d[0] / m[0]))

        # INN alone: the big group's overview in clear and over TLS.
        xp = min(xover_seconds(a.port) for _ in range(3))
        xt = min(xover_seconds(a_tls, context) for _ in range(3))
        print("INN alone, XOVER 1- of bench.big (%d lines): plain %.2f s, TLS %.2f s, ratio %.2f"
              % (ARTICLES, xp, xt, xt / xp))

        # Exploration: plain and TLS in turn, each from a fresh work directory.
        plain_ini = ("[proxies]\nurl=none\n\n[server]\nid=1\nurl=127.0.0.1:%d\nenforceForbiddenIPs=0\n\n"
                     "[server]\nid=2\nurl=127.0.0.1:%d\nenforceForbiddenIPs=0\n" % (a.port, b.port))
        tls_ini = ("[proxies]\nurl=none\n\n[server]\nid=1\nurl=nntps://localhost:%d\ntlsCaFile=%s\n"
                   "enforceForbiddenIPs=0\n\n[server]\nid=2\nurl=nntps://localhost:%d\ntlsCaFile=%s\n"
                   "enforceForbiddenIPs=0\n" % (a_tls, ca, b_tls, ca))
        plain = tls = None
        for r in range(3):
            p = explore_once(root, "plain%d" % r, groups, plain_ini)
            s = explore_once(root, "tls%d" % r, groups, tls_ini)
            plain = p if plain is None else min(plain, p)
            tls = s if tls is None else min(tls, s)
        print("first exploration of two servers (%d groups, %d articles each): plain %.2f s, TLS %.2f s, "
              "ratio %.2f" % (len(groups), ARTICLES + 10 * SMALL, plain, tls, tls / plain))
    finally:
        if mergator:
            mergator.stop()
        a.stop()
        b.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
