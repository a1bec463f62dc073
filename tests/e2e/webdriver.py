"""A minimal W3C WebDriver client over urllib. Every request has a time-out: a session that
cannot start would otherwise hang for minutes."""

import json
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(RuntimeError):
    pass


class WebDriver:
    def __init__(self, base_url, timeout=30):
        self.base_url = base_url.rstrip("/")
        self.timeout = timeout
        self.session_id = None

    def request(self, method, path, body=None, timeout=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base_url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout or self.timeout) as resp:
                payload = json.loads(resp.read().decode() or "{}")
        except urllib.error.HTTPError as e:
            text = e.read().decode(errors="replace")
            raise WebDriverError(f"{method} {path}: HTTP {e.code}: {text[:500]}") from None
        except (urllib.error.URLError, TimeoutError, ConnectionError) as e:
            raise WebDriverError(f"{method} {path}: {e}") from None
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

    def screenshot_png(self):
        import base64
        return base64.b64decode(self.request("GET", self._s("/screenshot")))
