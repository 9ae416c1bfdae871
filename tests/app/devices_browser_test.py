#!/usr/bin/python3
"""The Devices view in a real browser: headless Chromium, driven by Selenium, against the trelvo
executable (with a database of its own) in front of a tolq-sim, both on loopback ports.

    devices_browser_test.py --trelvo PATH/trelvo --sim PATH/tolq-sim [--shots DIR]

With --shots the tests leave their screenshots in DIR.
"""

import argparse
import json
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

from browser_support import Servers, http, start_browser
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None
WAIT_SECONDS = 30
SCRIPTING = "/internal/tolq/v2/scripting"


def layout(unit, title="v-RMS Magnitude"):
    return json.dumps([{"byteNumber": "0-3", "entries": [
        {"byteNumber": 0, "bitNumber": "0", "dataType": "Float 32", "titleKey": title,
         "functionTypeKey": "vibration velocity", "functionName": "rms", "unit": unit}]}])


class DevicesView(unittest.TestCase):
    """Five devices, one in each state, and one with two records that differ in a unit."""

    @classmethod
    def setUpClass(cls):
        cls.servers = Servers(ARGS.sim, ARGS.trelvo)
        cls.sim, cls.trelvo = cls.servers.sim, cls.servers.trelvo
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
        cls.driver = start_browser(cls.profile, 1400, 1300)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.servers.stop()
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
