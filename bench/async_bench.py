#!/usr/bin/env python3
"""One 20 MB article fetched through asynchronous retrieval into "async/"
next to a plain download of it from INN, in the same run: the time from the
reader's ARTICLE (answered at once with the handle) until "async/<handle>.ok"
exists, against the time INN takes to send the article to a raw client.
Each figure is the best of a few rounds, the two sides measured in turn.

Usage: bench/async_bench.py [BUILD_DIR]   (default: build)
"""
import os
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "server", "nntp"))
from innserver import InnServer, make_article  # noqa: E402
from mergatorproc import MergatorProcess, free_port  # noqa: E402
from retrieval_test import Raw, xover_lines  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
ROUNDS = 3
GROUP = "alt.binaries.bench"


def main():
    root = tempfile.mkdtemp()
    os.chmod(root, 0o755)
    inn = InnServer(os.path.join(root, "inn"), groups={GROUP: 1}, name="a").start()
    mergator = None
    try:
        line = "M" + "abcdefghij" * 6 + "\n"
        body = line * (20 * 1024 * 1024 // len(line))
        assert inn.feed([make_article("<bench@example.org>", GROUP, subject="bench", body=body)]) == 1
        lines = xover_lines(inn.port, GROUP)
        number = int(lines[0].split("\t")[0])
        # The index keeps sizes up to a limit; the line count decides the hand-over.
        fields = lines[0].split("\t")
        fields[6] = "1000000"
        lines = ["\t".join(fields)]
        port = free_port()
        ini = "[access]\nnntpPort=%d\nwebPort=%d\n[async]\nlineTrigger=-1000\n" % (port, free_port())
        servers = "[server]\nid=1\nurl=127.0.0.1:%d\nexplore=0\nenforceForbiddenIPs=0\n" % inn.port
        store = "active %s\n" % GROUP + "".join("article %s 1 %s\n" % (GROUP, l) for l in lines)
        work = os.path.join(root, "work")
        mergator = MergatorProcess(work, ini, servers, store, wait=600, binary_dir=BUILD)
        size = None
        best_direct = best_async = None
        for _ in range(ROUNDS):
            raw = Raw(inn.port)
            start = time.perf_counter()
            _, data = raw.command("ARTICLE <bench@example.org>", True)
            elapsed = time.perf_counter() - start
            raw.close()
            size = len(data)
            best_direct = elapsed if best_direct is None else min(best_direct, elapsed)

            raw = Raw(port)
            raw.command("GROUP " + GROUP, False)
            start = time.perf_counter()
            _, data = raw.command("ARTICLE %d" % number, True)
            handle = int(re.search(rb"handle ([0-9a-f]+)", data).group(1), 16)
            ok = os.path.join(work, "async", "%x.ok" % handle)
            deadline = time.monotonic() + 600
            while not os.path.exists(ok) and time.monotonic() < deadline:
                time.sleep(0.002)
            elapsed = time.perf_counter() - start
            raw.close()
            best_async = elapsed if best_async is None else min(best_async, elapsed)
        direct = size / best_direct / 1e6
        through = size / best_async / 1e6
        print("article %d bytes" % size)
        print("INN direct        %8.1f MB/s" % direct)
        print("async into file   %8.1f MB/s  (%.2f of direct)" % (through, through / direct))
    finally:
        if mergator:
            mergator.stop()
        inn.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
