#!/usr/bin/env python3
"""Migration of an older group index of 1,000,000 articles (the generator of
tests/support/oldworkdir.py): the wall time of the whole migration run
(start, the seven steps, the end) and the articles converted per second,
with the processor time (user + system) the run took beside it: on a
machine shared with other work the wall time mostly measures the others.
Each round migrates a fresh copy; the figures are the best of the rounds.

Usage: bench/migrate_bench.py [BUILD_DIR] [ARTICLES]   (default: build, 1000000)
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from mergatorproc import NO_TERMINAL  # noqa: E402
from oldworkdir import write_old_workdir  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
ARTICLES = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
ROUNDS = 3


def main():
    root = tempfile.mkdtemp()
    try:
        tool = os.path.join(root, "mgmigrat")
        os.symlink(os.path.join(BUILD, "mergator"), tool)
        source = os.path.join(root, "source")
        write_old_workdir(source, groups=1, articles=ARTICLES)
        size = os.path.getsize(os.path.join(source, "index", os.listdir(os.path.join(source, "index"))[0]))
        best = None
        best_cpu = None
        for _ in range(ROUNDS):
            work = os.path.join(root, "work")
            shutil.rmtree(work, ignore_errors=True)
            shutil.copytree(source, work)
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            started = time.monotonic()
            r = subprocess.run([tool, "-P", "-d", work], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=3600, **NO_TERMINAL)
            elapsed = time.monotonic() - started
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
            best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
            assert r.returncode == 0, "migration failed with %d" % r.returncode
            best = elapsed if best is None else min(best, elapsed)
        print("older index: %d articles, %.1f MB" % (ARTICLES, size / 1e6))
        print("migration run: %.2f s, %.0f articles/s (best of %d)" % (best, ARTICLES / best, ROUNDS))
        print("processor time: %.2f s, %.0f articles/s" % (best_cpu, ARTICLES / best_cpu))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
