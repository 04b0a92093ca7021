"""mergator as a service of systemd.

The service side runs for real: the test starts mergator as the service
manager would (no arguments, the work directory as current directory,
INVOCATION_ID, SYSTEMD_EXEC_PID naming the process and NOTIFY_SOCKET naming a
datagram socket of the test) and reads what it notifies while it pauses,
continues and stops.

The command-line actions drive "systemctl". This machine's systemd is not
the running init (systemctl cannot start anything here), so the actions run
against a recording stand-in "systemctl" first on PATH, which answers from
files the test writes and records every call. The unit files go to a
directory of the test (MERGATOR_UNIT_DIR); `systemd-analyze verify`, which
works without a running manager, checks the written unit and the one under
contrib/.
"""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from mergatorproc import NO_TERMINAL, free_port  # noqa: E402

BINARY_DIR = os.path.abspath(os.environ.get("MG_BINARY_DIR", "build"))
SOURCE_DIR = os.path.abspath(os.environ.get("MG_SOURCE_DIR", "."))
MERGATOR = os.path.join(BINARY_DIR, "mergator")
WAIT = 60


def make_work(root, port):
    work = os.path.join(root, "work")
    os.makedirs(os.path.join(work, "etc"))
    with open(os.path.join(work, "etc", "mergator.ini"), "w") as f:
        f.write("[access]\nnntpPort=%d\nwebPort=%d\n\n[explore]\nexplore=0\n" % (port, free_port()))
    open(os.path.join(work, "etc", "servers.ini"), "w").close()
    return work


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except OSError:
        return ""


