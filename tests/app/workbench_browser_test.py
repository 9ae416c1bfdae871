#!/usr/bin/python3
"""The layout workbench in a real browser: headless Chromium, driven by Selenium, against the
trelvo executable pointed at a tolq-sim (--tolq-url), both started on loopback ports.

    workbench_browser_test.py --trelvo PATH/trelvo --sim PATH/tolq-sim --examples DIR [--screenshot FILE.png]
                              [--shots DIR]

With --screenshot it only saves the page with the "v2" example to FILE.png. With --shots the
test of the page's widths leaves its screenshots (1024, 1366 and 1920 px) in DIR.
"""

import argparse
import json
import re
import shutil
import statistics
import sys
import tempfile
import unittest
from pathlib import Path

from browser_support import Servers, http, start_browser
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException, TimeoutException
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
    "v2-vibration": {0: ["Slot 8", "float"], 4: ["Slot 7", "float"], 8: ["Slot 6", "scaled bytes"],
                     12: ["Slot 5", "flags"], 16: ["Slot 4", "float"]},
    "v1-status": {4: ["Slot2", "16-bit word"], 8: ["Slot3", "scaled bytes"],
                  16: ["Status Bits Main-Alarm a-RMS Magnitude Status", "Status Bits Pre-Alarm a-RMS Magnitude Status"],
                  17: ["Status Bits Main-Alarm v-RMS Magnitude Status", "Status Bits Pre-Alarm v-RMS Magnitude Status"]},
}


def same_value(shown, expected):
    """A value of the preview's answer against one of examples/*.expected.json: booleans only
    equal booleans, numbers equal numbers (45 and 45.0 alike; JSON keeps no difference)."""
    if isinstance(expected, bool) or isinstance(shown, bool):
        return type(shown) is type(expected) and shown == expected
    return isinstance(shown, (int, float)) and shown == expected


