#!/usr/bin/env python3
"""Exploration speed against two real INN servers on loopback.

Both servers carry the group bench.big with ARTICLES articles each, half of
them the same articles (same Message-IDs, other numbers), and SMALL small
groups of 10 articles (99 by default, so 100 groups in all). Measured in the same run:
  - plain downloads: "XOVER 1-" of bench.big from A and from B over raw
    sockets, both at once (and the sum of their times);
  - a first full exploration by mergator of both servers (from its start to
    both results lines), all 100 groups active;
  - a second exploration with nothing new (a restart of mergator), with the
    commands per group it took.
Usage: bench/explore_bench.py [build directory] [articles, default 100000] [small groups, default 99]
"""

import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from innserver import InnServer, free_port  # noqa: E402

ARGS = sys.argv[1:]
FILTER_ROUNDS = 0
if ARGS and ARGS[0] == "--filters":
    ARGS.pop(0)
    FILTER_ROUNDS = int(ARGS.pop(0)) if ARGS and ARGS[0].isdigit() else 3
BUILD = os.path.abspath(ARGS[0] if len(ARGS) > 0 else os.path.join(HERE, "..", "build"))
ARTICLES = int(ARGS[1]) if len(ARGS) > 1 else 100000
SMALL = int(ARGS[2]) if len(ARGS) > 2 else 99

# Ten filters as a reader might keep them: patterns on From and Subject, size
# limits, cross-posts, age and one scoped to other groups; four hide, six
# delete, and none covers every article.
FILTERS = """[filter]
comment=Bulk senders
from=*@bulk.invalid*

[filter]
subject=*money fast*

[filter]
subject=*FREE*
hide=1

[filter]
from=*Troll*
hide=1

[filter]
comment=Huge posts
linesMin=250

[filter]
bytesMin=6000
bytesMax=9000
hide=1

[filter]
comment=Cross-posted to three groups or more
xrefsMin=3

[filter]
xrefsGroups=bench.x3
hide=1

[filter]
daysTooOld=365

[filter]
groups=bench.small*
msgId=*@spam-king.invalid>
"""
# Groups only for cross-posts: carried by the server, not explored.
XPOST_GROUPS = ["bench.x%d" % i for i in range(4)]


def art(msgid, group, n):
    return ("Path: bench!not-for-mail\nFrom: Bench <b@example.com>\nNewsgroups: %s\nSubject: Article %d of "
            "the benchmark\nDate: Thu, 10 Dec 2026 12:00:00 +0000\nMessage-ID: %s\n\nBody %d.\n"
            % (group, n, msgid, n)).encode()


def mixed_art(msgid, n, now):
    """Article n of bench.big in the filters run: about one in four is hit by
    a filter, the deleted ones mostly by their age."""
    if n % 13 == 0:
        sender = "Bulk Mailer <offers@bulk.invalid>"
    elif n % 17 == 0:
        sender = "Troll <troll@example.net>"
    else:
        sender = "Poster %d <p%d@example.com>" % (n % 50, n % 50)
    if n % 11 == 0:
        subject = "Make money fast %d" % n
    elif n % 19 == 0:
        subject = "Re: FREE stuff %d" % n
    else:
        subject = "Article %d of the benchmark" % n
    groups = "bench.big"
    if n % 23 == 0:
        groups += ",bench.x0,bench.x1,bench.x2"
    elif n % 29 == 0:
        groups += ",bench.x3"
    lines = 300 if n % 97 == 0 else n % 40 + 1
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(now - (n % 400) * 86400 - n % 3600))
    body = "".join("Line %d of body %d, some text to give it a size.\n" % (i, n) for i in range(lines))
    return ("Path: bench!not-for-mail\nFrom: %s\nNewsgroups: %s\nSubject: %s\nDate: %s\nMessage-ID: %s\n\n%s"
            % (sender, groups, subject, date, msgid, body)).encode()


def xover_seconds(port, group):
    s = socket.create_connection(("127.0.0.1", port), timeout=600)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    f = s.makefile("rb", buffering=1 << 20)
    f.readline()
    start = time.perf_counter()
    s.sendall(("GROUP %s\r\nXOVER 1-\r\n" % group).encode())
    f.readline()
    f.readline()
    lines = 0
    for line in f:
        if line == b".\r\n":
            break
        lines += 1
    took = time.perf_counter() - start
    s.sendall(b"QUIT\r\n")
    s.close()
    return took, lines


def results(work):
    path = os.path.join(work, "logs", "results")
    if not os.path.exists(path):
        return 0
    with open(path, errors="replace") as f:
        return sum(1 for l in f if l.strip() and not l.startswith("proxy"))


