"""The web administration pages in a real browser (headless Chromium).

Two INN servers (ids 1 and 2) carry misc.web, merged by mergator, which has
an administrator login and a user login. One article's Subject is
"<script>alert(1)</script> & co".

- Logins: without credentials, with the user's or a wrong password the
  browser gets the 401 page; the administrator's credentials open the frame
  set, with the menu on the left and the servers page on the right.
- The control panel's forms (zombie days, renumbering, the asynchronous
  threshold) change the settings, as MG commands on the NNTP port confirm.
- The servers page's Explore button brings a new article of INN in.
- Forged addresses without this run's key (shutdown, Explore, zombie days, a
  key of another run, activating a group) change nothing and the page says so.
- The script in a Subject shows as text on the articles page; no dialog opens.

Periodic explorations are hours apart and the refresh on GROUP is off, so a
new article appears only through the Explore button.
"""
import os
import shutil
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("MG_SOURCE_DIR", ".")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import browser  # noqa: E402
from innserver import InnServer, make_article  # noqa: E402
from lineclient import LineClient  # noqa: E402
from mergatorproc import MergatorProcess, free_port  # noqa: E402

WAIT = 120
GROUP = "misc.web"
OTHER = "misc.other"        # carried by INN, never activated
SCRIPT_SUBJECT = "<script>alert(1)</script> & co"
KEY_REFUSAL = ("Action refused: this request does not carry the key of this run of Mergator. Use the forms of "
               "these pages; a link from another page or a form of an earlier run does not act.")
NOT_AUTHORIZED = "You must provide a login name and a password to access this server."
ADMIN = ("boss", "root")
USER = ("reader", "read")


class Admin(LineClient):
    """An administrator's NNTP session on mergator's port."""

    def __init__(self, port):
        super().__init__(port, wait=WAIT)
        assert self.ask("AUTHINFO USER " + ADMIN[0]).startswith("381")
        assert self.ask("AUTHINFO PASS " + ADMIN[1]).startswith("281")


def mg(port, command, listing=False):
    """The first line of an MG command's answer (and the listing after it)."""
    admin = Admin(port)
    try:
        first = admin.ask(command)
        return (first, admin.listing()) if listing else first
    finally:
        admin.close()


def subjects(port):
    admin = Admin(port)
    try:
        assert admin.ask("GROUP " + GROUP).startswith("211 ")
        admin.ask("XOVER 1-")
        return [line.split("\t")[1] for line in admin.listing()]
    finally:
        admin.close()


def wait_until(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.2)


class WebInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        browser.require()
        cls.root = root = tempfile.mkdtemp()
        os.chmod(root, 0o755)
        cls.inns = []
        cls.mergator = None
        try:
            groups = {GROUP: 1, OTHER: 1}
            cls.a = InnServer(os.path.join(root, "a"), groups=groups, name="a").start()
            cls.inns.append(cls.a)
            cls.b = InnServer(os.path.join(root, "b"), groups=groups, name="b").start()
            cls.inns.append(cls.b)
            assert cls.a.feed([make_article("<script@example.org>", GROUP, subject=SCRIPT_SUBJECT),
                               make_article("<plain@example.org>", GROUP, subject="plain")]) == 2
            assert cls.b.feed([make_article("<plain@example.org>", GROUP, subject="plain")]) == 1
            cls.port, cls.web = free_port(), free_port()
            settings = ("[access]\nnntpPort=%d\nwebPort=%d\nadminLogin=%s\nadminPass=%s\nuserLogin=%s\n"
                        "userPass=%s\n\n[general]\nassumeInternetPresent=1\n\n[explore]\ngroupRefreshSeconds=0\n"
                        % ((cls.port, cls.web) + ADMIN + USER))
            servers = "".join("[server]\nid=%d\nurl=127.0.0.1:%d\nenforceForbiddenIPs=0\n\n" % (i + 1, inn.port)
                              for i, inn in enumerate(cls.inns))
            cls.mergator = MergatorProcess(os.path.join(root, "work"), settings, servers, "active %s\n" % GROUP,
                                           wait=WAIT)
            cls.mergator.wait_for(lambda: cls.mergator.read("logs/results").count(" Ok") >= 2, "the explorations")
        except BaseException:
            cls.tearDownClass()
            raise
        cls.home = "http://127.0.0.1:%d/" % cls.web

    @classmethod
    def tearDownClass(cls):
        if cls.mergator:
            cls.mergator.stop()
        for inn in cls.inns:
            inn.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def browser(self, login=ADMIN):
        b = browser.Browser(wait=WAIT)
        self.addCleanup(b.quit)
        b.answer_logins(login)
        return b

    def show(self, b, menu_entry, page):
        """Follows menu_entry of the left frame; stays in the right frame
        once page has loaded there."""
        b.get(self.home)
        b.frame("left")
        b.link(menu_entry).click()
        b.frame("right")
        b.until(lambda: page in b.url() and b.driver.execute_script("return document.readyState") == "complete",
                 page + " in the right frame")

    def submit(self, b, field_css, button_css="input[type=submit]"):
        """Clicks the button button_css of the form that holds field_css."""
        form = b.find(field_css).find_element("xpath", "ancestor::form")
        b.click_and_wait(form.find_element("css selector", button_css))

    def assertAlive(self):
        self.assertIsNone(self.mergator.process.poll(), self.mergator.read("journal")[-2000:])

    def test_1_logins(self):
        for login in (None, USER, (ADMIN[0], "wrong"), (USER[0], ADMIN[1])):
            with self.subTest(login=login):
                b = self.browser(login)
                b.get(self.home)
                self.assertIn(NOT_AUTHORIZED, b.text())
                self.assertEqual(b.find_all("frame"), [])
                answers = [r for r in b.responses() if r["url"].startswith(self.home)]
                self.assertTrue(answers, "no answer of mergator")
                self.assertEqual({(r["status"], r["headers"].get("WWW-Authenticate")) for r in answers},
                                 {(401, 'Basic realm="Mergator"')})
        b = self.browser(ADMIN)
        b.get(self.home)
        b.frame("left")
        for entry in ("Servers", "Active groups", "Actions", "Tasks"):
            self.assertTrue(b.link(entry).is_displayed(), entry)
        b.frame("right")
        self.assertIn("servers.htm", b.url())
        text = b.text()
        for inn in self.inns:
            self.assertIn("127.0.0.1_%d" % inn.port, text)
        self.assertNotIn("Action refused", text)

    def test_2_control_panel_forms_change_the_settings(self):
        from selenium.webdriver.support.select import Select
        b = self.browser()
        self.show(b, "Actions", "actions.htm")
        days = "3" if mg(self.port, "MGZOMBIEDAYS") != "200 Zombie days 3 now.\r\n" else "4"
        Select(b.find("select[name=zombie]")).select_by_value(days)
        self.submit(b, "select[name=zombie]")
        self.assertNotIn("Action refused", b.text())
        self.assertEqual(mg(self.port, "MGZOMBIEDAYS"), "200 Zombie days %s now.\r\n" % days)
        self.assertEqual(Select(b.find("select[name=zombie]")).first_selected_option.get_attribute("value"), days)

        b.find("input[name=renumber][value='2']").click()
        self.submit(b, "input[name=renumber]")
        self.assertTrue(b.find("input[name=renumber][value='2']").is_selected())
        self.assertFalse(b.find("input[name=renumber][value='0']").is_selected())

        threshold = b.find("input[name=threshold]")
        threshold.clear()
        threshold.send_keys("200")
        b.click_and_wait(b.find("input[type=submit][name=allabove]"))
        self.assertEqual(mg(self.port, "MGASYNC", listing=True)[0],
                         "200 async retrieval for all articles above 200 lines.\r\n")
        self.assertIn("For all articles above 200 lines", b.text())
        self.assertEqual(b.find("input[name=threshold]").get_attribute("value"), "200")
        b.click_and_wait(b.find("input[type=submit][name=disabled]"))
        self.assertEqual(mg(self.port, "MGASYNC", listing=True)[0], "200 async retrieval disabled.\r\n")
        self.assertAlive()

    def test_3_explore_button_brings_a_new_article(self):
        self.assertNotIn("fresh", subjects(self.port))
        assert self.a.feed([make_article("<fresh@example.org>", GROUP, subject="fresh")]) == 1
        b = self.browser()
        self.show(b, "Servers", "servers.htm")
        # An exploration may still be running from the start: then the page
        # says so and the button is pressed again.
        for _ in range(WAIT):
            b.click_and_wait(b.find("input[type=submit][name='1'][value=Explore]"))
            text = b.text()
            self.assertNotIn("Action refused", text)
            if "exploration scheduled" in text:
                break
            self.assertIn("exploration did not yet end", text)
            time.sleep(1)
        self.assertIn("Server 127.0.0.1_%d (1) exploration scheduled." % self.a.port, b.text())
        wait_until(lambda: "fresh" in subjects(self.port), "the explored article")

    def test_4_forged_addresses_change_nothing(self):
        zombie = mg(self.port, "MGZOMBIEDAYS")
        other_days = "6" if zombie != "200 Zombie days 6 now.\r\n" else "5"
        b = self.browser()
        for path in ("actions.htm?shutdown=x", "servers.htm?1=Explore", "actions.htm?zombie=" + other_days,
                     "actions.htm?zombie=%s&key=%s" % (other_days, "0123456789abcdef" * 2),
                     "actions.htm?restart=x", "articles.htm?" + OTHER):
            with self.subTest(path=path):
                b.get(self.home + path)
                text = b.text()
                self.assertTrue(text.startswith(KEY_REFUSAL), text[:500])
                self.assertNotIn("exploration scheduled", text)
                self.assertNotIn("Shutdown procedure started", text)
                self.assertNotIn("Restarting now", text)
                if path.startswith("actions.htm"):
                    self.assertIn("Zombie days", text)  # the page itself follows the refusal
        self.assertEqual(mg(self.port, "MGZOMBIEDAYS"), zombie)
        first, active = mg(self.port, "MGACTIVE", listing=True)
        self.assertEqual(first, "215 list of newsgroups follows\r\n")
        self.assertTrue(any(line.startswith(GROUP + " ") for line in active), active)
        self.assertFalse(any(line.startswith(OTHER + " ") for line in active), active)
        self.assertAlive()
        self.assertEqual(self.mergator.read("journal").count("Mergator successfully started."), 1)

    def test_5_script_in_a_subject_is_text(self):
        b = self.browser()
        self.show(b, "Active groups", "active.htm")
        b.click_and_wait(b.find("a[href^='/articles.htm?%s']" % GROUP))
        self.assertIn("articles.htm", b.url())
        self.assertIsNone(b.dialog_text())
        text = b.text()
        self.assertNotIn("Action refused", text)
        self.assertIn(SCRIPT_SUBJECT, text)
        self.assertIn("plain", text)
        scripts = b.driver.execute_script(
            "return Array.from(document.querySelectorAll('script')).map(s => s.outerHTML)")
        self.assertEqual([s for s in scripts if "alert" in s], [])
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt; &amp; co", b.driver.page_source)
        b.get(self.home)
        self.assertIsNone(b.dialog_text())


if __name__ == "__main__":
    unittest.main()
