"""A headless Chromium for the tests of the web pages.

Browser drives Debian's chromium through chromedriver with Selenium (package
python3-selenium): a fresh profile in a temporary directory, no network
services of its own, a fixed window size. Every wait is bounded by `wait`
seconds; quit() (or leaving the `with` block) always ends the browser and
removes its profile.

A JavaScript dialog (alert, confirm) is left open instead of being
dismissed, so that a test can ask whether a page raised one (dialog_text).
A login prompt, which a headless browser cannot show, is answered through
the DevTools protocol (answer_logins): with a login and password, or with
Cancel, after which the browser shows the page the server refused with.
responses() gives the HTTP answers the browser received (status, headers).

require() raises unittest.SkipTest with the reason when chromium,
chromedriver or Selenium is missing.
"""
import base64
import json
import os
import socket
import struct
import threading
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


class DevTools:
    """A small client of Chromium's DevTools protocol on a WebSocket (the
    page target chromedriver also drives): enough to answer the browser's
    login prompts, which a headless browser cannot show."""

    def __init__(self, address, target, wait):
        host, port = address.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=wait) as s:
            s.sendall(b"GET /json/list HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % address.encode())
            reply = b""
            while b"\r\n\r\n" not in reply or len(reply.split(b"\r\n\r\n", 1)[1]) < self._length(reply):
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        targets = json.loads(reply.split(b"\r\n\r\n", 1)[1])
        url = [t for t in targets if t.get("id") == target][0]["webSocketDebuggerUrl"]
        path = "/" + url.split("/", 3)[3]
        self.sock = socket.create_connection((host, int(port)), timeout=wait)
        key = base64.b64encode(os.urandom(16))
        self.sock.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                          % (path.encode(), address.encode(), key))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise OSError("DevTools closed the connection")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise OSError("DevTools refused the WebSocket: %r" % head)
        self.sock.settimeout(None)
        self.next_id = 0
        self.lock = threading.Lock()

    @staticmethod
    def _length(reply):
        for line in reply.split(b"\r\n\r\n", 1)[0].split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                return int(value)
        return 1 << 30

    def send(self, method, params=None):
        with self.lock:
            self.next_id += 1
            data = json.dumps({"id": self.next_id, "method": method, "params": params or {}}).encode()
        mask = os.urandom(4)
        n = len(data)
        head = struct.pack("!BB", 0x81, 0x80 | n) if n < 126 else (
            struct.pack("!BBH", 0x81, 0x80 | 126, n) if n < 65536 else struct.pack("!BBQ", 0x81, 0x80 | 127, n))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise OSError("DevTools closed the connection")
            data += chunk
        return data

    def receive(self):
        """The next message (a dictionary); OSError when the connection ends."""
        message = b""
        while True:
            first, second = self._exactly(2)
            n = second & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._exactly(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._exactly(8))[0]
            payload = self._exactly(n)
            opcode = first & 0x0F
            if opcode == 8:
                raise OSError("DevTools closed the WebSocket")
            if opcode in (0, 1, 2):
                message += payload
                if first & 0x80:
                    return json.loads(message)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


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
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        options.page_load_strategy = "normal"
        self.driver = None
        try:
            self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER, log_path=os.devnull), options=options)
            # The window's inner size, what a screenshot shows, is exactly
            # width x height.
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
            self.driver.set_page_load_timeout(wait)
            self.driver.set_script_timeout(wait)
        except BaseException:
            self.quit()
            raise

    # -- life ----------------------------------------------------------
    def quit(self):
        prompts = getattr(self, "prompts", None)
        if prompts is not None:
            prompts.close()
            self.prompts = None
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
    def answer_logins(self, login):
        """From now on every login prompt is answered as a person would:
        with login (user, password), or with Cancel when login is None, which
        shows the page the server sent with its refusal. When the server asks
        again for the same request (wrong credentials) the prompt is
        cancelled."""
        address = self.driver.capabilities["goog:chromeOptions"]["debuggerAddress"]
        self.prompts = devtools = DevTools(address, self.driver.current_window_handle, self.wait)
        devtools.send("Fetch.enable", {"handleAuthRequests": True, "patterns": [{"urlPattern": "*"}]})
        if login:
            answer = {"response": "ProvideCredentials", "username": login[0], "password": login[1]}
        else:
            answer = {"response": "CancelAuth"}

        answered = set()

        def serve():
            try:
                while True:
                    message = devtools.receive()
                    method = message.get("method")
                    if method == "Fetch.requestPaused":
                        devtools.send("Fetch.continueRequest", {"requestId": message["params"]["requestId"]})
                    elif method == "Fetch.authRequired":
                        request = message["params"]["requestId"]
                        devtools.send("Fetch.continueWithAuth", {
                            "requestId": request,
                            "authChallengeResponse": answer if request not in answered else {"response": "CancelAuth"}})
                        answered.add(request)
            except (OSError, ValueError):
                pass
        thread = threading.Thread(target=serve, daemon=True)
        thread.start()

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

    def responses(self):
        """The HTTP answers the browser received since the last call, as
        dictionaries with url, status, headers and body (the body as the
        browser kept it, "" when it kept none)."""
        import json
        out = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") != "Network.responseReceived":
                continue
            params = message["params"]
            response = params["response"]
            try:
                body = self.driver.execute_cdp_cmd("Network.getResponseBody", {"requestId": params["requestId"]})
                text = body.get("body", "")
            except Exception:
                text = ""
            out.append({"url": response["url"], "status": response["status"], "headers": response["headers"],
                        "body": text})
        return out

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
