#!/usr/bin/python3
"""The Devices view in a real browser: headless Chromium, driven by Selenium, against the trelvo
executable (with a database of its own) in front of a tolq-sim, both on loopback ports.

    devices_browser_test.py --trelvo PATH/trelvo --sim PATH/tolq-sim [--shots DIR]

With --shots the tests leave their screenshots in DIR.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None
WAIT_SECONDS = 30
SCRIPTING = "/internal/tolq/v2/scripting"


def http(port, method, path, body=None, role="ADMIN"):
    """(status, body) of one request on loopback."""
    data = body.encode() if isinstance(body, str) else body
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method, data=data,
                                     headers={"X-ROLE": role} if role else {})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A child process whose log is read all along, so that it never blocks on a full pipe."""

    def __init__(self, args, env):
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        env=dict(os.environ, NO_COLOR="1", **env))
        self.log = []

    def keep_reading(self):
        threading.Thread(target=lambda: self.log.extend(self.process.stdout), daemon=True).start()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Simulator(Server):
    def __init__(self, binary):
        super().__init__([binary, "--host", "127.0.0.1", "--port", "0"], {})
        self.port = None
        for line in self.process.stdout:
            match = re.search(r"serving on \S+ \(port (\d+)\)", line)
            if match:
                self.port = int(match.group(1))
                break
        if self.port is None:
            self.process.wait(5)
            raise RuntimeError(f"tolq-sim did not start (exit status {self.process.returncode})")
        self.keep_reading()


class Trelvo(Server):
    def __init__(self, binary, sim_port, scratch):
        self.port = free_port()
        store, home, db = Path(scratch, "store"), Path(scratch, "home"), Path(scratch, "db")
        for d in (store, home, db):
            d.mkdir()
        super().__init__([binary, "--host", "127.0.0.1", "--port", str(self.port), "--vyn-path", f"{store}/",
                          "--db-path", f"{db}/", "--tolq-url", f"http://127.0.0.1:{sim_port}"], {"HOME": str(home)})
        self.keep_reading()
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            try:
                if http(self.port, "GET", "/healthz", role=None)[0] == 200:
                    break
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"trelvo did not start: {''.join(self.log)}")
            time.sleep(0.05)


def layout(unit, title="v-RMS Magnitude"):
    return json.dumps([{"byteNumber": "0-3", "entries": [
        {"byteNumber": 0, "bitNumber": "0", "dataType": "Float 32", "titleKey": title,
         "functionTypeKey": "vibration velocity", "functionName": "rms", "unit": unit}]}])


