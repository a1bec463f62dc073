"""A minimal W3C WebDriver client. Every request has a time-out: a session that cannot start
would otherwise hang for minutes.

The server is an http:// address, or unix:PATH for a relay on a file socket (a WebKitWebDriver
inside a network namespace of its own)."""

import base64
import http.client
import json
import socket
import time
import urllib.parse

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(RuntimeError):
    pass


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self.socket_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.socket_path)


class WebDriver:
    def __init__(self, base_url, timeout=30):
        self.base_url = base_url.rstrip("/")
        self.timeout = timeout
        self.session_id = None

    def _connection(self, timeout):
        if self.base_url.startswith("unix:"):
            return UnixHTTPConnection(self.base_url[len("unix:"):], timeout)
        url = urllib.parse.urlsplit(self.base_url)
        return http.client.HTTPConnection(url.hostname, url.port, timeout=timeout)

    def request(self, method, path, body=None, timeout=None):
        data = None if body is None else json.dumps(body).encode()
        prefix = "" if self.base_url.startswith("unix:") else urllib.parse.urlsplit(
            self.base_url).path
        conn = self._connection(timeout or self.timeout)
        try:
            conn.request(method, prefix + path, body=data,
                         headers={"Content-Type": "application/json; charset=utf-8"})
            resp = conn.getresponse()
            text = resp.read().decode(errors="replace")
        except (OSError, http.client.HTTPException) as e:
            raise WebDriverError(f"{method} {path}: {e}") from None
        finally:
            conn.close()
        if resp.status >= 400:
            raise WebDriverError(f"{method} {path}: HTTP {resp.status}: {text[:500]}")
        try:
            payload = json.loads(text or "{}")
        except ValueError:
            raise WebDriverError(f"{method} {path}: not JSON: {text[:200]!r}") from None
        return payload.get("value")

    def wait_ready(self, deadline_s):
        end = time.monotonic() + deadline_s
        last = None
        while time.monotonic() < end:
            try:
                status = self.request("GET", "/status", timeout=2)
                if status and status.get("ready", True):
                    return
            except WebDriverError as e:
                last = e
            time.sleep(0.1)
        raise WebDriverError(f"WebDriver not ready after {deadline_s} s: {last}")

    def start_session(self, capabilities, timeout):
        value = self.request("POST", "/session", {"capabilities": capabilities}, timeout=timeout)
        self.session_id = value["sessionId"]
        return value

    def end_session(self):
        if self.session_id:
            sid, self.session_id = self.session_id, None
            self.request("DELETE", f"/session/{sid}", timeout=10)

    def _s(self, path):
        if not self.session_id:
            raise WebDriverError("no session")
        return f"/session/{self.session_id}{path}"

    def title(self):
        return self.request("GET", self._s("/title"))

    def find_css(self, selector):
        value = self.request("POST", self._s("/element"),
                             {"using": "css selector", "value": selector})
        if not isinstance(value, dict) or ELEMENT_KEY not in value:
            raise WebDriverError(f"find {selector}: unexpected answer {value!r}")
        return value[ELEMENT_KEY]

    def element_text(self, element):
        return self.request("GET", self._s(f"/element/{element}/text"))

    def execute(self, script, args=()):
        return self.request("POST", self._s("/execute/sync"), {"script": script, "args": list(args)})

    def execute_async(self, script, args=()):
        return self.request("POST", self._s("/execute/async"),
                            {"script": script, "args": list(args)})

    def find_all_css(self, selector):
        value = self.request("POST", self._s("/elements"),
                             {"using": "css selector", "value": selector})
        return [item[ELEMENT_KEY] for item in value or []]

    def element_attribute(self, element, name):
        return self.request("GET", self._s(f"/element/{element}/attribute/{name}"))

    def is_displayed(self, element):
        return self.request("GET", self._s(f"/element/{element}/displayed"))

    def click(self, element):
        self.request("POST", self._s(f"/element/{element}/click"), {})

    def alert_text(self):
        return self.request("GET", self._s("/alert/text"))

    def accept_alert(self):
        self.request("POST", self._s("/alert/accept"), {})

    def screenshot_png(self):
        return base64.b64decode(self.request("GET", self._s("/screenshot")))