def explore_once(work, wrap=(), servers=2):
    before = results(work)
    out = open(os.path.join(work, "..", "mergator.out"), "a")
    start = time.perf_counter()
    proc = subprocess.Popen([os.path.join(BUILD, "mergator"), "-d", work], stdin=subprocess.DEVNULL, stdout=out,
                            stderr=out)
    attach = None
    if wrap:
        attach = subprocess.Popen([w.replace("PID", str(proc.pid)) for w in wrap])
    while results(work) < before + servers and proc.poll() is None and time.perf_counter() - start < 3600:
        time.sleep(0.02)
    took = time.perf_counter() - start
    if attach:
        attach.send_signal(signal.SIGINT)
        attach.wait(timeout=60)
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=300)
    out.close()
    return took


def commands_of_last_run(work, port):
    """Commands sent to the server in the last exploration of its log."""
    for name in os.listdir(os.path.join(work, "explore")):
        if name.endswith(str(port)):
            text = open(os.path.join(work, "explore", name), errors="replace").read()
            return text[text.rfind("========================"):]
    return ""


def children_cpu():
    use = resource.getrusage(resource.RUSAGE_CHILDREN)
    return use.ru_utime + use.ru_stime


def filters_work(root, name, port, groups, filters):
    """A fresh work directory exploring the server at port, all groups
    active, with the filters on or none at all."""
    work = os.path.join(root, name)
    os.makedirs(os.path.join(work, "etc"))
    os.makedirs(os.path.join(work, "index2"))
    for g in groups:
        open(os.path.join(work, "index2", g), "w").close()
    with open(os.path.join(work, "etc", "mergator.ini"), "w") as f:
        f.write("[access]\nnntpPort=%d\nwebPort=%d\n\n[general]\nassumeInternetPresent=1\n%s"
                % (free_port(), free_port(), "\n[explore]\nalwaysFilter=1\n" if filters else ""))
    with open(os.path.join(work, "etc", "servers.ini"), "w") as f:
        f.write("[proxies]\nurl=none\n\n[server]\nid=1\nurl=127.0.0.1:%d\nenforceForbiddenIPs=0\n" % port)
    if filters:
        with open(os.path.join(work, "etc", "filters.ini"), "w") as f:
            f.write(FILTERS)
    return work


def stored(work, group):
    """Articles in the group's index: all of them, and those flagged hidden."""
    import sqlite3
    db = sqlite3.connect(os.path.join(work, "index2", group))
    try:
        return db.execute("SELECT COUNT(*), COALESCE(SUM((flags & 8) != 0), 0) FROM articles").fetchone()
    finally:
        db.close()


def filter_log(work):
    text = "".join(open(os.path.join(work, "explore", n), errors="replace").read()
                   for n in os.listdir(os.path.join(work, "explore")))
    have = [l[l.find("Have "):] for l in text.splitlines() if "Have " in l and " filters." in l]
    return (have[0] if have else "no filters line", text.count("Deleting (pat "), text.count("Hiding (pat "))


def filters_main():
    tmp = tempfile.TemporaryDirectory()
    root = tmp.name
    os.chmod(root, 0o755)
    groups = {"bench.big": 1}
    groups.update({"bench.small%02d" % i: 1 for i in range(SMALL)})
    carried = dict(groups)
    carried.update({g: 1 for g in XPOST_GROUPS})
    a = InnServer(os.path.join(root, "a"), groups=carried, name="a")
    a.start()
    try:
        t = time.perf_counter()
        now = int(time.time())
        a.feed([mixed_art("<f%d@bench>" % i, i, now) for i in range(1, ARTICLES + 1)])
        a.feed([art("<m%d.%d@bench>" % (g, i), "bench.small%02d" % g, i) for g in range(SMALL) for i in range(10)])
        print("fed %d articles in %.1f s" % (ARTICLES + 10 * SMALL, time.perf_counter() - t))
        plain_times, filtered_times, plain_cpu, filtered_cpu = [], [], [], []
        for r in range(FILTER_ROUNDS):
            order = (False, True) if r % 2 == 0 else (True, False)
            took, cpu = {}, {}
            for filtered in order:
                work = filters_work(root, "%s%d" % ("filtered" if filtered else "plain", r), a.port, groups,
                                    filtered)
                # The previous run's index written back first, so that its
                # disk writes do not land in this run's time.
                os.sync()
                time.sleep(1)
                cpu[filtered] = children_cpu()
                took[filtered] = explore_once(work, servers=1)
                cpu[filtered] = children_cpu() - cpu[filtered]
                count, hidden = stored(work, "bench.big")
                have, deleted, hid = filter_log(work)
                print("  round %d %-8s %.2f s (CPU %.2f s): bench.big holds %d articles, %d hidden; log: %s, %d deleted, "
                      "%d hidden" % (r + 1, "filtered" if filtered else "plain", took[filtered], cpu[filtered], count, hidden,
                                     have.strip(), deleted, hid))
            plain_times.append(took[False])
            filtered_times.append(took[True])
            plain_cpu.append(cpu[False])
            filtered_cpu.append(cpu[True])
            print("round %d (%s first): without filters %.2f s, with ten filters %.2f s, ratio %.3f (%+.1f %%); "
                  "CPU ratio %.3f" % (r + 1, "plain" if not order[0] else "filtered", took[False], took[True],
                                      took[True] / took[False], (took[True] / took[False] - 1) * 100,
                                      cpu[True] / cpu[False]))
        p, f = sum(plain_times), sum(filtered_times)
        pc, fc = sum(plain_cpu), sum(filtered_cpu)
        print("all %d rounds: without filters %.2f s, with ten filters %.2f s, ratio %.3f (%+.1f %%); "
              "mergator CPU %.2f s against %.2f s, ratio %.3f"
              % (FILTER_ROUNDS, p, f, f / p, (f / p - 1) * 100, pc, fc, fc / pc))
        print("median of the rounds' ratios: time %.3f, CPU %.3f"
              % (statistics.median(x / y for x, y in zip(filtered_times, plain_times)),
                 statistics.median(x / y for x, y in zip(filtered_cpu, plain_cpu))))
    finally:
        a.stop()
        if os.environ.get("MG_KEEP"):
            print("kept", root)
            os.rename(root, root + ".kept")
        else:
            tmp.cleanup()