def greeting(port):
    """The first line the NNTP port answers with, or None when nothing
    listens."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            return s.makefile("rb").readline().decode("latin-1")
    except OSError:
        return None


class ServiceProcess:
    """mergator started as systemd starts a unit's main process."""

    def __init__(self, root, work, exec_pid_of_other=False):
        self.sock_path = os.path.join(root, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.sock_path)
        self.sock.settimeout(1)
        self.messages = []
        env = dict(os.environ, INVOCATION_ID="0123456789abcdef0123456789abcdef", NOTIFY_SOCKET=self.sock_path)
        env.pop("SYSTEMD_EXEC_PID", None)
        # SYSTEMD_EXEC_PID names the process that execs mergator (the same
        # process), or, inherited from elsewhere, another one.
        script = 'SYSTEMD_EXEC_PID=%s; export SYSTEMD_EXEC_PID; exec "$0"' % ("1" if exec_pid_of_other else "$$")
        self.out = open(os.path.join(root, "out"), "w")
        self.process = subprocess.Popen(["sh", "-c", script, MERGATOR], cwd=work, env=env,
                                        stdout=self.out, stderr=subprocess.STDOUT, **NO_TERMINAL)

    def receive_until(self, text):
        """Collects notifications until one holds text; fails when the wait
        runs out or mergator ends."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            for m in self.messages:
                if text in m:
                    self.messages.remove(m)
                    return m
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except socket.timeout:
                if self.process.poll() is not None:
                    raise AssertionError("mergator ended (%d) waiting for %r" % (self.process.returncode, text))
        raise AssertionError("no notification %r; got %r" % (text, self.messages))

    def wait(self):
        try:
            return self.process.wait(WAIT)
        finally:
            self.close()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.sock.close()
        self.out.close()


class ServiceSideTest(unittest.TestCase):
    def test_ready_pause_continue_and_stop(self):
        with tempfile.TemporaryDirectory() as root:
            port = free_port()
            work = make_work(root, port)
            svc = ServiceProcess(root, work)
            try:
                self.assertIn("STATUS=Running", svc.receive_until("READY=1"))
                self.assertTrue(greeting(port).startswith("20"))
                journal = read(os.path.join(work, "journal"))
                self.assertEqual(journal.count("Mergator 4.5 ("), 1)
                self.assertNotIn("successfully started", read(os.path.join(root, "out")))   # no echo

                # Pause: the run ends with 59 and nothing listens.
                svc.process.send_signal(signal.SIGUSR1)
                svc.receive_until("STATUS=Paused")
                journal = read(os.path.join(work, "journal"))
                self.assertIn("Mergator is terminating with code 59: Service shutdown.", journal)
                self.assertIsNone(greeting(port))
                self.assertIsNone(svc.process.poll())
                # A second pause while paused changes nothing.
                svc.process.send_signal(signal.SIGUSR1)

                # Continue: a new run with a new banner answers again.
                svc.process.send_signal(signal.SIGUSR2)
                svc.receive_until("READY=1")
                self.assertEqual(read(os.path.join(work, "journal")).count("Mergator 4.5 ("), 2)
                self.assertTrue(greeting(port).startswith("20"))

                # Stop: the run ends and so does the service, cleanly.
                svc.process.send_signal(signal.SIGTERM)
                svc.receive_until("STOPPING=1")
                self.assertEqual(svc.wait(), 0)
            finally:
                svc.close()
            log = read(os.path.join(work, "Mergator.log"))
            self.assertEqual(log, "Pausing the Mergator service.\nService ending.\n"
                                  "Pausing the Mergator service.\nResuming the Mergator service.\n"
                                  "Stopping the Mergator service.\nService ending.\n")
            self.assertEqual(read(os.path.join(work, "journal")).count("code 59: Service shutdown"), 2)

    def test_stop_while_paused_ends_at_once(self):
        with tempfile.TemporaryDirectory() as root:
            port = free_port()
            work = make_work(root, port)
            svc = ServiceProcess(root, work)
            try:
                svc.receive_until("READY=1")
                svc.process.send_signal(signal.SIGUSR1)
                svc.receive_until("STATUS=Paused")
                svc.process.send_signal(signal.SIGTERM)
                self.assertEqual(svc.wait(), 0)
            finally:
                svc.close()
            self.assertEqual(read(os.path.join(work, "journal")).count("Mergator 4.5 ("), 1)

    def test_a_run_ending_otherwise_ends_the_service_with_its_code(self):
        # Equal ports end the run with 52, which is no pause: the service
        # ends with that code, so that the manager sees the failure.
        with tempfile.TemporaryDirectory() as root:
            port = free_port()
            work = make_work(root, port)
            with open(os.path.join(work, "etc", "mergator.ini"), "w") as f:
                f.write("[access]\nnntpPort=%d\nwebPort=%d\n" % (port, port))
            svc = ServiceProcess(root, work)
            self.assertEqual(svc.wait(), 52)
            self.assertIn("Service ending.\n", read(os.path.join(work, "Mergator.log")))

    def test_not_an_installed_work_directory(self):
        with tempfile.TemporaryDirectory() as root:
            work = os.path.join(root, "work")
            os.makedirs(work)
            svc = ServiceProcess(root, work)
            self.assertEqual(svc.wait(), 3)
            self.assertEqual(read(os.path.join(work, "Mergator.log")),
                             "Missing etc/servers.ini file in work directory; Mergator is not yet installed.\n")

    def test_inherited_service_variables_of_another_process_run_interactively(self):
        # A shell of a service (a build runner) passes the variables on; the
        # program it starts is no service and runs as from a console.
        with tempfile.TemporaryDirectory() as root:
            port = free_port()
            work = make_work(root, port)
            svc = ServiceProcess(root, work, exec_pid_of_other=True)
            try:
                deadline = time.monotonic() + WAIT
                while "successfully started" not in read(os.path.join(root, "out")):
                    self.assertIsNone(svc.process.poll(), read(os.path.join(root, "out")))
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                svc.process.send_signal(signal.SIGTERM)
                self.assertEqual(svc.wait(), 43)
            finally:
                svc.close()
            self.assertTrue(read(os.path.join(root, "out")).startswith("Mergator 4.5 ("))
            self.assertFalse(os.path.exists(os.path.join(work, "Mergator.log")))


STANDIN = r'''#!/usr/bin/env python3
# A recording stand-in for systemctl: records its arguments, then answers
# with the files of $STANDIN_DIR for its verb: out.VERB, err.VERB, rc.VERB,
# or for its Nth call of that verb out.VERB.N and so on when they exist.
import json, os, sys
d = os.environ["STANDIN_DIR"]
args = sys.argv[1:]
with open(os.path.join(d, "calls"), "a") as f:
    f.write(json.dumps(args) + "\n")
words = [a for a in args if not a.startswith("-")]
verb = words[0] if words else ""
if verb == "show":
    verb = "show-state" if any("LoadState" in a for a in args) else "show-list"
count_file = os.path.join(d, "count." + verb)
n = int(open(count_file).read()) + 1 if os.path.exists(count_file) else 1
with open(count_file, "w") as f:
    f.write(str(n))
def part(name):
    for path in ("%s.%s.%d" % (name, verb, n), "%s.%s" % (name, verb)):
        try:
            with open(os.path.join(d, path)) as f:
                return f.read()
        except OSError:
            pass
    return None
sys.stdout.write(part("out") or "")
sys.stderr.write(part("err") or "")
sys.exit(int(part("rc") or 0))
'''

UNITS = """mergator.service loaded active running Mergator Usenet news-server multiplexer
cron.service loaded active running Regular background program processing daemon
"""
UNIT_FILES = """mergator.service disabled enabled
merlin@.service static -
ssh.service enabled enabled
"""
SHOW_LIST = """Type=notify
Restart=on-failure
NotifyAccess=main
MainPID=4242
NRestarts=1
ExecMainCode=0
ExecMainStatus=0
ExecStart={ path=/usr/local/bin/mergator ; argv[]=/usr/local/bin/mergator ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }
User=news
StatusText=Paused
Id=mergator.service
Requires=sysinit.target system.slice
Description=Mergator Usenet news-server multiplexer
LoadState=loaded
ActiveState=active
SubState=running
FragmentPath=/etc/systemd/system/mergator.service
UnitFileState=disabled
CanStop=yes
CanReload=no

