#!/usr/bin/env python3
"""Takes the screenshots of the web administration shown in README.md.

Starts two private INN servers carrying the same groups (partly different
articles), mergator merging them, and a headless Chromium at 1280x900, then
saves the servers page, the active groups and the control panel (with the
menu on the left) as docs/web-servers.png, docs/web-active.png and
docs/web-actions.png. Everything it starts is stopped again.

Usage (as root, for INN; from the source directory after a build):
    scripts/web-screenshots.py [--build DIR] [--out DIR]
"""
import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import browser  # noqa: E402
from innserver import InnServer, make_article  # noqa: E402
from mergatorproc import MergatorProcess, free_port  # noqa: E402

GROUPS = ["misc.test", "comp.lang.c", "rec.arts.sf.written"]
SUBJECTS = ["Welcome to the group", "Re: Welcome to the group", "Pointer arithmetic question",
            "Re: Pointer arithmetic question", "Book recommendations?", "Re: Book recommendations?",
            "Weekly FAQ posting", "Testing, please ignore"]


def articles(server):
    """The articles of one server: most are on both, a few on one only."""
    out = []
    for g, group in enumerate(GROUPS):
        for i, subject in enumerate(SUBJECTS):
            if (i + g) % 4 == server:   # this one is only on the other server
                continue
            out.append(make_article("<%d.%d@example.org>" % (g, i), group, subject=subject,
                                    sender="Poster %d <p%d@example.org>" % (i, i),
                                    date="Thu, %02d Dec 2026 12:00:00 +0000" % (i + 1)))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--out", default=os.path.join(SOURCE, "docs"))
    args = parser.parse_args()
    reason = browser.missing()
    if reason:
        sys.exit(reason)
    root = tempfile.mkdtemp(prefix="web-screenshots-")
    os.chmod(root, 0o755)
    inns, mergator = [], None
    try:
        for n, name in enumerate(("north", "south")):
            inn = InnServer(os.path.join(root, name), groups={g: 1 for g in GROUPS}, name=name).start()
            inns.append(inn)
            inn.feed(articles(n))
        settings = ("[access]\nnntpPort=%d\nwebPort=%d\n\n[general]\nassumeInternetPresent=1\n"
                    % (free_port(), free_port()))
        servers = "".join("[server]\nid=%d\nurl=127.0.0.1:%d\nenforceForbiddenIPs=0\n\n" % (i + 1, inn.port)
                          for i, inn in enumerate(inns))
        store = "".join("active %s\n" % g for g in GROUPS)
        mergator = MergatorProcess(os.path.join(root, "work"), settings, servers, store, wait=120,
                                   binary_dir=args.build)
        mergator.wait_for(lambda: mergator.read("logs/results").count(" Ok") >= len(inns), "the explorations")
        web = int(settings.split("webPort=")[1].split()[0])
        home = "http://127.0.0.1:%d/" % web
        os.makedirs(args.out, exist_ok=True)
        with browser.Browser(1280, 900, wait=120) as b:
            b.get(home)
            b.frame("right")
            b.until(lambda: "Status of servers" in b.text(), "the servers page")
            b.screenshot(os.path.join(args.out, "web-servers.png"))
            for entry, page, name in (("Active groups", "active.htm", "web-active.png"),
                                      ("Actions", "actions.htm", "web-actions.png")):
                b.frame("left")
                b.link(entry).click()
                b.frame("right")
                b.until(lambda: page in b.url() and b.driver.execute_script(
                    "return document.readyState") == "complete", page)
                b.frame("left")
                b.driver.execute_script("hide()")   # the menu's hint of the entry just clicked
                b.screenshot(os.path.join(args.out, name))
        for name in ("web-servers.png", "web-active.png", "web-actions.png"):
            print(os.path.join(args.out, name))
    finally:
        if mergator:
            mergator.stop()
        for inn in inns:
            inn.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
