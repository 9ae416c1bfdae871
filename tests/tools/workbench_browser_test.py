#!/usr/bin/python3
"""The layout workbench in a real browser: headless Chromium, driven by Selenium, against a
tolq-sim that the test starts on an ephemeral loopback port.

    workbench_browser_test.py --sim PATH/tolq-sim --examples DIR [--screenshot FILE.png]

With --screenshot it only saves the page with the "v2" example to FILE.png.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

ARGS = None
WAIT_SECONDS = 30

# Where examples/README.md puts each value: (title, byte, bits as "high-low"), one row-run of
# the grid each. Every value of an example's expected results has at least one run here.
GRID = {
    "v2-vibration": [
        *[("v-RMS Magnitude", b, "7-0") for b in range(0, 4)],
        *[("a-RMS Magnitude", b, "7-0") for b in range(4, 8)],
        ("a-Peak X", 8, "7-0"), ("a-Peak Y", 9, "7-0"), ("a-Peak Z", 10, "7-0"), ("a-Peak Scale", 11, "7-0"),
        ("v-RMS Main-Alarm", 12, "0-0"), ("v-RMS Pre-Alarm", 12, "1-1"),
        ("a-RMS Main-Alarm", 13, "0-0"), ("a-RMS Pre-Alarm", 13, "1-1"),
        ("Contact Temperature Alarm", 14, "0-0"), ("Sensor Fault", 15, "7-7"),
        *[("Contact Temperature", b, "7-0") for b in range(16, 20)],
    ],
    "v1-status": [
        ("Rotational Speed", 4, "7-0"), ("Rotational Speed", 5, "7-0"),
        ("Humidity", 8, "7-0"), ("Contact Temperature", 9, "7-0"), ("Crest Factor", 10, "7-0"), ("Scale", 11, "7-0"),
        ("a-RMS Magnitude Main-Alarm", 16, "0-0"), ("a-RMS Magnitude Pre-Alarm", 16, "1-1"),
        ("v-RMS Magnitude Main-Alarm", 17, "0-0"), ("v-RMS Magnitude Pre-Alarm", 17, "1-1"),
    ],
}
# The slot keys beside the rows, by first row: a slot item's key and type, or the status items
# that share a row.
SLOT_KEYS = {
    "v2-vibration": {0: ["Slot 8", "float"], 4: ["Slot 7", "float"], 8: ["Slot 6", "scaler"], 12: ["Slot 5", "flag"],
                     16: ["Slot 4", "float"]},
    "v1-status": {4: ["Slot2", "rpm"], 8: ["Slot3", "scaler"],
                  16: ["Status Bits Main-Alarm a-RMS Magnitude Status", "Status Bits Pre-Alarm a-RMS Magnitude Status"],
                  17: ["Status Bits Main-Alarm v-RMS Magnitude Status", "Status Bits Pre-Alarm v-RMS Magnitude Status"]},
}


def lua_text(value):
    """A JSON value of an expected result as the page shows it (Lua's way of printing)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return repr(value)


class Simulator:
    """tolq-sim on 127.0.0.1, port chosen by the system and read from its start-up line."""

    def __init__(self, binary):
        env = dict(os.environ, NO_COLOR="1")
        self.process = subprocess.Popen([binary, "--host", "127.0.0.1", "--port", "0"], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, env=env)
        self.port = None
        for line in self.process.stdout:
            match = re.search(r"serving on \S+ \(port (\d+)\)", line)
            if match:
                self.port = int(match.group(1))
                break
        if self.port is None:
            self.process.wait(5)
            raise RuntimeError(f"tolq-sim did not start (exit status {self.process.returncode})")
        # Keep reading its log, so that it never blocks on a full pipe.
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def start_browser(profile_dir, width=1500, height=1400):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile_dir}", f"--window-size={width},{height}"]:
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class Workbench:
    """The page, with waits on what it draws."""

    def __init__(self, driver, base_url):
        self.driver = driver
        self.base_url = base_url

    def open(self):
        self.driver.get(self.base_url + "/")
        self.wait_for(lambda d: len(Select(d.find_element(By.ID, "example")).options) > 1, "the example list")

    def wait_for(self, condition, what):
        try:
            return WebDriverWait(self.driver, WAIT_SECONDS).until(condition)
        except TimeoutException:
            raise AssertionError(f"waited {WAIT_SECONDS} s for {what}; layout status: "
                                 f"{self.text('layout-status')!r}, decode status: {self.text('decode-status')!r}")

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def updates(self):
        return int(self.driver.find_element(By.ID, "workbench").get_attribute("data-updates"))

    def load_example(self, name):
        before = self.updates()
        Select(self.driver.find_element(By.ID, "example")).select_by_value(name)
        self.wait_for(lambda d: self.updates() > before, f"the page to draw example {name}")
        self.wait_for(lambda d: d.find_elements(By.CSS_SELECTOR, "#values tbody tr")
                      and "Installed" in self.text("decode-status"), f"the decoded values of {name}")

    def set_layout(self, text):
        before = self.updates()
        self.driver.execute_script(
            "const t = document.getElementById('layout'); t.value = arguments[0];"
            "t.dispatchEvent(new Event('input', {bubbles: true}));", text)
        self.wait_for(lambda d: self.updates() > before, "the page to draw the edited layout")

    def labels(self):
        """(title, byte, bits, entry path, (left, right) on the screen) of each label on the grid."""
        return [(t, b, bits, path, tuple(x)) for t, b, bits, path, x in self.driver.execute_script(
            "return [...document.querySelectorAll('#grid .label')].map(e => {"
            "  const r = e.getBoundingClientRect();"
            "  return [e.textContent, Number(e.dataset.byte), e.dataset.bits, e.dataset.path, [r.left, r.right]]; })")]

    def cell_span(self, byte, bit):
        """(left, right) of a bit's cell on the screen."""
        return tuple(self.driver.execute_script(
            "const r = document.querySelector(`#grid .cell[data-byte='${arguments[0]}'][data-bit='${arguments[1]}']`)"
            ".getBoundingClientRect(); return [r.left, r.right];", byte, bit))

    def slot_keys(self):
        return {int(k): v for k, v in self.driver.execute_script(
            "return [...document.querySelectorAll('#grid .slot-key')].map("
            "e => [e.dataset.firstByte, [...e.children].map(c => c.textContent)])")}

    def cell(self, byte, bit):
        return self.driver.find_element(By.CSS_SELECTOR, f'#grid .cell[data-byte="{byte}"][data-bit="{bit}"]')

    def values(self):
        rows = {}
        for row in self.driver.find_elements(By.CSS_SELECTOR, "#values tbody tr"):
            cells = {c.get_attribute("class"): c.text for c in row.find_elements(By.TAG_NAME, "td")}
            rows[row.get_attribute("data-name")] = cells
        return rows