Type=simple
Restart=no
MainPID=0
Id=cron.service
Description=Regular background program processing daemon
ActiveState=inactive
SubState=dead
UnitFileState=enabled
CanStop=yes
CanReload=no

Type=notify
Restart=on-failure
MainPID=77
Id=ssh.service
Description=OpenBSD Secure Shell server
ActiveState=active
SubState=running
UnitFileState=enabled
CanStop=yes
CanReload=yes
"""
MERGATOR_LISTED = """======================================
Name: 'mergator.service' DisplayName: 'Mergator Usenet news-server multiplexer'
Type: notify   State: active/running (Paused)  Accept: Stop Pause-Continue 
Win32ExitCode: 0  SpecificExitCode: 0  CheckPoint: 1  WaitHint: 0
StartType: disabled  ErrorControl: on-failure 
BinaryPathName: '/usr/local/bin/mergator'
LoadOrderGroup: '/etc/systemd/system/mergator.service'  TagId: 4242  Dependencies: 'sysinit.target system.slice'
StartName: 'news'
"""


class ActionsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.standin = os.path.join(self.root, "standin")
        self.units = os.path.join(self.root, "units")
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(self.standin)
        os.makedirs(bin_dir)
        path = os.path.join(bin_dir, "systemctl")
        with open(path, "w") as f:
            f.write(STANDIN.replace("/usr/bin/env python3", sys.executable))
        os.chmod(path, 0o755)
        self.env = dict(os.environ, STANDIN_DIR=self.standin, MERGATOR_UNIT_DIR=self.units,
                        PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        self.work = make_work(self.root, free_port())
        self.answer("show-state", out="LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=4242\n")

    def tearDown(self):
        self.tmp.cleanup()

    def answer(self, verb, out=None, err=None, rc=None, call=None):
        """What the stand-in answers to verb (to its call-th call only, when
        given); counting the calls starts again."""
        for part, text in (("out", out), ("err", err), ("rc", rc)):
            if text is not None:
                name = "%s.%s" % (part, verb) + (".%d" % call if call else "")
                with open(os.path.join(self.standin, name), "w") as f:
                    f.write(str(text))
        for name in os.listdir(self.standin):
            if name.startswith("count."):
                os.remove(os.path.join(self.standin, name))

    def calls(self):
        text = read(os.path.join(self.standin, "calls"))
        os.makedirs(self.standin, exist_ok=True)
        try:
            os.remove(os.path.join(self.standin, "calls"))
        except OSError:
            pass
        return [json.loads(line) for line in text.splitlines()]

    def mergator(self, *args, cwd=None):
        r = subprocess.run([MERGATOR] + list(args), cwd=cwd or self.work, env=self.env, capture_output=True,
                           text=True, timeout=WAIT, stdin=subprocess.DEVNULL, start_new_session=True)
        banner, _, err = r.stderr.partition("\n")
        self.assertTrue(banner.startswith("Mergator 4.5 ("), r.stderr)
        return r.returncode, r.stdout, err

    def scope(self):
        return [] if os.geteuid() == 0 else ["--user"]

    def test_install_twice_then_uninstall_twice(self):
        code, out, err = self.mergator("-si")
        self.assertEqual((code, out, err), (0, "Service was created.\n", ""))
        unit = read(os.path.join(self.units, "mergator.service"))
        for line in ("Description=Mergator Usenet news-server multiplexer", "Type=notify",
                     'ExecStart="%s"' % os.path.realpath(MERGATOR), "WorkingDirectory=%s" % os.path.realpath(self.work),
                     "Restart=on-failure", "RestartPreventExitStatus=39 42", "NoNewPrivileges=yes"):
            self.assertIn(line + "\n", unit)
        self.assertEqual(self.calls(), [self.scope() + ["daemon-reload"]])

        self.assertEqual(self.mergator("-si"), (60, "", "Service is already installed.\n"))
        self.assertEqual(read(os.path.join(self.units, "mergator.service")), unit)

        self.assertEqual(self.mergator("-su"), (0, "Service uninstalled correctly.\n", ""))
        self.assertFalse(os.path.exists(os.path.join(self.units, "mergator.service")))
        self.assertEqual(self.calls(), [self.scope() + ["disable", "mergator.service"], self.scope() + ["daemon-reload"]])
        code, out, err = self.mergator("-su")
        self.assertEqual((code, out), (60, ""))
        self.assertTrue(err.startswith("Could not open the service: "), err)

    def test_install_checks_the_work_directory(self):
        missing = os.path.join(self.root, "missing")
        empty = os.path.join(self.root, "empty")
        os.makedirs(os.path.join(empty, "etc"))
        cases = [
            (("-si",), empty, "Missing etc/servers.ini file in work directory; Mergator is not yet installed.\n"),
            (("-si", "-d", empty), self.root,
             "Missing etc/servers.ini file in work directory; Mergator is not yet installed.\n"),
            (("-d", missing, "-si"), self.root, "Work directory '%s' does not exist.\n" % missing),
        ]
        for args, cwd, message in cases:
            with self.subTest(args=args):
                self.assertEqual(self.mergator(*args, cwd=cwd), (3, "", message))
        self.assertFalse(os.path.exists(self.units))
        self.assertEqual(self.calls(), [])

    def test_install_with_d_records_that_directory(self):
        code, _, _ = self.mergator("-d", self.work, "-si", cwd=self.root)
        self.assertEqual(code, 0)
        self.assertIn("WorkingDirectory=%s\n" % os.path.realpath(self.work),
                      read(os.path.join(self.units, "mergator.service")))

    @unittest.skipUnless(os.geteuid() == 0, "the account of a system unit needs root")
    def test_install_as_root_runs_as_the_owner_of_the_work_directory(self):
        os.chown(self.work, 65534, 65534)
        self.assertEqual(self.mergator("-si")[0], 0)
        unit = read(os.path.join(self.units, "mergator.service"))
        self.assertIn("\nUser=nobody\n", unit)
        self.assertIn("\nProtectSystem=full\n", unit)
        self.assertIn('\nReadWritePaths="%s"\n' % os.path.realpath(self.work), unit)

    def test_start_pause_continue_stop(self):
        cases = [
            ("-sa", "Service started succesfully.\n", ["start", "mergator.service"]),
            ("-sp", "Service is now paused.\n", ["kill", "--kill-who=main", "--signal=SIGUSR1", "mergator.service"]),
            ("-sc", "Service is now continued.\n", ["kill", "--kill-who=main", "--signal=SIGUSR2", "mergator.service"]),
            ("-so", "Service is now stopped.\n", ["stop", "mergator.service"]),
        ]
        for option, message, call in cases:
            with self.subTest(option=option):
                status = "Paused" if option == "-sp" else "Running"
                self.answer("show-state", out="LoadState=loaded\nActiveState=active\nStatusText=%s\n" % status)
                self.assertEqual(self.mergator(option), (0, message, ""))
                calls = self.calls()
                self.assertEqual([c for c in calls if "show" not in c], [self.scope() + call])
                self.assertEqual(calls[0][-1], "mergator.service")
                self.assertIn("show", calls[0])

    def test_pause_and_continue_wait_for_the_service_to_report(self):
        # Pause: "Service is now paused." once the run has ended.
        for call, status in enumerate(("Running", "Pausing", "Pausing", "Paused"), 1):
            self.answer("show-state", out="LoadState=loaded\nActiveState=active\nStatusText=%s\n" % status, call=call)
        self.assertEqual(self.mergator("-sp"), (0, "Service is now paused.\n", ""))
        self.assertEqual(sum(1 for c in self.calls() if "show" in c), 4)
        # Continue: the new run could not start and the service ended.
        self.answer("show-state", out="LoadState=loaded\nActiveState=active\nStatusText=Paused\n", call=1)
        self.answer("show-state", out="LoadState=loaded\nActiveState=failed\n", call=2)
        self.assertEqual(self.mergator("-sc"), (60, "", "Could not continue the service: 3 The service is not running\n"))

    def test_failures_of_start_pause_continue_stop(self):
        # The unit is unknown to the manager.
        self.answer("show-state", out="LoadState=not-found\nActiveState=inactive\n")
        for option in ("-sa", "-sp", "-sc", "-so"):
            with self.subTest(option=option, case="unknown"):
                self.assertEqual(self.mergator(option),
                                 (60, "", "Could not open the service: Unit mergator.service not found.\n"))
        # Pausing or continuing a unit that is not running.
        self.answer("show-state", out="LoadState=loaded\nActiveState=inactive\n")
        self.assertEqual(self.mergator("-sp"), (60, "", "Could not pause the service: 3 The service is not running\n"))
        # systemctl itself fails.
        self.answer("show-state", out="LoadState=loaded\nActiveState=active\n")
        self.answer("start", err="Job for mergator.service failed.\nSee ...\n", rc=1)
        self.answer("stop", err="Access denied\n", rc=4)
        self.assertEqual(self.mergator("-sa"), (60, "", "Could not start the service: Job for mergator.service failed.\n"))
        self.assertEqual(self.mergator("-so"), (60, "", "Could not stop the service: 4 Access denied\n"))
        # No service manager at all.
        self.answer("show-state", err="System has not been booted with systemd as init system (PID 1). Can't operate.\n",
                    rc=1)
        self.assertEqual(self.mergator("-sc"), (60, "", "Could not open the service manager: System has not been "
                                                        "booted with systemd as init system (PID 1). Can't operate.\n"))

    def test_list_matches_name_or_description(self):
        self.answer("list-units", out=UNITS)
        self.answer("list-unit-files", out=UNIT_FILES)
        self.answer("show-list", out=SHOW_LIST)
        code, out, err = self.mergator("-sl", "mer*")
        self.assertEqual((code, out, err), (0, MERGATOR_LISTED, ""))
        show = [c for c in self.calls() if "show" in c][0]
        self.assertEqual(show[-3:], ["cron.service", "mergator.service", "ssh.service"])   # no template
        # By description, and a pattern that matches nothing.
        code, out, _ = self.mergator("-sl", "*secure shell*")
        self.assertEqual(code, 0)
        self.assertIn("Name: 'ssh.service' DisplayName: 'OpenBSD Secure Shell server'\n"
                      "Type: notify   State: active/running  Accept: Stop ParamChange \n", out)
        self.assertEqual(out.count("DisplayName: "), 1)
        self.assertEqual(self.mergator("-sl", "nothing*"), (0, "", ""))

    def test_list_failures(self):
        self.answer("list-units", err="Failed to connect to bus: No medium found\n", rc=1)
        self.assertEqual(self.mergator("-sl", "*"),
                         (3, "", "Could not open the service manager: Failed to connect to bus: No medium found\n"))
        self.answer("list-units", rc=0)
        self.answer("list-unit-files", err="Access denied\n", rc=1)
        self.assertEqual(self.mergator("-sl", "*"), (4, "", "Could not enumerate services: Access denied\n"))


@unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
class UnitVerifyTest(unittest.TestCase):
    def verify(self, path):
        r = subprocess.run(["systemd-analyze", "verify", path], capture_output=True, text=True, timeout=WAIT,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("mergator.service", r.stderr)

    def test_written_unit_verifies(self):
        with tempfile.TemporaryDirectory() as root:
            # A work directory whose path needs escaping.
            work = make_work(os.path.join(root, "news 100%"), free_port())
            units = os.path.join(root, "units")
            env = dict(os.environ, MERGATOR_UNIT_DIR=units, PATH="/nonexistent")
            r = subprocess.run([MERGATOR, "-si"], cwd=work, env=env, capture_output=True, text=True, timeout=WAIT,
                               stdin=subprocess.DEVNULL, start_new_session=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.verify(os.path.join(units, "mergator.service"))

    def test_contrib_unit_verifies(self):
        with tempfile.TemporaryDirectory() as root:
            # The contrib unit names /usr/local/bin/mergator; verify it with
            # this build's program there.
            text = read(os.path.join(SOURCE_DIR, "contrib", "mergator.service"))
            self.assertIn("ExecStart=/usr/local/bin/mergator\n", text)
            unit = os.path.join(root, "mergator.service")
            with open(unit, "w") as f:
                f.write(text.replace("ExecStart=/usr/local/bin/mergator", "ExecStart=" + MERGATOR))
            self.verify(unit)


if __name__ == "__main__":
    unittest.main()
