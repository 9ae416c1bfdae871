// The layout workbench: plain JavaScript over trelvo's own routes, no libraries and no
// requests beyond this origin.
"use strict";

(() => {
  const DEBOUNCE_MS = 150;
  const API = "/api/trelvo/v1";
  // How many bytes of process data a device of each version has; the check's bits say the rest.
  const PROCESS_DATA_BYTES = { v1: 20, v2: 32 };
  // A "v1" device's status items: one bit each, in bytes 16 to 19; every other item is a
  // slot of four bytes.
  const V1_STATUS_FROM = 16;
  // One hue per slot, light enough for dark text on top.
  const SLOT_COLOURS = ["#b9d7f7", "#c5e8b7", "#f6d3a1", "#dcc8f2", "#f4b9c6", "#a9e3de", "#efe49a", "#d3d7de",
    "#f2c2a5", "#bfe0f0"];

  const $ = (id) => document.getElementById(id);
  const ui = {
    main: $("workbench"), example: $("example"), file: $("file"), version: $("version"), alias: $("alias"),
    layout: $("layout"), layoutStatus: $("layout-status"), findings: $("finding-list"), grid: $("grid"),
    unplaced: $("unplaced"), script: $("script"), bytes: $("bytes"), previewButton: $("preview-button"),
    decodeStatus: $("decode-status"), values: document.querySelector("#values tbody"), role: $("role"),
    saveButton: $("save-button"), readButton: $("read-button"), deleteButton: $("delete-button"),
    deviceStatus: $("device-status"), installed: $("installed"), installedApp: $("installed-app"),
    installedSize: $("installed-size"), installedMatch: $("installed-match"),
  };

  // What the page last drew; kept for selecting entries and for the timing the tests read.
  const state = { findings: [], examples: [], updateSeq: 0, decodeSeq: 0, deviceSeq: 0, lastInput: null, timings: [] };
  window.workbench = state;

  // ---- Requests -------------------------------------------------------------------------

  const seg = (text) => encodeURIComponent(text);

  // A refused request throws its status with the service's explanation: "403: Forbidden",
  // "500: <the tolq service's message>".
  async function call(method, path, body) {
    const headers = { "X-ROLE": ui.role.value };
    const response = await fetch(path, { method, headers, body });
    const text = await response.text();
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch (_) { data = text; }
    if (!response.ok) {
      const why = data && typeof data === "object" && typeof data.error === "string" ? data.error
        : typeof data === "string" ? data.trim() : text.trim();
      throw new Error(`${response.status}: ${why || response.statusText}`);
    }
    return data;
  }

  // ---- Where each JSON Pointer sits in the editor's text ---------------------------------

  // Reads the text as JSON and notes each value's [start, end) under its JSON Pointer. On a
  // syntax error, returns the offset and what was expected there.
  function locate(text) {
    const ranges = new Map();
    let i = 0;
    const fail = (message) => { throw { offset: i, message }; };
    const space = () => { while (i < text.length && " \t\n\r".includes(text[i])) i++; };
    const token = (key) => key.replace(/~/g, "~0").replace(/\//g, "~1");
    function string() {
      const start = i++;
      while (i < text.length && text[i] !== '"') i += text[i] === "\\" ? 2 : 1;
      if (i >= text.length) fail("unterminated string");
      i++;
      try { return JSON.parse(text.slice(start, i)); } catch (_) { i = start; return fail("bad string"); }
    }
    function value(pointer) {
      space();
      const start = i;
      const c = text[i];
      if (c === "{") {
        i++; space();
        if (text[i] === "}") i++;
        else for (;;) {
          space();
          if (text[i] !== '"') fail("expected a key in double quotes");
          const key = string();
          space();
          if (text[i] !== ":") fail("expected ':'");
          i++;
          value(`${pointer}/${token(key)}`);
          space();
          if (text[i] === ",") { i++; continue; }
          if (text[i] === "}") { i++; break; }
          fail("expected ',' or '}'");
        }
      } else if (c === "[") {
        i++; space();
        if (text[i] === "]") i++;
        else for (let n = 0; ; n++) {
          value(`${pointer}/${n}`);
          space();
          if (text[i] === ",") { i++; continue; }
          if (text[i] === "]") { i++; break; }
          fail("expected ',' or ']'");
        }
      } else if (c === '"') {
        string();
      } else {
        const m = /^(?:-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?|true|false|null)/.exec(text.slice(i, i + 64));
        if (!m) fail(i >= text.length ? "unexpected end of text" : "unexpected character");
        i += m[0].length;
      }
      ranges.set(pointer, [start, i]);
    }
    try {
      value("");
      space();
      if (i < text.length) fail("text after the JSON value");
      return { ranges, error: null };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { ranges, error: e };
    }
  }

  // The range of a pointer, or of the nearest enclosing value that the text has; object keys
  // are read without regard to letter case, as trelvo reads them.
  function rangeOf(pointer) {
    const { ranges } = locate(ui.layout.value);
    for (let p = pointer; ; p = p.slice(0, p.lastIndexOf("/"))) {
      if (ranges.has(p)) return ranges.get(p);
      const lower = p.toLowerCase();
      for (const [key, range] of ranges) if (key.toLowerCase() === lower) return range;
      if (p === "") return null;
    }
  }

  function lineAndColumn(text, offset) {
    const before = text.slice(0, offset).split("\n");
    return `line ${before.length}, column ${before[before.length - 1].length + 1}`;
  }

  // ---- Selecting an entry ----------------------------------------------------------------

  // The entry (or byte entry) a finding's path is about: "/3/entries/0/dataType" → "/3/entries/0".
  function targetOf(path) {
    const m = /^\/\d+(?:\/entries\/\d+)?/.exec(path || "");
    return m ? m[0] : "";
  }
  const covers = (target, path) => target !== "" && (path === target || path.startsWith(target + "/"));

  function selectInEditor(pointer) {
    const range = rangeOf(pointer);
    if (!range) return;
    const [start, end] = range;
    ui.layout.focus();
    ui.layout.setSelectionRange(start, end);
    // Scroll the selection into view: put the line near the top of the box.
    const line = ui.layout.value.slice(0, start).split("\n").length - 1;
    const lineHeight = parseFloat(getComputedStyle(ui.layout).lineHeight) || 16;
    ui.layout.scrollTop = Math.max(0, (line - 3) * lineHeight);
  }

  function selectInGrid(target, scroll = true) {
    let first = null;
    for (const el of ui.grid.querySelectorAll("[data-path]")) {
      const on = covers(target, el.dataset.path);
      el.classList.toggle("selected", on);
      if (on && !first) first = el;
    }
    for (const row of ui.values.querySelectorAll("tr")) row.classList.toggle("selected", covers(target, row.dataset.path));
    if (first && scroll) first.scrollIntoView({ block: "nearest" });
  }

  function selectEntry(path) {
    selectInGrid(targetOf(path));
    selectInEditor(path);
  }

  // ---- Drawing ---------------------------------------------------------------------------

  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === "dataset") Object.assign(node.dataset, v);
      else if (k === "style") for (const [name, value] of Object.entries(v)) node.style.setProperty(name, value);
      else if (k in node) node[k] = v;
      else node.setAttribute(k, v);
    }
    node.append(...children);
    return node;
  }

  function drawFindings(findings) {
    ui.findings.replaceChildren();
    if (findings.length === 0) {
      ui.findings.append(el("li", { className: "none" }, "No findings."));
      return;
    }
    for (const f of findings) {
      const button = el("button", { type: "button", className: `finding ${f.severity}`, dataset: { path: f.path, code: f.code } },
        el("span", { className: "severity" }, f.severity),
        el("code", { className: "code" }, f.code),
        el("code", { className: "path" }, f.path || "(the whole layout)"),
        el("span", { className: "message" }, f.message));
      // A button answers Enter and Space by itself.
      button.addEventListener("click", () => selectEntry(f.path));
      ui.findings.append(el("li", {}, button));
    }
  }

  function slotColour(index) { return SLOT_COLOURS[index % SLOT_COLOURS.length]; }

  // Cells from the check's values: "byte:bit" → what occupies it. A value's bits include
  // those it depends on (a scaled byte, its slot's scale), so a cell shows the value that
  // depends on the fewest bits; two such values on one cell are an overlap.
  function occupancy(values, findings) {
    const cells = new Map();
    const targets = findings.map((f) => targetOf(f.path)).filter((t) => t !== "");
    const colourOfKey = new Map();
    for (const value of values) {
      if (!colourOfKey.has(value.slot)) colourOfKey.set(value.slot, slotColour(colourOfKey.size));
      const colour = colourOfKey.get(value.slot);
      const flagged = targets.some((t) => covers(t, value.path));
      for (const [byte, bit] of value.bits) {
        const id = `${byte}:${bit}`;
        const taken = cells.get(id);
        const width = value.bits.length;
        if (taken && taken.value.bits.length < width) continue;
        if (taken && taken.value.bits.length === width) { taken.overlap = true; continue; }
        cells.set(id, { value, colour, flagged, overlap: false });
      }
    }
    return { cells, colourOfKey };
  }

  function drawGrid(report, version) {
    const { cells, colourOfKey } = occupancy(report.values, report.findings);
    let rows = PROCESS_DATA_BYTES[version] ?? 0;
    for (const id of cells.keys()) rows = Math.max(rows, Number(id.split(":")[0]) + 1);
    ui.grid.replaceChildren();
    if (rows === 0) {
      ui.grid.append(el("p", { className: "empty" },
        `A device of version "${ui.version.value}" has no slot items: the tolq service delivers nothing the script could read.`));
    } else {
      ui.grid.append(el("div", { className: "head", role: "columnheader", style: { "grid-column": "1" } }, "Byte"));
      for (let bit = 7; bit >= 0; bit--) {
        ui.grid.append(el("div", { className: "head", role: "columnheader", style: { "grid-column": `${9 - bit}` } }, `${bit}`));
      }
      ui.grid.append(el("div", { className: "head", role: "columnheader", style: { "grid-column": "10" } }, "Slot"));
      for (let byte = 0; byte < rows; byte++) drawRow(byte, cells);
      drawSlotKeys(report, version, colourOfKey);
    }
    drawUnplaced(report.values);
  }

  function drawRow(byte, cells) {
    const row = `${byte + 2}`;
    ui.grid.append(el("div", { className: "byte", role: "rowheader", style: { "grid-row": row, "grid-column": "1" } }, `${byte}`));
    // Bit cells, then one label over each run of bits that one value holds.
    let run = null;
    const runs = [];
    for (let bit = 7; bit >= 0; bit--) {
      const at = cells.get(`${byte}:${bit}`);
      const column = 9 - bit;
      const classes = ["cell"];
      const props = { role: "cell", style: { "grid-row": row, "grid-column": `${column}` }, dataset: { byte: `${byte}`, bit: `${bit}` } };
      if (at) {
        classes.push("used");
        if (!at.value.delivered) classes.push("undelivered");
        if (at.flagged) classes.push("finding");
        if (at.overlap) classes.push("overlap");
        props.style["--slot"] = at.colour;
        props.dataset.path = at.value.path;
        props.title = `byte ${byte}, bit ${bit}: ${at.value.name} (${at.value.slot || "no key"})`;
        props["aria-label"] = props.title;
      } else {
        props["aria-label"] = `byte ${byte}, bit ${bit}: unused`;
      }
      ui.grid.append(el("div", { className: classes.join(" "), ...props }));
      if (at && run && run.at.value === at.value) run.last = column;
      else { run = at ? { at, first: column, last: column } : null; if (run) runs.push(run); }
    }
    for (const r of runs) {
      const label = el("div", {
        className: `label${r.last - r.first < 2 ? " narrow" : ""}${r.at.flagged ? " finding" : ""}`,
        style: { "grid-row": row, "grid-column": `${r.first} / ${r.last + 1}` },
        dataset: { path: r.at.value.path, byte: `${byte}`, bits: `${9 - r.first}-${9 - r.last}` },
        title: r.at.value.name,
        "aria-hidden": "true",
      }, r.at.value.name);
      ui.grid.append(label);
    }
  }

  // The slot key beside its rows: four rows for a slot item, one row shared by a "v1"
  // device's status items. A slot's rows are where its values' bits lie.
  function drawSlotKeys(report, version, colourOfKey) {
    const typeOf = new Map();
    for (const slot of report.slots) if (!typeOf.has(slot.key)) typeOf.set(slot.key, slot.type);
    const byRow = new Map();
    for (const value of report.values) {
      if (value.bits.length === 0) continue;
      const low = Math.min(...value.bits.map(([byte]) => byte));
      const status = version === "v1" && low >= V1_STATUS_FROM;
      const first = status ? low : low - (low % 4);
      const span = status ? 1 : 4;
      const entry = byRow.get(first) || { span, keys: [] };
      entry.span = Math.max(entry.span, span);
      if (!entry.keys.some((k) => k.key === value.slot)) entry.keys.push({ key: value.slot, type: typeOf.get(value.slot) });
      byRow.set(first, entry);
    }
    for (const [first, { span, keys }] of byRow) {
      const box = el("div", {
        className: "slot-key",
        style: { "grid-row": `${first + 2} / span ${span}`, "grid-column": "10", "--slot": colourOfKey.get(keys[0].key) },
        dataset: { firstByte: `${first}` },
      });
      for (const { key, type } of keys) {
        box.append(el("span", { className: "key", title: `${key} (${type || "no type"})` }, key));
        if (span > 1) box.append(el("span", { className: "type" }, type || "no type"));
      }
      ui.grid.append(box);
    }
  }

  function drawUnplaced(values) {
    ui.unplaced.replaceChildren();
    for (const value of values) {
      if (value.bits.length > 0) continue;
      const why = value.delivered ? "the script reads no bits for it" : "the script delivers nothing for it (see the findings)";
      ui.unplaced.append(el("li", { dataset: { path: value.path } }, `${value.name} (${value.path}): ${why}`));
    }
  }

  function drawScript(script) {
    ui.script.replaceChildren();
    ui.script.classList.toggle("none", script === null);
    if (script === null) {
      ui.script.append(el("li", {}, "The layout renders no script (see the findings)."));
      return;
    }
    for (const line of script.split("\n")) ui.script.append(el("li", {}, line));
  }

  // ---- Updating --------------------------------------------------------------------------

  function setStatus(node, text, isError) {
    node.textContent = text;
    node.classList.toggle("error", Boolean(isError));
  }

  function paths() {
    return {
      alias: ui.alias.value.trim() || "workbench",
      version: ui.version.value.trim(),
    };
  }

  let timer = null;
  function schedule(event) {
    state.lastInput = event && event.timeStamp !== undefined ? event.timeStamp : performance.now();
    clearTimeout(timer);
    timer = setTimeout(update, DEBOUNCE_MS);
  }

  async function update() {
    clearTimeout(timer);
    const seq = ++state.updateSeq;
    const started = state.lastInput ?? performance.now();
    const { alias, version } = paths();
    const text = ui.layout.value;
    const syntax = locate(text).error;
    if (syntax) {
      setStatus(ui.layoutStatus, `Not JSON at ${lineAndColumn(text, syntax.offset)}: ${syntax.message}.`, true);
      markStale(true);
      return;
    }
    if (version === "") {
      setStatus(ui.layoutStatus, "Give the device version (v1 or v2).", true);
      markStale(true);
      return;
    }
    try {
      const report = await call("POST", `${API}/${seg(alias)}/${seg(version)}/check`, text);
      if (seq !== state.updateSeq) return;
      state.findings = report.findings;
      state.report = report;
      drawFindings(report.findings);
      drawGrid(report, version);
      drawScript(report.script);
      showInstalled(state.installed);
      markStale(false);
      const slots = report.slots.length;
      setStatus(ui.layoutStatus, `${slots} slot${slots === 1 ? "" : "s"}, ${report.findings.length} finding${report.findings.length === 1 ? "" : "s"}.`, false);
      // From the keystroke to the grid and script in the page, and to the frame that shows them.
      const drawn = performance.now();
      requestAnimationFrame(() => state.timings.push({ drawn: drawn - started, shown: performance.now() - started }));
      state.lastInput = null;
      ui.main.dataset.updates = `${seq}`;
    } catch (e) {
      if (seq !== state.updateSeq) return;
      setStatus(ui.layoutStatus, e.message, true);
      markStale(true);
      return;
    }
    if (ui.bytes.value.trim() !== "") preview();
  }

  function markStale(stale) {
    for (const node of [ui.grid, ui.script, ui.findings]) node.classList.toggle("stale", stale);
  }

  // The process data as the preview takes it: hex pairs separated by spaces. Nothing when the
  // text is not whole bytes of hex digits.
  function processData() {
    const text = ui.bytes.value.replace(/0x/gi, "").replace(/[\s,:]/g, "");
    if (!/^(?:[0-9a-fA-F]{2})*$/.test(text)) return null;
    return (text.match(/../g) || []).join(" ").toUpperCase();
  }

  // Runs the layout's script on the items of the bytes in trelvo, without installing it.
  async function preview() {
    const seq = ++state.decodeSeq;
    const { alias, version } = paths();
    const bytes = processData();
    const finish = () => { ui.main.dataset.previews = `${seq}`; };
    if (locate(ui.layout.value).error) {
      setStatus(ui.decodeStatus, "The layout is not JSON (see above).", true);
      ui.values.replaceChildren();
      return finish();
    }
    if (bytes === null) {
      setStatus(ui.decodeStatus, "The raw process data must be whole bytes of two hex digits each.", true);
      ui.values.replaceChildren();
      return finish();
    }
    try {
      const body = `{"layout":${ui.layout.value},"processData":${JSON.stringify(bytes)}}`;
      const answer = await call("POST", `${API}/${seg(alias)}/${seg(version)}/preview`, body);
      if (seq !== state.decodeSeq) return;
      state.preview = answer;
      const raised = answer.findings.find((f) => f.code === "script-raised");
      if (raised) {
        setStatus(ui.decodeStatus, `The script raised an error: ${raised.message}`, true);
        ui.values.replaceChildren();
        return finish();
      }
      drawValues(answer);
      const items = Object.keys(answer.items).length;
      setStatus(ui.decodeStatus, `${items} item${items === 1 ? "" : "s"} given to the script; nothing installed.`, false);
    } catch (e) {
      if (seq !== state.decodeSeq) return;
      state.preview = null;
      setStatus(ui.decodeStatus, e.message, true);
      ui.values.replaceChildren();
    }
    finish();
  }

  function hexBytes() {
    const text = ui.bytes.value.replace(/0x/gi, "").replace(/[\s,:]/g, "");
    const out = [];
    for (let i = 0; i + 1 < text.length; i += 2) out.push(text.slice(i, i + 2).toUpperCase());
    return out;
  }

  // "bytes 0–3", "bytes 4–5", "byte 12, bit 1"; the raw text beside it.
  function describeCells(cells, bytes) {
    const byteList = [...new Set(cells.map(([byte]) => byte))];
    const whole = byteList.every((b) => cells.filter(([byte]) => byte === b).length === 8);
    if (cells.length === 1) {
      const [byte, bit] = cells[0];
      const hex = bytes[byte] ?? "??";
      const set = (parseInt(hex, 16) >> bit) & 1;
      return { where: `byte ${byte}, bit ${bit}`, raw: `${hex} → ${Number.isNaN(set) ? "?" : set}` };
    }
    const first = byteList[0];
    const last = byteList[byteList.length - 1];
    // A scaled byte depends on its own byte and the scale's: "bytes 8, 11", not "bytes 8–11".
    const contiguous = last - first === byteList.length - 1;
    const span = first === last ? `byte ${first}` : contiguous ? `bytes ${first}–${last}` : `bytes ${byteList.join(", ")}`;
    const where = whole ? span : `${span}, ${cells.length} bits`;
    return { where, raw: byteList.map((b) => bytes[b] ?? "??").join(" ") };
  }

  function valueText(value) {
    if (value === null || value === undefined) return "(none)";
    return typeof value === "boolean" ? (value ? "true" : "false") : String(value);
  }

  // One row per value the script returned, beside the bits the check says it comes from.
  function drawValues(answer) {
    const bytes = hexBytes();
    const colours = new Map();
    for (const cell of ui.grid.querySelectorAll(".cell[data-path]")) colours.set(cell.dataset.path, cell.style.getPropertyValue("--slot"));
    const placed = new Map();
    for (const v of (state.report && state.report.values) || []) if (v.delivered && !placed.has(v.name)) placed.set(v.name, v);
    const names = [...placed.keys()].filter((name) => name in answer.values);
    for (const name of Object.keys(answer.values)) if (!placed.has(name)) names.push(name);
    ui.values.replaceChildren();
    for (const name of names) {
      const v = placed.get(name);
      const { where, raw } = v && v.bits.length > 0 ? describeCells(v.bits, bytes) : { where: "", raw: "" };
      const path = v ? v.path : "";
      const row = el("tr", { dataset: { path, name }, style: { "--slot": colours.get(path) || "transparent" } },
        el("td", { className: "bytes" }, where),
        el("td", { className: "raw" }, raw),
        el("td", { className: "name" }, name),
        el("td", { className: "value" }, valueText(answer.values[name])),
        el("td", { className: "unit" }, (answer.units && answer.units[name]) ?? ""));
      if (path) row.addEventListener("click", () => selectEntry(path));
      ui.values.append(row);
    }
  }

  // ---- The device in the tolq service ------------------------------------------------------

  const utf8Length = (text) => new TextEncoder().encode(text).length;

  // What the tolq service reports for the alias, and whether its size is that of the script
  // this layout renders (the check's script, byte for byte).
  function showInstalled(info) {
    state.installed = info;
    ui.installed.hidden = !info;
    if (!info) { delete ui.installed.dataset.matches; return; }
    const script = state.report ? state.report.script : null;
    const own = script === null ? null : utf8Length(script);
    const matches = own !== null && info.scriptSize === own;
    ui.installedApp.textContent = info.appName;
    ui.installedSize.textContent = `${info.scriptSize} bytes`;
    ui.installedMatch.textContent = own === null ? "no: this layout renders no script"
      : matches ? `yes: ${own} bytes, the size of this layout's script`
      : `no: this layout's script has ${own} bytes`;
    ui.installed.dataset.app = info.appName;
    ui.installed.dataset.size = `${info.scriptSize}`;
    ui.installed.dataset.matches = matches ? "yes" : "no";
  }

  // One request to the device at a time from this page; each says what it did.
  async function deviceAction(what) {
    const seq = ++state.deviceSeq;
    const { alias, version } = paths();
    const finish = () => { ui.main.dataset.device = `${seq}`; };
    try {
      let said = "";
      if (what === "save") {
        await call("POST", `${API}/${seg(alias)}/${seg(version)}`, ui.layout.value);
        said = `Saved: trelvo installed the script of ${alias}.`;
      } else if (what === "delete") {
        await call("DELETE", `${API}/${seg(alias)}/${seg(version)}`);
        if (seq !== state.deviceSeq) return;
        showInstalled(null);
        setStatus(ui.deviceStatus, `Deleted the script of ${alias}.`, false);
        return finish();
      }
      const info = await call("GET", `${API}/${seg(alias)}`);
      if (seq !== state.deviceSeq) return;
      showInstalled(info);
      setStatus(ui.deviceStatus, said || `Read what the tolq service holds for ${alias}.`, false);
    } catch (e) {
      if (seq !== state.deviceSeq) return;
      showInstalled(null);
      setStatus(ui.deviceStatus, `${what[0].toUpperCase()}${what.slice(1)} failed: ${e.message}`, true);
    }
    finish();
  }

  // ---- Inputs ----------------------------------------------------------------------------

  async function loadExamples() {
    try {
      state.examples = await call("GET", "examples.json");
      for (const ex of state.examples) ui.example.append(el("option", { value: ex.name }, `${ex.name} (${ex.version})`));
    } catch (e) {
      setStatus(ui.layoutStatus, `The examples did not load: ${e.message}`, true);
    }
  }

  function useExample(name) {
    const ex = state.examples.find((e) => e.name === name);
    if (!ex) return;
    ui.layout.value = ex.layout;
    ui.version.value = ex.version;
    ui.alias.value = ex.name;
    ui.bytes.value = ex.sample;
    state.lastInput = performance.now();
    update();
  }

  function readFile() {
    const file = ui.file.files[0];
    if (!file) return;
    file.text().then((text) => {
      ui.layout.value = text;
      state.lastInput = performance.now();
      update();
    }, (e) => setStatus(ui.layoutStatus, `The file did not read: ${e.message}`, true));
  }

  // The entry under the editor's caret, shown in the grid as the caret moves.
  function followCaret() {
    const at = ui.layout.selectionStart;
    let entry = "";
    for (const [pointer, [start, end]] of locate(ui.layout.value).ranges) {
      if (/^\/\d+\/entries\/\d+$/.test(pointer) && start <= at && at < end) entry = pointer;
    }
    selectInGrid(entry, false);
  }

  function gridClick(event) {
    const target = event.target.closest("[data-path]");
    if (target) selectEntry(target.dataset.path);
  }

  ui.layout.addEventListener("input", schedule);
  ui.layout.addEventListener("click", followCaret);
  ui.layout.addEventListener("keyup", (event) => { if (event.key.startsWith("Arrow") || event.key.startsWith("Page")) followCaret(); });
  ui.version.addEventListener("input", schedule);
  ui.alias.addEventListener("input", (event) => { showInstalled(null); schedule(event); });
  ui.bytes.addEventListener("input", () => { clearTimeout(state.bytesTimer); state.bytesTimer = setTimeout(preview, DEBOUNCE_MS); });
  ui.previewButton.addEventListener("click", preview);
  ui.saveButton.addEventListener("click", () => deviceAction("save"));
  ui.readButton.addEventListener("click", () => deviceAction("read"));
  ui.deleteButton.addEventListener("click", () => deviceAction("delete"));
  ui.example.addEventListener("change", () => useExample(ui.example.value));
  ui.file.addEventListener("change", readFile);
  ui.grid.addEventListener("click", gridClick);

  loadExamples().then(update);
})();