def example_names():
    return sorted(p.stem for p in Path(ARGS.examples).glob("*.json") if "." not in p.stem)


class WorkbenchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(ARGS.sim)
        cls.profile = tempfile.mkdtemp(prefix="workbench-chromium-")
        try:
            cls.driver = start_browser(cls.profile)
        except Exception:
            cls.sim.stop()
            raise
        cls.page = Workbench(cls.driver, f"http://127.0.0.1:{cls.sim.port}")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.sim.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        self.page.open()

    def test_every_example_draws_its_grid_script_and_decoded_sample(self):
        names = example_names()
        self.assertEqual(set(names), set(GRID), "each example needs its expected grid here")
        for name in names:
            with self.subTest(example=name):
                self.page.load_example(name)
                labels = self.page.labels()
                for title, byte, bits in GRID[name]:
                    found = [l for l in labels if l[:3] == (title, byte, bits)]
                    self.assertTrue(found, f"no label {title!r} on byte {byte}, bits {bits}; labels: {labels}")
                    high, low = map(int, bits.split("-"))
                    for bit in range(low, high + 1):
                        cell = self.page.cell(byte, bit)
                        self.assertIn("used", cell.get_attribute("class"))
                        self.assertEqual(cell.get_attribute("data-path"), found[0][3])
                    # The label lies over its cells: from the highest bit's left edge to the
                    # lowest bit's right edge.
                    left, right = found[0][4]
                    self.assertAlmostEqual(left, self.page.cell_span(byte, high)[0], delta=2)
                    self.assertAlmostEqual(right, self.page.cell_span(byte, low)[1], delta=2)
                # Most significant bit first.
                self.assertLess(self.page.cell_span(0, 7)[0], self.page.cell_span(0, 0)[0])
                # Nothing else is labelled: every run on the grid is one the README names.
                self.assertEqual(sorted(l[:3] for l in labels), sorted(GRID[name]))
                self.assertEqual(self.page.slot_keys(), SLOT_KEYS[name])

                lines = self.driver.find_elements(By.CSS_SELECTOR, "#script li")
                self.assertEqual(lines[0].text, "initCall = true")
                self.assertEqual(lines[-1].text, "end")

                expected = json.loads((Path(ARGS.examples) / f"{name}.expected.json").read_text())
                shown = self.page.values()
                self.assertEqual(set(shown), set(expected["results"]))
                for value_name, value in expected["results"].items():
                    self.assertEqual(shown[value_name]["value"], lua_text(value), value_name)
                    self.assertEqual(shown[value_name]["unit"], expected["units"].get(value_name, ""), value_name)

    def test_a_finding_marks_its_cells_and_selects_its_entry_by_keyboard(self):
        self.page.load_example("v2-vibration")
        layout = self.driver.find_element(By.ID, "layout").get_attribute("value")
        right = '"dataType": "UInt8", "titleKey": "a-Peak Y"'
        self.assertIn(right, layout)
        self.page.set_layout(layout.replace(right, '"dataType": "uint8", "titleKey": "a-Peak Y"'))

        buttons = self.driver.find_elements(By.CSS_SELECTOR, "#finding-list button.finding")
        found = [b for b in buttons if b.get_attribute("data-code") == "unknown-data-type"]
        self.assertEqual(len(found), 1, [b.text for b in buttons])
        finding = found[0]
        self.assertEqual(finding.get_attribute("data-path"), "/3/entries/0/dataType")
        self.assertIn("error", finding.get_attribute("class"))
        for bit in range(8):
            self.assertIn("finding", self.page.cell(9, bit).get_attribute("class"))
            self.assertNotIn("finding", self.page.cell(8, bit).get_attribute("class"))
        label = [l for l in self.driver.find_elements(By.CSS_SELECTOR, "#grid .label") if l.text == "a-Peak Y"]
        self.assertIn("finding", label[0].get_attribute("class"))

        # Keyboard only: the finding is the next stop after the editor, and Enter on it selects
        # the wrong value in the editor and its entry's cells in the grid.
        self.driver.find_element(By.ID, "layout").send_keys(Keys.TAB)
        self.assertEqual(self.driver.switch_to.active_element, finding)
        finding.send_keys(Keys.ENTER)
        selected = self.driver.execute_script(
            "const t = document.getElementById('layout');"
            "return [document.activeElement.id, t.value.slice(t.selectionStart, t.selectionEnd)];")
        self.assertEqual(selected, ["layout", '"uint8"'])
        for bit in range(8):
            self.assertIn("selected", self.page.cell(9, bit).get_attribute("class"))
            self.assertNotIn("selected", self.page.cell(10, bit).get_attribute("class"))
        # Space does the same.
        self.driver.execute_script("document.getElementById('layout').setSelectionRange(0, 0)")
        self.driver.switch_to.active_element.send_keys(Keys.TAB)
        self.driver.switch_to.active_element.send_keys(Keys.SPACE)
        self.assertEqual(self.driver.execute_script(
            "const t = document.getElementById('layout'); return t.value.slice(t.selectionStart, t.selectionEnd);"),
            '"uint8"')

        # Moving the editor's caret into another entry shows that entry in the grid.
        layout = self.driver.find_element(By.ID, "layout")
        at = layout.get_attribute("value").index('"a-Peak Z"')
        self.driver.execute_script("arguments[0].setSelectionRange(arguments[1], arguments[1])", layout, at)
        layout.send_keys(Keys.ARROW_RIGHT)
        for bit in range(8):
            self.assertIn("selected", self.page.cell(10, bit).get_attribute("class"))
            self.assertNotIn("selected", self.page.cell(9, bit).get_attribute("class"))

    def test_tab_walks_the_controls_in_reading_order(self):
        self.driver.execute_script("document.activeElement.blur()")
        order = []
        for _ in range(8):
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
            order.append(self.driver.switch_to.active_element.get_attribute("id"))
        self.assertEqual(order, ["example", "file", "version", "alias", "layout", "bytes", "decode-button", "script"])

    def test_time_from_a_keystroke_to_the_grid_and_script(self):
        self.page.load_example("v2-vibration")
        layout = self.driver.find_element(By.ID, "layout")
        drawn, shown = [], []
        for round_ in range(10):
            at = layout.get_attribute("value").index('"Sensor Fault') + len('"Sensor Fault')
            self.driver.execute_script("arguments[0].focus(); arguments[0].setSelectionRange(arguments[1], arguments[1])",
                                       layout, at)
            before = len(self.driver.execute_script("return window.workbench.timings"))
            layout.send_keys("X")
            title = "Sensor Fault" + "X" * (round_ + 1)
            self.page.wait_for(lambda d: any(l[0] == title for l in self.page.labels()), f"the label {title}")
            self.page.wait_for(lambda d: len(d.execute_script("return window.workbench.timings")) > before,
                               "the timing")
            timing = self.driver.execute_script("return window.workbench.timings.at(-1)")
            drawn.append(timing["drawn"])
            shown.append(timing["shown"])
        self.assertIn(f'["{title}"]', self.driver.find_element(By.ID, "script").text)
        print(f"\nkeystroke to grid and script (150 ms debounce included), v2-vibration, 10 keystrokes: "
              f"drawn median {statistics.median(drawn):.0f} ms, max {max(drawn):.0f} ms; "
              f"next frame median {statistics.median(shown):.0f} ms, max {max(shown):.0f} ms", file=sys.stderr)


def save_screenshot(path):
    sim = Simulator(ARGS.sim)
    profile = tempfile.mkdtemp(prefix="workbench-chromium-")
    driver = start_browser(profile)
    try:
        page = Workbench(driver, f"http://127.0.0.1:{sim.port}")
        page.open()
        page.load_example("v2-vibration")
        driver.execute_script("document.activeElement.blur()")
        # The window's outer size includes what is not page: grow it until the page fits.
        for _ in range(5):
            missing = driver.execute_script(
                "return document.documentElement.scrollHeight - document.documentElement.clientHeight")
            if missing <= 0:
                break
            driver.set_window_size(1500, driver.get_window_size()["height"] + missing)
        Path(path).parent.mkdir(parents=True, exist_ok=True)
        if not driver.save_screenshot(str(path)):
            raise RuntimeError(f"the screenshot was not saved to {path}")
        print(f"saved {path}")
    finally:
        driver.quit()
        sim.stop()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--examples", required=True)
    parser.add_argument("--screenshot")
    ARGS, rest = parser.parse_known_args()
    if ARGS.screenshot:
        save_screenshot(ARGS.screenshot)
    else:
        unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