def main():
    if FILTER_ROUNDS:
        filters_main()
        return
    tmp = tempfile.TemporaryDirectory()
    root = tmp.name
    os.chmod(root, 0o755)
    groups = {"bench.big": 1}
    groups.update({"bench.small%02d" % i: 1 for i in range(SMALL)})
    a = InnServer(os.path.join(root, "a"), groups=groups, name="a")
    b = InnServer(os.path.join(root, "b"), groups=dict(groups), name="b")
    a.start()
    b.start()
    try:
        half = ARTICLES // 2
        t = time.perf_counter()
        shared = [art("<s%d@bench>" % i, "bench.big", i) for i in range(half)]
        a.feed(shared + [art("<a%d@bench>" % i, "bench.big", i) for i in range(ARTICLES - half)])
        b.feed([art("<b%d@bench>" % i, "bench.big", i) for i in range(ARTICLES - half)] + shared)
        small = [art("<m%d.%d@bench>" % (g, i), "bench.small%02d" % g, i) for g in range(SMALL) for i in range(10)]
        a.feed(small)
        b.feed(small)
        print("fed %d + %d articles in %.1f s" % (ARTICLES + 10 * SMALL, ARTICLES + 10 * SMALL,
                                                 time.perf_counter() - t))

        # Plain downloads, both at once, then each alone.
        res = {}
        threads = [threading.Thread(target=lambda k=k, p=p: res.__setitem__(k, xover_seconds(p, "bench.big")))
                   for k, p in (("a", a.port), ("b", b.port))]
        t = time.perf_counter()
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        both = time.perf_counter() - t
        alone = xover_seconds(a.port, "bench.big")[0] + xover_seconds(b.port, "bench.big")[0]
        print("plain XOVER 1- of bench.big: A %.2f s, B %.2f s (%d + %d lines); both at once %.2f s; "
              "one after the other %.2f s" % (res["a"][0], res["b"][0], res["a"][1], res["b"][1], both, alone))

        work = os.path.join(root, "work")
        os.makedirs(os.path.join(work, "etc"))
        os.makedirs(os.path.join(work, "index2"))
        for g in groups:
            open(os.path.join(work, "index2", g), "w").close()
        with open(os.path.join(work, "etc", "mergator.ini"), "w") as f:
            f.write("[access]\nnntpPort=%d\nwebPort=%d\n\n[general]\nassumeInternetPresent=1\n"
                    % (free_port(), free_port()))
        with open(os.path.join(work, "etc", "servers.ini"), "w") as f:
            f.write("[proxies]\nurl=none\n\n[server]\nid=1\nurl=127.0.0.1:%d\nenforceForbiddenIPs=0\n\n"
                    "[server]\nid=2\nurl=127.0.0.1:%d\nenforceForbiddenIPs=0\n" % (a.port, b.port))
        first = explore_once(work, os.environ.get("MG_WRAP_FIRST", "").split())
        print("first exploration of both servers (%d groups): %.2f s = %.2f x the plain downloads at once, "
              "%.2f x one after the other" % (len(groups), first, first / both, first / alone))
        wrap = os.environ.get("MG_WRAP", "").split()
        second = explore_once(work, wrap)
        log = commands_of_last_run(work, a.port)
        print("second exploration, nothing new: %.2f s for %d groups" % (second, len(groups)))
        sys.stdout.write("".join(l + "\n" for l in log.splitlines()[:12]))
    finally:
        a.stop()
        b.stop()
        if os.environ.get("MG_KEEP"):
            print("kept", root)
            os.rename(root, root + ".kept")
        else:
            tmp.cleanup()


if __name__ == "__main__":
    main()
