"""mergator run as a process, for the Python tests and benchmarks.

MergatorProcess prepares a work directory (etc/mergator.ini, etc/servers.ini
and the groups and articles that mgprepstore writes through the store),
starts mergator in it, waits until its journal says it has started, and
stops it with SIGTERM. Every wait is bounded by `wait` seconds.

A session's log reaches the shared client log ("logs/clients") only after
the session has ended, which may be a moment after the client saw the last
reply: a test waits for what it expects there (logs_with, wait_for) and
never reads it once.

free_port() gives a free port on 127.0.0.1 for the settings.
"""
import os
import signal
import socket
import subprocess
import time

STARTED = "Mergator successfully started."


def end_with_parent():
    """For preexec_fn: the child gets SIGKILL when the test process ends, as
    it no longer shares the terminal that would stop it on Ctrl-C."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


# Every program a test starts gets no terminal: standard input from
# /dev/null and a session of its own, so no prompt waits for a key and no
# Ctrl-C typed at the test run reaches it.
NO_TERMINAL = dict(stdin=subprocess.DEVNULL, start_new_session=True, preexec_fn=end_with_parent)


from innserver import free_port  # noqa: E402,F401  (one record of the ports handed out)


def store_articles(group, server_id, overviews):
    """mgprepstore's "article" lines for nntplib overviews ((number, fields)
    pairs, as NNTP.over returns them) of group on the server server_id."""
    lines = []
    for number, ov in overviews:
        fields = [str(number), ov["subject"], ov["from"], ov["date"], ov["message-id"],
                  ov["references"], str(ov[":bytes"]), str(ov[":lines"])]
        lines.append("article %s %d %s" % (group, server_id, "\t".join(fields)))
    return lines


class MergatorProcess:
    """One mergator run in the work directory work.

    mergator_ini and servers_ini are the texts of the two settings files;
    store holds mgprepstore's commands (with bulk, mgprepstore --bulk, for
    large inputs). The programs are taken from binary_dir, by default
    $MG_BINARY_DIR (or "build"). With hosts (a text), mergator runs with that
    as its /etc/hosts, in a mount namespace of its own (needs root).
    """

    def __init__(self, work, mergator_ini, servers_ini, store="", bulk=False, wait=60, binary_dir=None,
                 hosts=None):
        self.work = work
        self.wait = wait
        binary_dir = os.path.abspath(binary_dir or os.environ.get("MG_BINARY_DIR", "build"))
        os.makedirs(os.path.join(work, "etc"), exist_ok=True)
        self.write("etc/mergator.ini", mergator_ini)
        self.write("etc/servers.ini", servers_ini)
        prep = subprocess.run([os.path.join(binary_dir, "tests", "mgprepstore")] + (["--bulk"] if bulk else []),
                              input=store, text=True, cwd=work, capture_output=True, timeout=wait,
                              start_new_session=True)
        assert prep.returncode == 0, prep.stderr
        # A work directory of an earlier run already has its start in the
        # journal: this run has started when one more is there (or, when the
        # journal was rotated to journal.bak, when the new one has one).
        before = self.read("journal")
        starts, length = before.count(STARTED), len(before)
        self.out = open(os.path.join(work, "out"), "w")
        argv = [os.path.join(binary_dir, "mergator"), "-d", work]
        if hosts is not None:
            # A private mount namespace whose /etc/hosts is the given text
            # (root only); the process is still mergator itself.
            self.write("hosts", hosts)
            argv = ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
                    os.path.join(work, "hosts")] + argv
        self.process = subprocess.Popen(argv, cwd=work, stdout=self.out, stderr=subprocess.STDOUT,
                                        **NO_TERMINAL)
        try:
            def started():
                journal = self.read("journal")
                return journal.count(STARTED) > (starts if len(journal) >= length else 0)
            self.wait_for(started, "start")
        except BaseException:
            self.stop()
            raise

    def write(self, path, text):
        with open(os.path.join(self.work, path), "w") as f:
            f.write(text)

    def read(self, path):
        """The text of a file of the work directory ("" when there is none)."""
        try:
            with open(os.path.join(self.work, path), "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def wait_for(self, condition, what):
        """Waits until condition() holds; AssertionError when mergator ends
        or the wait runs out first."""
        deadline = time.monotonic() + self.wait
        while not condition():
            if self.process.poll() is not None:
                raise AssertionError("mergator ended (%s) waiting for %s: %s" % (
                    self.process.returncode, what, self.read("journal")))
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            time.sleep(0.05)

    def client_logs(self):
        """The shared client log and the logs of clients still connected."""
        text = self.read("logs/clients")
        logs = os.path.join(self.work, "logs")
        for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
            if name.startswith("cli-"):
                text += self.read("logs/" + name)
        return text

    def logs_with(self, text, count=1):
        """The client logs once text appears count times in them."""
        deadline = time.monotonic() + self.wait
        logs = self.client_logs()
        while logs.count(text) < count:
            if time.monotonic() > deadline:
                raise AssertionError("%r not %d times in the client logs: %s" % (text, count, logs[-3000:]))
            time.sleep(0.05)
            logs = self.client_logs()
        return logs

    def stop(self):
        """Stops mergator (SIGTERM, killed when it does not end in time) and
        returns its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(self.wait)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()
        return self.process.returncode