class DevicesView(unittest.TestCase):
    """Five devices, one in each state, and one with two records that differ in a unit."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="devices-browser-")
        cls.sim = Simulator(ARGS.sim)
        try:
            cls.trelvo = Trelvo(ARGS.trelvo, cls.sim.port, cls.scratch)
        except Exception:
            cls.sim.stop()
            raise
        port, sim = cls.trelvo.port, cls.sim.port
        for alias, body in [("pump1", layout("mm/s")), ("pump2", layout("mm/s")), ("pump3", layout("mm/s")),
                            ("pump3", layout("in/s")), ("pump4", "[]")]:
            status, text = http(port, "POST", f"/api/trelvo/v1/{alias}/v2", body)
            assert status == 204, (alias, status, text)
        assert http(port, "DELETE", "/api/trelvo/v1/pump4/v2")[0] == 204
        # Behind trelvo's back: one script gone, one replaced by a longer one, one never saved here.
        other = json.loads(http(port, "POST", "/api/trelvo/v1/x/v2/check",
                                layout("mm/s", "a much longer title than before"))[1])["script"]
        assert http(sim, "DELETE", f"{SCRIPTING}/pump1")[0] == 204
        assert http(sim, "POST", f"{SCRIPTING}/pump2/content/pump2App", other)[0] == 204
        assert http(sim, "POST", f"{SCRIPTING}/stranger/content/strangerApp", other)[0] == 204

        cls.profile = tempfile.mkdtemp(prefix="devices-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={cls.profile}", "--window-size=1400,1300"]:
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.trelvo.stop()
        cls.sim.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)
        shutil.rmtree(cls.profile, ignore_errors=True)

    def tearDown(self):
        refused = [entry["message"] for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"
                   and "Content Security Policy" in entry["message"]]
        self.assertEqual(refused, [], "the page's policy refused something")

    # ---- helpers --------------------------------------------------------------------------

    def wait_for(self, condition, what):
        try:
            return WebDriverWait(self.driver, WAIT_SECONDS).until(condition)
        except TimeoutException:
            raise AssertionError(f"waited {WAIT_SECONDS} s for {what}; list status: "
                                 f"{self.driver.find_element(By.ID, 'list-status').text!r}")

    def counter(self, name):
        return int(self.driver.find_element(By.ID, "devices").get_attribute(f"data-{name}"))

    def open(self):
        self.driver.get(f"http://127.0.0.1:{self.trelvo.port}/workbench/devices.html")
        self.wait_for(lambda d: self.counter("lists") >= 1, "the device list")

    def states(self):
        return {row.get_attribute("data-alias"): row.get_attribute("data-state")
                for row in self.driver.find_elements(By.CSS_SELECTOR, "#device-table tbody tr")}

    def row(self, alias):
        return self.driver.find_element(By.CSS_SELECTOR, f'#device-table tbody tr[data-alias="{alias}"]')

    def shot(self, name):
        if ARGS.shots:
            self.driver.save_screenshot(str(Path(ARGS.shots, f"{name}.png")))

    # ---- tests, in order: the restore changes what the others see ----------------------------

    def test_1_shows_each_state(self):
        self.open()
        self.assertEqual(self.states(), {"pump1": "missing", "pump2": "drifted", "pump3": "in-sync",
                                         "pump4": "deleted", "stranger": "unmanaged"})
        self.assertEqual(self.row("pump1").find_element(By.CSS_SELECTOR, ".state").text, "missing")
        # Only a recorded device can be restored.
        self.assertEqual(len(self.row("stranger").find_elements(By.CSS_SELECTOR, "button.restore")), 0)
        self.assertEqual(len(self.row("pump1").find_elements(By.CSS_SELECTOR, "button.restore")), 1)
        self.shot("devices-states")

    def test_2_restore_brings_a_missing_device_back(self):
        self.open()
        before = self.counter("lists")
        self.row("pump1").find_element(By.CSS_SELECTOR, "button.restore").click()
        self.wait_for(lambda d: self.counter("lists") > before and self.states().get("pump1") == "in-sync",
                      "pump1 to be in sync again")
        self.assertIn("Restored pump1", self.driver.find_element(By.ID, "list-status").text)
        status, body = http(self.sim.port, "GET", f"{SCRIPTING}/pump1")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["appName"], "pump1App")

    def test_3_history_diff_shows_the_changed_entry(self):
        self.open()
        self.row("pump3").find_element(By.CSS_SELECTOR, "button.history").click()
        self.wait_for(lambda d: self.counter("diffs") >= 1, "the diff of pump3's two records")
        rows = self.driver.find_elements(By.CSS_SELECTOR, "#history-table tbody tr")
        self.assertEqual([r.get_attribute("data-index") for r in rows], ["2", "1"])
        changed = self.driver.find_elements(By.CSS_SELECTOR, "#entry-diff tbody tr.changed")
        self.assertEqual([r.get_attribute("data-key") for r in changed], ["byte 0-3, bit 0"])
        cells = [c.text for c in changed[0].find_elements(By.TAG_NAME, "td")]
        self.assertIn("mm/s", cells[0])  # A: the older record
        self.assertIn("in/s", cells[1])
        values = self.driver.find_elements(By.CSS_SELECTOR, "#value-diff tbody tr.changed")
        self.assertEqual(len(values), 1)
        value_cells = [c.text for c in values[0].find_elements(By.TAG_NAME, "td")]
        self.assertIn("in mm/s", value_cells[0])
        self.assertIn("in in/s", value_cells[1])
        self.shot("devices-history")

    def test_4_opening_a_record_puts_its_layout_on_the_workbench(self):
        self.open()
        self.row("pump3").find_element(By.CSS_SELECTOR, "button.history").click()
        self.wait_for(lambda d: d.find_elements(By.CSS_SELECTOR, '#history-table tr[data-index="1"] button.open'),
                      "pump3's history")
        self.driver.find_element(By.CSS_SELECTOR, '#history-table tr[data-index="1"] button.open').click()
        self.wait_for(lambda d: d.find_elements(By.ID, "layout")
                      and "mm/s" in d.find_element(By.ID, "layout").get_attribute("value"), "the workbench")
        self.assertEqual(json.loads(self.driver.find_element(By.ID, "layout").get_attribute("value")),
                         json.loads(layout("mm/s")))
        self.assertEqual(self.driver.find_element(By.ID, "alias").get_attribute("value"), "pump3")
        self.assertEqual(self.driver.find_element(By.ID, "version").get_attribute("value"), "v2")
        self.driver.find_element(By.ID, "devices-link")  # and the way back


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--trelvo", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--shots")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