def shown_text(value):
    """How the page prints a value of the preview's answer."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


class Workbench:
    """The page, with waits on what it draws."""

    def __init__(self, driver, base_url):
        self.driver = driver
        self.base_url = base_url

    def open(self):
        self.driver.get(self.base_url + "/workbench/")
        self.wait_for(lambda d: len(Select(d.find_element(By.ID, "example")).options) > 1, "the example list")

    def wait_for(self, condition, what):
        try:
            return WebDriverWait(self.driver, WAIT_SECONDS).until(condition)
        except TimeoutException:
            raise AssertionError(f"waited {WAIT_SECONDS} s for {what}; layout status: "
                                 f"{self.text('layout-status')!r}, decode status: {self.text('decode-status')!r}")

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def counter(self, name):
        return int(self.driver.find_element(By.ID, "workbench").get_attribute(f"data-{name}"))

    def updates(self):
        return self.counter("updates")

    def load_example(self, name, preview=True):
        """Chooses an example and waits for its bit map and, with `preview`, its previewed values."""
        before = self.updates()
        previews = self.counter("previews")
        Select(self.driver.find_element(By.ID, "example")).select_by_value(name)
        self.wait_for(lambda d: self.updates() > before, f"the page to draw example {name}")
        self.wait_for(lambda d: self.counter("previews") > previews, f"the preview of {name}")
        if preview:
            self.wait_for(lambda d: d.find_elements(By.CSS_SELECTOR, "#values tbody tr")
                          and "nothing installed" in self.text("decode-status"), f"the previewed values of {name}")

    def device(self, button):
        """Presses Save, Read or Delete and waits for the page to show the outcome."""
        before = self.counter("device")
        self.driver.find_element(By.ID, f"{button}-button").click()
        self.wait_for(lambda d: self.counter("device") > before, f"the outcome of {button}")
        return self.text("device-status")

    def installed(self):
        """(app, size, matches) as the page shows them, or None when it shows nothing."""
        dl = self.driver.find_element(By.ID, "installed")
        if not dl.is_displayed():
            return None
        return dl.get_attribute("data-app"), int(dl.get_attribute("data-size")), dl.get_attribute("data-matches")

    def set_field(self, element_id, text):
        self.driver.execute_script(
            "const t = document.getElementById(arguments[0]); t.value = arguments[1];"
            "t.dispatchEvent(new Event('input', {bubbles: true}));", element_id, text)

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
        cls.servers = Servers(ARGS.sim, ARGS.trelvo)
        cls.sim_port = cls.servers.sim.port
        cls.profile = tempfile.mkdtemp(prefix="workbench-chromium-")
        try:
            cls.driver = start_browser(cls.profile)
        except Exception:
            cls.servers.stop()
            raise
        cls.page = Workbench(cls.driver, f"http://127.0.0.1:{cls.servers.trelvo.port}")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.servers.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        self.page.open()

    def tearDown(self):
        # Nothing the page did broke its Content-Security-Policy.
        refused = [e["message"] for e in self.driver.get_log("browser") if "Content Security Policy" in e["message"]]
        self.assertEqual(refused, [])

    def installed_in_sim(self, alias):
        """The tolq-sim's script information for the alias, or None."""
        status, body = http(self.sim_port, "GET", f"/internal/tolq/v2/scripting/{alias}")
        if status == 404:
            return None
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_every_example_draws_its_bit_map_without_findings_and_its_script(self):
        names = example_names()
        self.assertEqual(set(names), set(GRID), "each example needs its expected grid here")
        for name in names:
            with self.subTest(example=name):
                self.page.load_example(name, preview=False)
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

                # The example is a layout without findings.
                self.assertEqual(self.driver.execute_script("return window.workbench.report.findings"), [])
                self.assertEqual(self.text_of("#finding-list"), "No findings.")
                self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#grid .cell.finding"), [])

                lines = self.driver.find_elements(By.CSS_SELECTOR, "#script li")
                self.assertEqual(lines[0].text, "initCall = true")
                self.assertEqual(lines[-1].text, "end")

    def test_every_example_previews_its_sample_as_worked_out_by_hand(self):
        for name in example_names():
            with self.subTest(example=name):
                self.page.load_example(name)
                # trelvo's preview of the sample gives the values and units worked out by hand.
                expected = json.loads((Path(ARGS.examples) / f"{name}.expected.json").read_text())
                answer = self.driver.execute_script("return window.workbench.preview")
                self.assertEqual(set(answer["values"]), set(expected["results"]))
                for value_name, value in expected["results"].items():
                    self.assertTrue(same_value(answer["values"][value_name], value),
                                    f"{value_name}: {answer['values'][value_name]!r}, expected {value!r}")
                self.assertEqual(answer["units"], expected["units"])
                shown = self.page.values()
                self.assertEqual(set(shown), set(expected["results"]))
                for value_name, value in expected["results"].items():
                    self.assertEqual(shown[value_name]["value"], shown_text(value), value_name)
                    self.assertEqual(shown[value_name]["unit"], expected["units"].get(value_name, ""), value_name)
                # Where each value comes from: its bytes, and a scaled byte's scale beside it.
                if name == "v2-vibration":
                    self.assertEqual(shown["v-RMS Magnitude"]["bytes"], "bytes 0\u2060–\u20603")
                    self.assertEqual((shown["a-Peak Y"]["bytes"], shown["a-Peak Y"]["raw"]), ("bytes 9, 11", "2A FF"))
                    self.assertEqual((shown["Sensor Fault"]["bytes"], shown["Sensor Fault"]["raw"]),
                                     ("byte 15, bit 7", "80 → 1"))
                # A preview installs nothing.
                self.assertIsNone(self.installed_in_sim(name))

    def text_of(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector).text

    def test_a_finding_marks_its_cells_and_selects_its_entry_by_keyboard(self):
        self.page.load_example("v2-vibration", preview=False)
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
        for _ in range(12):
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
            order.append(self.driver.switch_to.active_element.get_attribute("id"))
        self.assertEqual(order, ["example", "file", "version", "alias", "role", "layout", "bytes", "preview-button",
                                 "save-button", "read-button", "delete-button", "script"])

    def test_time_from_a_keystroke_to_the_grid_and_script(self):
        self.page.load_example("v2-vibration", preview=False)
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


    def test_save_installs_the_script_reads_it_back_and_delete_removes_it(self):
        alias = "browser-pump"
        self.page.load_example("v2-vibration", preview=False)
        before = self.page.updates()
        self.page.set_field("alias", alias)
        self.page.wait_for(lambda d: self.page.updates() > before, "the check under the alias")
        self.assertIsNone(self.installed_in_sim(alias))

        # Keyboard only: Enter on the focused Save button.
        self.driver.find_element(By.ID, "save-button").send_keys(Keys.ENTER)
        self.page.wait_for(lambda d: self.page.installed() is not None, "the saved script's information")
        in_sim = self.installed_in_sim(alias)
        self.assertIsNotNone(in_sim, "the save installed nothing in tolq-sim")
        script = self.driver.execute_script("return window.workbench.report.script")
        self.assertEqual(in_sim["scriptSize"], len(script.encode("utf-8")))
        self.assertEqual(self.page.installed(), (in_sim["appName"], in_sim["scriptSize"], "yes"))
        self.assertIn("Saved", self.page.text("device-status"))

        # Another layout's script is not the installed one; Read asks the service again.
        layout = self.driver.find_element(By.ID, "layout").get_attribute("value")
        self.page.set_layout(layout.replace('"a-Peak Y"', '"a-Peak Y2"'))
        self.assertEqual(self.page.installed()[2], "no")
        self.assertIn("Read", self.page.device("read"))
        self.assertEqual(self.page.installed(), (in_sim["appName"], in_sim["scriptSize"], "no"))

        self.assertIn("Deleted", self.page.device("delete"))
        self.assertIsNone(self.installed_in_sim(alias))
        self.assertIsNone(self.page.installed())
        # Reading now shows what trelvo answers for a device without a script.
        said = self.page.device("read")
        self.assertTrue(said.startswith("Read failed: 500: "), said)
        self.assertIsNone(self.page.installed())

    def test_a_refused_role_shows_the_403_and_changes_nothing(self):
        alias = "browser-refused"
        self.page.set_field("alias", alias)
        Select(self.driver.find_element(By.ID, "role")).select_by_value("VIEWER")
        self.assertEqual(self.page.device("save"), "Save failed: 403: Forbidden")
        self.assertIsNone(self.installed_in_sim(alias))
        self.assertIsNone(self.page.installed())
        # The check is refused alike, and says so where the layout's state is shown.
        self.page.set_field("layout", self.driver.find_element(By.ID, "layout").get_attribute("value") + " ")
        self.page.wait_for(lambda d: self.page.text("layout-status") == "403: Forbidden", "the refused check")
        # EXPERT may save.
        Select(self.driver.find_element(By.ID, "role")).select_by_value("EXPERT")
        self.assertIn("Saved", self.page.device("save"))
        self.assertIsNotNone(self.installed_in_sim(alias))
        self.assertIn("Deleted", self.page.device("delete"))
        self.assertIsNone(self.installed_in_sim(alias))

    # ---- Building a layout without writing JSON ----------------------------------------------

    def click_cell(self, byte, bit):
        """A click where the cell is, on whatever lies on top of it (a value's label)."""
        cell = self.page.cell(byte, bit)
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", cell)
        ActionChains(self.driver).move_to_element(cell).click().perform()
        self.page.wait_for(lambda d: d.find_element(By.ID, "entry-form").is_displayed(), "the entry form")

    def fill_entry(self, data_type, title, unit="", bit=None):
        """Fills the open form by keyboard and presses Enter in it; waits for the page to check
        the new layout."""
        before = self.page.updates()
        Select(self.driver.find_element(By.ID, "entry-type")).select_by_value(data_type)
        if bit is not None:
            field = self.driver.find_element(By.ID, "entry-bit")
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys(bit)
        self.driver.find_element(By.ID, "entry-title").send_keys(title)
        unit_field = self.driver.find_element(By.ID, "entry-unit")
        unit_field.send_keys(unit)
        # Enter at once: Add waits for the service's placement of what was typed.
        unit_field.send_keys(Keys.ENTER)
        self.page.wait_for(lambda d: self.page.updates() > before, f"the page to check the layout with {title}")

    def alert_text(self):
        try:
            return self.driver.switch_to.alert.text
        except Exception:  # noqa: BLE001 - no alert open
            return None

    def finding_codes(self):
        buttons = self.driver.find_elements(By.CSS_SELECTOR, "#finding-list button")
        return [b.get_attribute("data-code") for b in buttons]

    def keys_on_map(self, *keys):
        """Keys pressed on the bit map's cell that has focus."""
        for key in keys:
            self.driver.switch_to.active_element.send_keys(key)

    def layout_json(self):
        return json.loads(self.driver.find_element(By.ID, "layout").get_attribute("value"))

    def new_empty_page(self):
        Select(self.driver.find_element(By.ID, "template")).select_by_value("empty")
        before = self.page.updates()
        self.driver.find_element(By.ID, "new-button").click()
        if self.alert_text() is not None:
            self.driver.switch_to.alert.accept()
        self.page.wait_for(lambda d: self.page.updates() > before, "the empty layout")
        self.assertEqual(self.layout_json(), [])

    def test_builds_the_v2_sensor_by_clicks_and_keys_saves_it_strictly_reopens_it_from_the_store_and_decodes_it(self):
        alias = "browser-v2"
        self.new_empty_page()
        alias_field = self.driver.find_element(By.ID, "alias")
        before = self.page.updates()
        alias_field.send_keys(Keys.CONTROL, "a")
        alias_field.send_keys(alias)
        self.page.wait_for(lambda d: self.page.updates() > before
                           and d.execute_script("return window.workbench.updateSeq") == self.page.updates(),
                           "the check under the alias")

        # A Float 32 by a click on byte 0.
        self.click_cell(0, 7)
        self.fill_entry("Float 32", "v-RMS Magnitude", "mm/s")
        # Three scaled bytes and their scale, by the arrow keys and Enter on the map.
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("data-byte"), "0")
        for byte, data_type, title, unit in [(4, "UInt8", "a-Peak X", "g"), (5, "UInt8", "a-Peak Y", "g"),
                                             (6, "UInt8", "a-Peak Z", "g"), (7, "Int8", "a-Peak Scale", "")]:
            at = int(self.driver.switch_to.active_element.get_attribute("data-byte"))
            self.keys_on_map(*[Keys.ARROW_DOWN] * (byte - at), Keys.ENTER)
            self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "entry-type")
            self.fill_entry(data_type, title, unit)
        # Two status booleans on bits 0 and 1 of byte 8.
        self.keys_on_map(Keys.ARROW_DOWN, Keys.END, Keys.ENTER)
        self.fill_entry("boolean", "Main-Alarm")
        self.keys_on_map(Keys.ARROW_LEFT, Keys.ENTER)
        self.fill_entry("boolean", "Pre-Alarm")

        # Placed as the guide's recipes lay them out, relative byteNumbers inside the range.
        entry = lambda byte, bit, data_type, title, unit="": {  # noqa: E731
            "byteNumber": byte, "bitNumber": bit, "dataType": data_type, "titleKey": title, "unit": unit}
        expected = [
            {"byteNumber": "0-3", "entries": [entry(0, "0", "Float 32", "v-RMS Magnitude", "mm/s")]},
            {"byteNumber": "4-7", "entries": [entry(0, "0", "UInt8", "a-Peak X", "g"), entry(1, "0", "UInt8", "a-Peak Y", "g"),
                                              entry(2, "0", "UInt8", "a-Peak Z", "g"), entry(3, "0", "Int8", "a-Peak Scale")]},
            {"byteNumber": "8-11", "entries": [entry(0, "0", "boolean", "Main-Alarm"),
                                               entry(0, "1", "boolean", "Pre-Alarm")]},
        ]
        self.assertEqual(self.layout_json(), expected)
        self.assertEqual(self.text_of("#finding-list"), "No findings.")
        labels = {l[0]: l[1:3] for l in self.page.labels()}
        self.assertEqual(labels["Main-Alarm"], (8, "0-0"))
        self.assertEqual(labels["Pre-Alarm"], (8, "1-1"))
        self.assertEqual(labels["a-Peak Y"], (5, "7-0"))

        # Saved strictly, and kept in the store.
        self.assertIsNone(self.installed_in_sim(alias))
        said = self.page.device("save")
        self.assertIn("Saved", said)
        self.assertIn(f"kept as {alias}.layout.json", said)
        self.assertIsNotNone(self.installed_in_sim(alias))
        status, kept = http(self.servers.trelvo.port, "GET", f"/api/trelvo/v1/files/{alias}.layout.json")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(kept), {"version": "v2", "layout": expected})

        # Reopened from the store on a fresh page.
        self.page.open()
        self.new_empty_page()
        before = int(self.driver.find_element(By.ID, "workbench").get_attribute("data-layouts") or 0)
        self.driver.find_element(By.ID, "layouts-button").click()
        listed = lambda d: int(d.find_element(By.ID, "workbench").get_attribute("data-layouts") or 0)  # noqa: E731
        self.page.wait_for(lambda d: listed(d) > before, "the list of kept layouts")
        before = self.page.updates()
        self.driver.find_element(By.CSS_SELECTOR, f'#layout-list button[data-name="{alias}.layout.json"]').click()
        self.page.wait_for(lambda d: self.page.updates() > before, "the kept layout")
        self.assertEqual(self.layout_json(), expected)
        self.assertEqual(self.driver.find_element(By.ID, "alias").get_attribute("value"), alias)

        # Decoded: bytes typed into the preview.
        previews = self.page.counter("previews")
        self.driver.find_element(By.ID, "bytes").send_keys(
            "40 20 00 00 19 2A 0D FF 02 00 00 00" + " 00" * 20)
        self.page.wait_for(lambda d: self.page.counter("previews") > previews
                           and "nothing installed" in self.page.text("decode-status"), "the preview")
        values = self.driver.execute_script("return window.workbench.preview.values")
        self.assertEqual(values, {"v-RMS Magnitude": 2.5, "a-Peak X": 2.5, "a-Peak Y": 4.2, "a-Peak Z": 1.3,
                                  "Main-Alarm": False, "Pre-Alarm": True})
        self.assertIn("Deleted", self.page.device("delete"))

    def test_a_placed_value_opens_in_the_form_to_change_or_remove_it(self):
        self.page.load_example("v2-vibration", preview=False)
        # The text, wrapped, scrolls to the selected entry: the last one here.
        self.assertEqual(self.driver.execute_script(
            "return getComputedStyle(document.getElementById('layout')).whiteSpace"), "pre-wrap")
        labels = self.driver.find_elements(By.CSS_SELECTOR, "#grid .label")
        last = [l for l in labels if l.text == "Contact Temperature"]
        last[0].click()
        self.page.wait_for(lambda d: d.find_element(By.ID, "entry-form").is_displayed(), "the entry form")
        shown = self.driver.execute_script(
            "const t = document.getElementById('layout');"
            "return [t.scrollTop, t.scrollHeight - t.clientHeight, t.value.slice(t.selectionStart, t.selectionEnd)];")
        self.assertGreater(shown[0], 0)
        self.assertGreaterEqual(shown[0], shown[1] - 1)  # the last entry: scrolled to the end
        self.assertIn('"Contact Temperature"', shown[2])
        self.driver.find_element(By.ID, "entry-cancel").click()

        label = [l for l in self.driver.find_elements(By.CSS_SELECTOR, "#grid .label") if l.text == "a-Peak Y"][0]
        label.click()
        self.page.wait_for(lambda d: d.find_element(By.ID, "entry-form").is_displayed(), "the entry form")
        self.assertEqual(self.driver.find_element(By.ID, "entry-title").get_attribute("value"), "a-Peak Y")
        self.assertEqual(self.driver.find_element(By.ID, "entry-byte").get_attribute("value"), "9")
        # The text shows the entry, selected.
        selected = self.driver.execute_script(
            "const t = document.getElementById('layout'); return t.value.slice(t.selectionStart, t.selectionEnd);")
        self.assertIn('"a-Peak Y"', selected)
        title = self.driver.find_element(By.ID, "entry-title")
        title.send_keys(Keys.CONTROL, "a")
        title.send_keys("a-Peak Y axis")
        before = self.page.updates()
        title.send_keys(Keys.ENTER)
        self.page.wait_for(lambda d: self.page.updates() > before, "the changed layout")
        layout = self.layout_json()
        self.assertEqual(layout[3], {"byteNumber": "9", "entries": [
            {"byteNumber": 9, "bitNumber": "0", "dataType": "UInt8", "titleKey": "a-Peak Y axis",
             "functionTypeKey": "vibration acceleration", "functionName": "peak", "unit": "g"}]})
        self.assertEqual(self.text_of("#finding-list"), "No findings.")

        # Enter on the value's cell opens it again; Remove takes it out. Byte 9 of the group of
        # single bytes stays, selecting nothing, so that the group is still read as before.
        self.page.cell(9, 3).send_keys(Keys.ENTER)
        self.page.wait_for(lambda d: d.find_element(By.ID, "entry-remove").is_displayed(), "the remove button")
        before = self.page.updates()
        self.driver.find_element(By.ID, "entry-remove").click()
        self.page.wait_for(lambda d: self.page.updates() > before, "the layout without the value")
        self.assertNotIn("a-Peak Y", self.driver.find_element(By.ID, "layout").get_attribute("value"))
        self.assertEqual(len(self.layout_json()), len(layout))
        self.assertEqual(self.layout_json()[3]["entries"], [{"byteNumber": 9, "bitNumber": "", "dataType": "",
                                                             "titleKey": "", "unit": ""}])
        self.assertEqual(self.finding_codes(), ["no-data-type"])

    def test_a_strict_save_refuses_a_layout_with_errors_and_save_anyway_installs_it(self):
        alias = "browser-strict"
        self.page.set_field("alias", alias)
        self.page.set_layout('[{"byteNumber": "0-3", "entries": [{"byteNumber": 0, "bitNumber": "0", '
                             '"dataType": "Float 64", "titleKey": "v"}]}]')
        said = self.page.device("save")
        self.assertTrue(said.startswith("Not saved: the check finds 1 error"), said)
        self.assertIsNone(self.installed_in_sim(alias))
        anyway = self.driver.find_element(By.ID, "save-anyway-button")
        self.assertTrue(anyway.is_displayed())
        status, _ = http(self.servers.trelvo.port, "GET", f"/api/trelvo/v1/files/{alias}.layout.json")
        self.assertEqual(status, 404)
        # The finding names the fix where it is plain.
        message = self.text_of("#finding-list .message")
        self.assertIn('"Float 64"', message)

        # Save anyway asks first: dismissed, nothing is installed.
        before = self.page.counter("device")
        anyway.send_keys(Keys.ENTER)
        self.page.wait_for(lambda d: self.alert_text() is not None, "the confirmation")
        self.assertIn("1 error", self.alert_text())
        self.driver.switch_to.alert.dismiss()
        self.page.wait_for(lambda d: self.page.counter("device") > before, "the dismissed save")
        self.assertEqual(self.page.text("device-status"), "Not saved: nothing was installed.")
        self.assertIsNone(self.installed_in_sim(alias))
        # Confirmed, it installs, and says that it installed a layout with errors.
        before = self.page.counter("device")
        anyway.send_keys(Keys.ENTER)
        self.page.wait_for(lambda d: self.alert_text() is not None, "the confirmation")
        self.driver.switch_to.alert.accept()
        self.page.wait_for(lambda d: self.page.counter("device") > before, "the save anyway")
        said = self.page.text("device-status")
        self.assertTrue(said.startswith("Installed with 1 error: "), said)
        self.assertIn("unknown-data-type at /0/entries/0/dataType", said)
        self.assertIn("error", self.driver.find_element(By.ID, "device-status").get_attribute("class"))
        self.assertIsNotNone(self.installed_in_sim(alias))
        self.assertFalse(anyway.is_displayed())
        self.assertIn("Deleted", self.page.device("delete"))

    def test_dropped_overlapping_and_faulty_values_are_shown_not_hidden(self):
        self.page.load_example("v2-vibration")
        layout = self.driver.find_element(By.ID, "layout").get_attribute("value")
        # The scale's entry loses its type: the UInt8 values are delivered, scaled by an
        # undeclared byte (an error about a-Peak X).
        scale = '"dataType": "Int8", "titleKey": "a-Peak Scale"'
        self.assertIn(scale, layout)
        layout = layout.replace(scale, '"dataType": "", "titleKey": "a-Peak Scale"')
        # Two booleans alone in byte 24: dropped.
        layout = layout.rstrip().rstrip("]") + (
            ',\n  {"byteNumber": "24", "entries": [\n'
            '    {"byteNumber": 24, "bitNumber": "0", "dataType": "boolean", "titleKey": "Lone A", "unit": ""},\n'
            '    {"byteNumber": 24, "bitNumber": "1", "dataType": "boolean", "titleKey": "Lone B", "unit": ""}]}\n]')
        previews = self.page.counter("previews")
        self.page.set_layout(layout)
        self.page.wait_for(lambda d: self.page.counter("previews") > previews, "the preview")
        codes = self.finding_codes()
        self.assertIn("incomplete-group", codes)
        self.assertIn("scale-missing", codes)

        unplaced = self.driver.find_elements(By.CSS_SELECTOR, "#unplaced li")
        lone = len(self.layout_json()) - 1
        self.assertEqual([li.get_attribute("data-path") for li in unplaced],
                         [f"/{lone}/entries/0", f"/{lone}/entries/1"])
        self.assertIn("incomplete-group", unplaced[0].text)
        self.assertIn("Lone A", unplaced[0].text)
        # The rows of values that an error is about are marked.
        rows = {r.get_attribute("data-name"): r.get_attribute("class")
                for r in self.driver.find_elements(By.CSS_SELECTOR, "#values tbody tr")}
        self.assertIn("error", rows["a-Peak X"])
        self.assertNotIn("error", rows["v-RMS Magnitude"])
        # Every value on the map is in the legend with its name in full.
        legend = [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#legend .name")]
        self.assertIn("Contact Temperature Alarm", legend)

    def test_two_entries_on_one_bit_are_marked_on_the_map_and_in_the_legend(self):
        self.page.set_layout(
            '[{"byteNumber": "12-15", "entries": ['
            '{"byteNumber": 0, "bitNumber": "0", "dataType": "boolean", "titleKey": "Main-Alarm", "unit": ""},'
            '{"byteNumber": 0, "bitNumber": "0", "dataType": "boolean", "titleKey": "Pre-Alarm", "unit": ""}]}]')
        codes = self.finding_codes()
        self.assertEqual(codes, ["overlapping-entries"])
        self.assertIn("overlap", self.page.cell(12, 0).get_attribute("class"))
        notes = [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#legend .notes")]
        self.assertIn("hidden under another value", notes)
        self.assertIn("shares bits with another value", notes)

    def test_nothing_is_clipped_or_overlaps_from_1024_to_1920_pixels(self):
        shots = Path(ARGS.shots) if ARGS.shots else None
        try:
            for width in (1024, 1366, 1920):
                self.driver.set_window_size(width, 1400)
                for name in example_names():
                    with self.subTest(width=width, example=name):
                        self.page.load_example(name)
                        self.assert_nothing_clipped()
                        if shots:
                            shots.mkdir(parents=True, exist_ok=True)
                            self.driver.execute_script("document.activeElement.blur()")
                            height = self.driver.execute_script("return document.documentElement.scrollHeight")
                            self.driver.set_window_size(width, height + 140)
                            self.driver.save_screenshot(str(shots / f"workbench-{name}-{width}.png"))
                            self.driver.set_window_size(width, 1400)
        finally:
            self.driver.set_window_size(1500, 1400)

    def assert_nothing_clipped(self):
        problems = self.driver.execute_script("""
            const out = [];
            const fits = (e) => e.scrollWidth <= e.clientWidth + 1 && e.scrollHeight <= e.clientHeight + 1;
            const labels = [...document.querySelectorAll('#grid .label')];
            for (const l of labels) {
              if (!fits(l)) out.push(`label clipped: ${l.textContent}`);
              if (l.classList.contains('keyed') && !l.dataset.key) out.push(`label without a key: ${l.textContent}`);
            }
            for (let a = 0; a < labels.length; a++) for (let b = a + 1; b < labels.length; b++) {
              const r = labels[a].getBoundingClientRect(), s = labels[b].getBoundingClientRect();
              if (r.left < s.right - 1 && s.left < r.right - 1 && r.top < s.bottom - 1 && s.top < r.bottom - 1)
                out.push(`labels overlap: ${labels[a].textContent} / ${labels[b].textContent}`);
            }
            for (const k of document.querySelectorAll('#grid .slot-key')) {
              if (!k.classList.contains('keyed') && !fits(k)) out.push(`slot key clipped: ${k.textContent}`);
              if (!k.classList.contains('keyed'))
                for (const c of k.children) if (!fits(c)) out.push(`slot key clipped: ${c.textContent}`);
            }
            const page = document.documentElement;
            if (page.scrollWidth > page.clientWidth + 1) out.push(`the page scrolls sideways: ${page.scrollWidth}`);
            for (const s of document.querySelectorAll('section')) {
              const box = s.getBoundingClientRect();
              for (const c of s.querySelectorAll('td, th, .legend-entry, #finding-list button')) {
                const r = c.getBoundingClientRect();
                if (r.width > 0 && r.right > box.right + 1) out.push(`${c.textContent} leaves its panel`);
              }
            }
            return out;""")
        self.assertEqual(problems, [])
        # Every label that shows a number instead of its name has that name in the legend.
        legend = {e.find_element(By.CSS_SELECTOR, ".swatch").text: e.find_element(By.CSS_SELECTOR, ".name").text
                  for e in self.driver.find_elements(By.CSS_SELECTOR, "#legend .legend-entry")}
        for label in self.driver.find_elements(By.CSS_SELECTOR, "#grid .label.keyed"):
            self.assertEqual(legend[label.get_attribute("data-key")], label.get_attribute("textContent"))

    # ---- Placement asked of the service ------------------------------------------------------

    def open_form_at(self, byte, bit):
        """Clicks a cell and waits for the form's first placement."""
        planned = self.driver.find_element(By.ID, "entry-form").get_attribute("data-planned") or "0"
        self.click_cell(byte, bit)
        self.page.wait_for(lambda d: (d.find_element(By.ID, "entry-form").get_attribute("data-planned") or "0") != planned,
                           "the placement")

    def fill_and_wait(self, data_type, title, bit=None):
        """Sets the form's type, bit and title and waits for the service's placement of them."""
        form = self.driver.find_element(By.ID, "entry-form")
        if Select(self.driver.find_element(By.ID, "entry-type")).first_selected_option.get_attribute("value") != data_type:
            Select(self.driver.find_element(By.ID, "entry-type")).select_by_value(data_type)
        if bit is not None:
            self.page.set_field("entry-bit", str(bit))
        planned = form.get_attribute("data-planned")
        self.page.set_field("entry-title", title)
        self.page.wait_for(lambda d: form.get_attribute("data-planned") != planned, "the placement of the value")
        return self.driver.find_element(By.ID, "entry-where")

    def set_version(self, version):
        before = self.page.updates()
        self.page.set_field("version", version)
        self.page.wait_for(lambda d: self.page.updates() > before, "the version's check")

    def report_bits(self, path):
        values = self.driver.execute_script("return window.workbench.report.values")
        return [v["bits"] for v in values if v["path"] == path][0]

    def drawn_cells(self, path):
        return sorted(self.driver.execute_script(
            "return [...document.querySelectorAll('#grid .cell')].filter(c => c.dataset.path === arguments[0])"
            ".map(c => [Number(c.dataset.byte), Number(c.dataset.bit)])", path))

    def test_a_table_of_clicks_writes_what_the_form_says_and_the_map_draws_it_there(self):
        # Each click, on the page as the ones before left it: (version, byte, bit, type, title,
        # the byte entry the form names, the bits it states). The first flag alone is read as
        # its whole item until the second joins it.
        whole = lambda first, last: [[b, i] for b in range(first, last + 1) for i in range(7, -1, -1)]  # noqa: E731
        clicks = [
            ("v2", 0, 7, "Float 32", "v-RMS", "New byte entry \"0-3\"", whole(0, 3)),
            ("v2", 4, 7, "UInt16", "Speed", "New byte entry \"4-5\"", whole(4, 5)),
            ("v2", 9, 7, "UInt8", "Peak Y", "New byte entry \"8-11\"", whole(9, 9) + whole(11, 11)),
            ("v2", 8, 7, "UInt8", "Peak X", "Byte entry \"8-11\"", whole(8, 8) + whole(11, 11)),
            ("v2", 10, 3, "UInt8", "Peak Z", "Byte entry \"8-11\"", whole(10, 11)),
            ("v2", 11, 0, "Int8", "Scale", "Byte entry \"8-11\"", whole(11, 11)),
            ("v2", 12, 2, "boolean", "Main-Alarm", "New byte entry \"12-15\"", whole(12, 15)),
            ("v2", 12, 5, "boolean", "Pre-Alarm", "Byte entry \"12-15\"", [[12, 5]]),
            ("v1", 16, 1, "boolean", "a-RMS Pre-Alarm", "New byte entry \"16\"", [[16, 1]]),
        ]
        version = None
        for v, byte, bit, data_type, title, names, bits in clicks:
            with self.subTest(click=title):
                if v != version:
                    self.new_empty_page()
                    self.set_version(v)
                    version = v
                self.open_form_at(byte, bit)
                where = self.fill_and_wait(data_type, title, bit if data_type == "boolean" else None)
                self.assertIn(names, where.text)
                stated = json.loads(where.get_attribute("data-bits"))
                self.assertEqual(stated, bits)
                # The cells the form would write are marked on the map before Add.
                planned = sorted(self.driver.execute_script(
                    "return [...document.querySelectorAll('#grid .cell.planned')]"
                    ".map(c => [Number(c.dataset.byte), Number(c.dataset.bit)])"))
                self.assertEqual(planned, sorted(bits))
                path = self.driver.execute_script("return window.workbench.planned.answer.path")
                before = self.page.updates()
                self.driver.find_element(By.ID, "entry-apply").click()
                self.page.wait_for(lambda d: self.page.updates() > before, f"the layout with {title}")
                self.assertEqual(self.report_bits(path), stated)
                # A scaled value's own byte is drawn as its own; the scale's cells as the scale's.
                own = [b for b in stated if b[0] == stated[0][0]] if data_type == "UInt8" else stated
                self.assertEqual(self.drawn_cells(path), sorted(own))
        self.assertEqual(self.finding_codes(), [])

    def test_a_refusal_disables_add_with_its_message(self):
        self.new_empty_page()
        self.page.set_layout('[{"byteNumber": "4-5", "entries": [{"byteNumber": 0, "bitNumber": "16", '
                             '"dataType": "UInt16", "titleKey": "Speed", "unit": "rpm"}]}]')
        refusals = [
            # A 16-bit word on the slot's third byte, beside the word on its first two.
            (6, 7, "UInt16", "Second word", "first byte of a free slot"),
            (2, 7, "Float 32", "v-RMS", "would be read from byte 0, bit 7 on"),
            (8, 7, "Float 32", "", "give the value a title"),
            # A flag on a free bit of the word's slot.
            (6, 3, "boolean", "Flag", "bit that no value reads"),
        ]
        for byte, bit, data_type, title, says in refusals:
            with self.subTest(data_type=data_type, byte=byte):
                self.open_form_at(byte, bit)
                where = self.fill_and_wait(data_type, title, bit if data_type == "boolean" else None)
                self.assertTrue(where.text.startswith("Cannot be added: "), where.text)
                self.assertIn(says, where.text)
                apply = self.driver.find_element(By.ID, "entry-apply")
                self.assertFalse(apply.is_enabled())
                self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#grid .cell.planned"), [])
                self.driver.find_element(By.ID, "entry-cancel").click()
        self.assertEqual(len(self.layout_json()), 1)

    def test_a_click_in_a_slot_with_values_opens_what_the_cell_holds_and_proposes_its_type(self):
        self.page.set_layout(
            '[{"byteNumber": "12-15", "entries": [{"byteNumber": 0, "bitNumber": "0", "dataType": "boolean", '
            '"titleKey": "Main-Alarm", "unit": ""}]},'
            ' {"byteNumber": "4-5", "entries": [{"byteNumber": 0, "bitNumber": "16", "dataType": "UInt16", '
            '"titleKey": "Speed", "unit": "rpm"}]}]')
        type_of = lambda: Select(self.driver.find_element(By.ID, "entry-type")).first_selected_option.get_attribute("value")  # noqa: E731
        # A flag alone is drawn over its whole item, but the bits around it stay open for the next flag.
        self.open_form_at(12, 1)
        self.assertEqual(self.text_of("#entry-heading"), "New value at byte 12, bit 1")
        self.assertEqual(type_of(), "boolean")
        self.driver.find_element(By.ID, "entry-cancel").click()
        # A word's cell opens the word.
        self.click_cell(5, 3)
        self.assertTrue(self.text_of("#entry-heading").startswith("Entry /1/entries/0: Speed"))
        self.driver.find_element(By.ID, "entry-cancel").click()
        # A free cell of a word's slot proposes a word; elsewhere the last type chosen.
        self.open_form_at(6, 7)
        self.assertEqual(type_of(), "UInt16")
        self.driver.find_element(By.ID, "entry-cancel").click()
        self.open_form_at(20, 7)
        self.assertEqual(type_of(), "boolean")

    # ---- What a new user met ------------------------------------------------------------------

    def test_a_save_with_warnings_says_so_and_lists_them(self):
        alias = "browser-warned"
        self.page.set_field("alias", alias)
        self.page.set_layout('[{"byteNumber": "0-3", "entries": [{"byteNumber": 0, "bitNumber": "0", '
                             '"dataType": "Float 32", "titleKey": "", "unit": "mm/s"}]}]')
        said = self.page.device("save")
        self.assertTrue(said.startswith("Saved with 1 warning: "), said)
        self.assertIn("missing-title at /0/entries/0/titleKey", said)
        self.assertIsNotNone(self.installed_in_sim(alias))
        self.assertIn("Deleted", self.page.device("delete"))

    def test_an_unplaced_entry_opens_its_form_on_click(self):
        self.page.set_layout('[{"byteNumber": "24", "entries": [{"byteNumber": 24, "bitNumber": "0", '
                             '"dataType": "boolean", "titleKey": "Lone", "unit": ""}]}]')
        self.driver.find_element(By.CSS_SELECTOR, "#unplaced li button").click()
        self.page.wait_for(lambda d: d.find_element(By.ID, "entry-form").is_displayed(), "the entry form")
        self.assertEqual(self.driver.find_element(By.ID, "entry-title").get_attribute("value"), "Lone")
        self.assertTrue(self.driver.find_element(By.ID, "entry-remove").is_displayed())
        before = self.page.updates()
        self.driver.find_element(By.ID, "entry-remove").click()
        self.page.wait_for(lambda d: self.page.updates() > before, "the layout without it")
        self.assertEqual(self.layout_json(), [])

    def test_an_unknown_data_type_comes_before_what_follows_from_it(self):
        self.page.set_layout('[{"byteNumber": "4-5", "entries": [{"byteNumber": 0, "bitNumber": "16", '
                             '"dataType": "uint16", "titleKey": "Speed", "unit": "rpm"}]}]')
        codes = self.finding_codes()
        self.assertEqual(codes[0], "unknown-data-type")
        self.assertIn("range-not-a-slot", codes)
        self.assertIn('write "UInt16"', self.text_of("#finding-list li .message"))

    def test_a_slot_read_twice_names_both_entries_and_how_to_mend_it(self):
        self.page.set_layout(
            '[{"byteNumber": "0-3", "entries": [{"byteNumber": 0, "bitNumber": "0", "dataType": "Float 32", '
            '"titleKey": "v", "unit": ""}]},'
            ' {"byteNumber": "0-1", "entries": [{"byteNumber": 0, "bitNumber": "16", "dataType": "UInt16", '
            '"titleKey": "w", "unit": ""}]}]')
        finding = [b for b in self.driver.find_elements(By.CSS_SELECTOR, "#finding-list button")
                   if b.get_attribute("data-code") == "duplicate-slot-key"][0]
        self.assertEqual(finding.get_attribute("data-path"), "/1/byteNumber")
        self.assertIn("/0/byteNumber", finding.text)
        self.assertIn("move this one to a free slot", finding.text)
        # On the map both are there: the word over the float's first bytes is marked.
        for bit in range(8):
            self.assertIn("overlap", self.page.cell(0, bit).get_attribute("class"))
            self.assertIn("also read by w", self.page.cell(0, bit).get_attribute("title"))
        for bit in range(8):
            self.assertNotIn("overlap", self.page.cell(2, bit).get_attribute("class"))

    def test_new_and_leaving_ask_before_unsaved_work_is_lost(self):
        leaving = "const e = new Event('beforeunload', {cancelable: true}); window.dispatchEvent(e); return e.defaultPrevented;"
        self.assertFalse(self.driver.execute_script(leaving))
        text = self.driver.find_element(By.ID, "layout").get_attribute("value")
        self.page.set_layout(text.replace("v-RMS Magnitude", "Changed"))
        self.assertTrue(self.driver.execute_script(leaving))
        self.driver.find_element(By.ID, "new-button").click()
        self.page.wait_for(lambda d: self.alert_text() is not None, "the question")
        self.driver.switch_to.alert.dismiss()
        self.assertIn("Changed", self.driver.find_element(By.ID, "layout").get_attribute("value"))
        before = self.page.updates()
        self.driver.find_element(By.ID, "new-button").click()
        self.page.wait_for(lambda d: self.alert_text() is not None, "the question")
        self.driver.switch_to.alert.accept()
        self.page.wait_for(lambda d: self.page.updates() > before, "the new layout")
        self.assertNotIn("Changed", self.driver.find_element(By.ID, "layout").get_attribute("value"))
        self.assertFalse(self.driver.execute_script(leaving))

    def test_stale_status_lines_are_cleared(self):
        Select(self.driver.find_element(By.ID, "role")).select_by_value("VIEWER")
        self.assertEqual(self.page.device("read"), "Read failed: 403: Forbidden")
        before = self.page.updates()
        Select(self.driver.find_element(By.ID, "role")).select_by_value("ADMIN")
        self.page.wait_for(lambda d: self.page.updates() > before, "the check under the role")
        self.assertEqual(self.page.text("device-status"), "")
        self.assertNotIn("403", self.page.text("layout-status"))
        # The cell information belongs to the map it was read from.
        ActionChains(self.driver).move_to_element(self.page.cell(0, 7)).perform()
        self.page.wait_for(lambda d: "v-RMS Magnitude" in self.page.text("cell-info"), "the cell information")
        self.new_empty_page()
        self.assertEqual(self.page.text("cell-info"), "")

    def test_the_legend_explains_the_marks_and_names_a_word_slot(self):
        self.page.load_example("v1-status", preview=False)
        key = self.text_of("#legend-key")
        for mark in ("hatched white", "red outline", "purple", "scale byte is plain"):
            self.assertIn(mark, key)
        self.assertEqual(self.page.slot_keys()[4], ["Slot2", "16-bit word"])
        # A correct scale is not hatched.
        self.assertNotIn("undelivered", self.page.cell(11, 0).get_attribute("class"))

    def test_the_guide_is_a_rendered_page_with_its_picture_and_the_link_lands_on_the_recipes(self):
        href = self.driver.find_element(By.ID, "guide-link").get_attribute("href")
        self.assertTrue(href.endswith("/workbench/guide.html#recipes"), href)
        self.driver.get(href)
        self.page.wait_for(lambda d: d.find_element(By.ID, "guide").get_attribute("data-rendered") == "1", "the guide")
        image = self.driver.find_element(By.CSS_SELECTOR, "#guide img")
        self.assertTrue(self.driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0", image))
        recipes = self.driver.find_element(By.ID, "recipes")
        self.assertEqual(recipes.tag_name, "h2")
        top = self.driver.execute_script("return arguments[0].getBoundingClientRect().top", recipes)
        self.assertLess(abs(top), 5)
        self.assertGreater(len(self.driver.find_elements(By.CSS_SELECTOR, "#guide table")), 3)

    def test_kept_layouts_of_aliases_that_differ_by_an_escape_are_kept_apart(self):
        for alias, title in (("pump/7", "slash"), ("pump%2F7", "escaped")):
            self.page.set_field("alias", alias)
            text = self.driver.find_element(By.ID, "layout").get_attribute("value")
            self.page.set_layout(re.sub(r'"titleKey": "[^"]*"', f'"titleKey": "{title}"', text, count=1))
            said = self.page.device("save")
            self.assertIn("Saved", said)
        port = self.servers.trelvo.port
        status, names = http(port, "GET", "/api/trelvo/v1/files")
        self.assertEqual(status, 200)
        names = json.loads(names)
        self.assertIn("pump%2F7.layout.json", names)
        self.assertIn("pump%252F7.layout.json", names)
        # A layout kept under the alias itself, as before, opens under that alias.
        self.assertEqual(http(port, "POST", "/api/trelvo/v1/files/old%20pump.layout.json",
                              b'{"version": "v2", "layout": []}')[0], 204)
        listed = lambda: int(self.driver.find_element(By.ID, "workbench").get_attribute("data-layouts") or 0)  # noqa: E731
        self.page.wait_for(lambda d: not self.driver.execute_script(
            "return document.getElementById('device-status').textContent === ''"), "the last save")
        before = listed()
        self.driver.find_element(By.ID, "layouts-button").click()
        self.page.wait_for(lambda d: listed() > before, "the list")

        def clicked(name):
            # A save's own listing may redraw the list meanwhile: click the button drawn last.
            try:
                self.driver.find_element(By.CSS_SELECTOR, f'#layout-list button[data-name="{name}"]').click()
                return True
            except (StaleElementReferenceException, NoSuchElementException):
                return False

        for name, alias, title in (("pump%2F7.layout.json", "pump/7", "slash"),
                                   ("pump%252F7.layout.json", "pump%2F7", "escaped"),
                                   ("old pump.layout.json", "old pump", None)):
            with self.subTest(name=name):
                before = self.page.updates()
                self.page.wait_for(lambda d: clicked(name), name)
                self.page.wait_for(lambda d: self.page.updates() > before, f"the kept layout {name}")
                self.assertEqual(self.driver.find_element(By.ID, "alias").get_attribute("value"), alias)
                if title:
                    self.assertIn(f'"titleKey": "{title}"', self.driver.find_element(By.ID, "layout").get_attribute("value"))
        for alias in ("pump/7", "pump%2F7"):
            self.page.set_field("alias", alias)
            self.page.device("delete")

    def test_at_1366_by_900_and_1024_by_768_the_preview_is_readable_and_findings_stay_in_view(self):
        shots = Path(ARGS.shots) if ARGS.shots else Path(tempfile.mkdtemp(prefix="workbench-shots-"))
        shots.mkdir(parents=True, exist_ok=True)
        try:
            for width, height in ((1366, 900), (1024, 768)):
                with self.subTest(size=f"{width}x{height}"):
                    self.driver.set_window_size(width, height)
                    self.page.open()
                    self.page.load_example("v2-vibration")
                    self.assert_nothing_clipped()
                    broken = self.driver.execute_script("""
                        const out = [];
                        for (const td of document.querySelectorAll('#values td')) {
                          const text = td.textContent;
                          const node = td.firstChild;
                          if (!node || node.nodeType !== Node.TEXT_NODE) continue;
                          let at = 0;
                          for (const word of text.split(/\\s+/)) {
                            const start = text.indexOf(word, at);
                            at = start + word.length;
                            if (word.length < 2) continue;
                            const range = document.createRange();
                            range.setStart(node, start);
                            range.setEnd(node, at);
                            const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
                            if (lines.size > 1) out.push(word);
                          }
                        }
                        return out;""")
                    self.assertEqual(broken, [])
                    box = self.driver.execute_script(
                        "const b = document.querySelector('.table-box'); return [b.scrollWidth, b.clientWidth];")
                    self.assertLessEqual(box[0], box[1] + 1)
                    # Typing in the layout, its status and the first finding stay on the screen.
                    layout = self.driver.find_element(By.ID, "layout")
                    self.driver.execute_script("window.scrollTo(0, 0); arguments[0].focus()", layout)
                    self.page.set_layout(layout.get_attribute("value").replace('"Float 32"', '"Float 64"', 1))
                    for selector in ("#layout-status", "#finding-list li"):
                        top, bottom, seen = self.driver.execute_script(
                            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                            "return [r.top, r.bottom, window.innerHeight];", selector)
                        self.assertGreaterEqual(top, 0, selector)
                        self.assertLessEqual(bottom, seen, selector)
                    self.driver.execute_script("document.activeElement.blur(); window.scrollTo(0, 0)")
                    self.driver.save_screenshot(str(shots / f"workbench-{width}x{height}.png"))
            print(f"\nscreenshots in {shots}", file=sys.stderr)
        finally:
            self.driver.set_window_size(1500, 1400)

    def test_every_template_has_no_findings(self):
        for version in ("v2", "v1"):
            with self.subTest(version=version):
                before = self.page.updates()
                self.page.set_field("version", version)
                self.page.wait_for(lambda d: self.page.updates() > before, "the version's check")
                Select(self.driver.find_element(By.ID, "template")).select_by_value("template")
                before = self.page.updates()
                self.driver.find_element(By.ID, "new-button").click()
                self.page.wait_for(lambda d: self.page.updates() > before, "the template")
                self.assertNotEqual(self.layout_json(), [])
                self.assertEqual(self.text_of("#finding-list"), "No findings.")
                self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#unplaced li"), [])


def save_screenshot(path):
    servers = Servers(ARGS.sim, ARGS.trelvo)
    profile = tempfile.mkdtemp(prefix="workbench-chromium-")
    driver = start_browser(profile)
    try:
        page = Workbench(driver, f"http://127.0.0.1:{servers.trelvo.port}")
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
        servers.stop()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--trelvo", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--examples", required=True)
    parser.add_argument("--screenshot")
    parser.add_argument("--shots")
    ARGS, rest = parser.parse_known_args()
    if ARGS.screenshot:
        save_screenshot(ARGS.screenshot)
    else:
        unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
