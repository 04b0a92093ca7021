"""A headless Chromium for the tests of the web pages.

Browser drives Debian's chromium through chromedriver with Selenium (package
python3-selenium): a fresh profile in a temporary directory, no network
services of its own, a fixed window size. Every wait is bounded by `wait`
seconds; quit() (or leaving the `with` block) always ends the browser and
removes its profile.

A JavaScript dialog (alert, confirm) is left open instead of being
dismissed, so that a test can ask whether a page raised one (dialog_text).

require() raises unittest.SkipTest with the reason when chromium,
chromedriver or Selenium is missing.
"""
import base64
import os
import shutil
import sys
import tempfile
import time
import unittest

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
FLAGS = ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"]


def _import_selenium():
    """The selenium package; Debian's copy is also looked for when the
    interpreter running the tests is not the system's."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        dist = "/usr/lib/python3/dist-packages"
        if os.path.isdir(os.path.join(dist, "selenium")) and dist not in sys.path:
            sys.path.append(dist)
    from selenium import webdriver
    return webdriver


def missing():
    """Why the browser cannot run here, or None."""
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return "%s is missing (Debian packages chromium and chromium-driver)" % path
    try:
        _import_selenium()
    except ImportError:
        return "Selenium is missing (Debian package python3-selenium)"
    return None


def require():
    reason = missing()
    if reason:
        raise unittest.SkipTest(reason)


class Browser:
    def __init__(self, width=1280, height=900, wait=60):
        require()
        webdriver = _import_selenium()
        from selenium.webdriver.chrome.service import Service
        self.wait = wait
        self.profile = tempfile.mkdtemp(prefix="chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in FLAGS + ["--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height)]:
            options.add_argument(flag)
        options.set_capability("unhandledPromptBehavior", "ignore")
        options.page_load_strategy = "normal"
        self.driver = None
        try:
            self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER, log_path=os.devnull), options=options)
            self.driver.set_page_load_timeout(wait)
            self.driver.set_script_timeout(wait)
        except BaseException:
            self.quit()
            raise

    # -- life ----------------------------------------------------------
    def quit(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.quit()

    # -- navigation ----------------------------------------------------
    def login(self, user, password):
        """Every later request carries a Basic Authorization header with
        user and password (through the DevTools protocol)."""
        token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})

    def get(self, url):
        self.driver.switch_to.default_content()
        self.driver.get(url)

    def frame(self, name):
        """Switches into the frame called name of the top document, waiting
        until its document has loaded."""
        from selenium.webdriver.common.by import By
        self.driver.switch_to.default_content()
        element = self.until(lambda: self.driver.find_elements(By.NAME, name), "frame " + name)[0]
        self.driver.switch_to.frame(element)
        self.until(lambda: self.driver.execute_script("return document.readyState") == "complete",
                   "frame %s loaded" % name)

    def until(self, condition, what):
        """Waits until condition() gives a true value and returns it."""
        deadline = time.monotonic() + self.wait
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            time.sleep(0.1)

    def loaded_after(self, old, what="the next page"):
        """Waits until the document that holds element old was replaced by a
        loaded one (after a click that submits a form or follows a link)."""
        from selenium.common.exceptions import StaleElementReferenceException

        def replaced():
            try:
                old.tag_name
                return False
            except StaleElementReferenceException:
                return self.driver.execute_script("return document.readyState") == "complete"
        self.until(replaced, what)

    def click_and_wait(self, element, what="the next page"):
        """Clicks element (a link or a submit button) and waits for the page
        it leads to in the same frame."""
        from selenium.webdriver.common.by import By
        root = self.driver.find_element(By.TAG_NAME, "html")
        element.click()
        self.loaded_after(root, what)

    # -- reading -------------------------------------------------------
    def find(self, css):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def link(self, text):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.LINK_TEXT, text)

    def text(self):
        """The visible text of the current document (frame)."""
        return self.driver.execute_script("return document.body ? document.body.innerText : ''")

    def url(self):
        """The address of the current document (frame)."""
        return self.driver.execute_script("return document.location.href")

    def dialog_text(self):
        """The text of an open JavaScript dialog, or None."""
        from selenium.common.exceptions import NoAlertPresentException
        try:
            return self.driver.switch_to.alert.text
        except NoAlertPresentException:
            return None

    def screenshot(self, path):
        self.driver.switch_to.default_content()
        if not self.driver.save_screenshot(path):
            raise AssertionError("no screenshot written to " + path)
