"""Writes a work directory of an older version (the formats of
docs/older-formats.md) for the migration tests and the benchmark.

As a module: write_old_workdir(work, ...) writes the files and returns an
OldWorkdir that says what a migration must carry over. As a program:

    oldworkdir.py DIR [--groups N] [--articles N] [--nntp-port P --web-port P]

writes DIR with N groups of N articles each (defaults 3 and 5000).
"""
import argparse
import os

GROUP_NAMES = ["alt.binaries.test", "comp.lang.c", "misc.test", "rec.arts.sf", "sci.math", "news.software.readers"]

# (server id, disk name of its newsrc) of the two older newsrc files.
NEWSRCS = [(1, "news.a.example"), (2, "news.b.example")]


class OldWorkdir:
    def __init__(self):
        self.queue = []        # (handle, group, number, msgid, bytes, subject)
        self.hidden = []       # Message-IDs
        self.retrieved = []
        self.groups = []       # (name, active)
        self.popular = {}      # name -> (articles, kilobytes, lastGot, lastGroup)
        self.indexes = {}      # group -> number of articles
        self.newsrcs = {}      # disk name -> {group: (lastExploreSecs, [(low, high)])}


def article_line(group_index, number):
    """One older index line; its fields are derived from the group and the
    number, so a test can recompute them (see expected_article)."""
    a = expected_article(group_index, number)
    return "\t".join([str(number), a["subject"], a["from"], a["date"], a["msgid"], a["refs"], str(a["bytes"]),
                      str(a["lines"]), str(a["dateSecs"] if number % 3 else 0), str(a["oldFlags"]),
                      a["oldServRefs"]]) + "\n"


def expected_article(group_index, number):
    """The fields of article number of the group_index-th group, old and
    migrated."""
    day = 1 + number % 28
    flags = [0, 1, 8, 9, 2, 0x31][number % 6]   # 0x31: bits above the stored four are dropped
    servrefs = " 1:%d" % number if number % 2 else " 1:%d 2:%d" % (number, number + 100)
    return {
        "subject": "Article %d of group %d" % (number, group_index),
        "from": "Poster %d <p%d@example.org>" % (number % 50, number % 50),
        "date": "Mon, %02d Nov 2026 12:00:00 +0000" % day,
        "msgid": "<g%d.n%d@example.org>" % (group_index, number),
        "refs": "<g%d.n%d@example.org>" % (group_index, number - 1) if number > 1 and number % 4 == 0 else "",
        "bytes": 1000 + number % 7000,
        "lines": 10 + number % 90,
        "dateSecs": 1793534400 + (day - 1) * 86400,   # the Date as seconds (1 Nov 2026 12:00 UTC + days)
        "oldFlags": flags,
        "flags": flags & 15,
        "oldServRefs": servrefs,
        "servRefs": servrefs,
    }


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def write_old_workdir(work, groups=3, articles=5000, nntp_port=0, web_port=0, servers_ini=""):
    """Writes the older files into work (created) and returns an OldWorkdir."""
    w = OldWorkdir()
    etc = os.path.join(work, "etc")
    os.makedirs(etc, exist_ok=True)
    ini = "[access]\n"
    if nntp_port:
        ini += "nntpPort=%d\n" % nntp_port
    if web_port:
        ini += "webPort=%d\n" % web_port
    write(os.path.join(etc, "mergator.ini"), ini)
    write(os.path.join(etc, "servers.ini"), servers_ini)

    names = GROUP_NAMES[:groups]
    w.queue = [(5001, names[0], 7, expected_article(0, 7)["msgid"], 250000, "big one (1/3)"),
               (5002, "", 0, "<by-id-only@example.org>", 1200, "by Message-ID only"),
               (5003, names[0], 9, expected_article(0, 9)["msgid"], 90000, "with 'quotes' and \"more\"")]
    write(os.path.join(etc, "scheduld"),
          "".join("%d\t%s\t%d\t%s\t%d\t%s\n" % q for q in w.queue))
    w.hidden = ["<hidden1@example.org>", "<hidden2@example.org>"]
    write(os.path.join(etc, "hidden"), w.hidden[0] + "\n\n" + w.hidden[1] + "\n")
    w.retrieved = ["<got1@example.org>", "<got2@example.org>", "<got3@example.org>"]
    write(os.path.join(etc, "retrievd"), w.retrieved[0] + "\r\n\r\n" + "\n".join(w.retrieved[1:]) + "\n")

    # Every indexed group is active; two more are listed but inactive.
    w.groups = [(n, True) for n in names] + [("alt.inactive.one", False), ("Alt.Inactive.Two", False)]
    write(os.path.join(etc, "groups"), "".join("%s\t%d\n" % (n, a) for n, a in w.groups))
    w.popular = {names[0]: (120, 4096, 1790000000, 1790000500), "alt.inactive.one": (3, 12, 1780000000, 0)}
    write(os.path.join(etc, "popular.ini"),
          "[popular]\n" + "".join("%s=%d,%d,%d,%d\n" % ((n,) + v) for n, v in w.popular.items()))

    index = os.path.join(work, "index")
    os.makedirs(index, exist_ok=True)
    for gi, name in enumerate(names):
        with open(os.path.join(index, name), "w") as f:
            for number in range(1, articles + 1):
                f.write(article_line(gi, number))
        w.indexes[name] = articles
    for dirname in ("dataset2", "update"):
        os.makedirs(os.path.join(work, dirname), exist_ok=True)
    write(os.path.join(work, "etc", "done"), "")

    newsrc2 = os.path.join(work, "newsrc2")
    for server, disk in NEWSRCS:
        records = {}
        for gi, name in enumerate(names):
            if server == 2 and gi == 1:
                continue
            ranges = [(1, articles)] if server == 1 or articles < 40 else [(1, 10), (20, articles - 5),
                                                                           (articles, articles)]
            records[name] = (1790000000 + gi * 60 + server, ranges)
        w.newsrcs[disk] = records
        write(os.path.join(newsrc2, disk),
              "".join("%s\t%d\t%s\n" % (n, t, ",".join("%d-%d" % r if r[0] != r[1] else "%d" % r[0] for r in rs))
                      for n, (t, rs) in records.items()))
    return w


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("work")
    parser.add_argument("--groups", type=int, default=3)
    parser.add_argument("--articles", type=int, default=5000)
    parser.add_argument("--nntp-port", type=int, default=0)
    parser.add_argument("--web-port", type=int, default=0)
    args = parser.parse_args()
    write_old_workdir(args.work, args.groups, args.articles, args.nntp_port, args.web_port)


if __name__ == "__main__":
    main()
