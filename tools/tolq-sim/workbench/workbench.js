// The layout workbench: plain JavaScript over tolq-sim's own routes, no libraries and no
// requests beyond this origin.
"use strict";

(() => {
  const DEBOUNCE_MS = 150;
  const ROLE = { "X-ROLE": "ADMIN" };
  // One hue per slot, light enough for dark text on top.
  const SLOT_COLOURS = ["#b9d7f7", "#c5e8b7", "#f6d3a1", "#dcc8f2", "#f4b9c6", "#a9e3de", "#efe49a", "#d3d7de",
    "#f2c2a5", "#bfe0f0"];

  const $ = (id) => document.getElementById(id);
  const ui = {
    main: $("workbench"), example: $("example"), file: $("file"), version: $("version"), alias: $("alias"),
    layout: $("layout"), layoutStatus: $("layout-status"), findings: $("finding-list"), grid: $("grid"),
    unplaced: $("unplaced"), script: $("script"), bytes: $("bytes"), decodeButton: $("decode-button"),
    decodeStatus: $("decode-status"), values: document.querySelector("#values tbody"),
  };

  // What the page last drew; kept for selecting entries and for the timing the tests read.
  const state = { findings: [], examples: [], updateSeq: 0, decodeSeq: 0, lastInput: null, timings: [] };
  window.workbench = state;

  // ---- Requests -------------------------------------------------------------------------

  const seg = (text) => encodeURIComponent(text);

  async function call(method, path, body) {
    const response = await fetch(path, { method, headers: ROLE, body });
    const text = await response.text();
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch (_) { data = text; }
    if (!response.ok) throw new Error(typeof data === "string" ? data : `${response.status} ${text}`);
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

  // Cells from the bit map: "byte:bit" → what occupies it.
  function occupancy(slots, findings) {
    const cells = new Map();
    const targets = findings.map((f) => targetOf(f.path)).filter((t) => t !== "");
    const colourOfKey = new Map();
    slots.forEach((slot) => {
      if (!colourOfKey.has(slot.key)) colourOfKey.set(slot.key, slotColour(colourOfKey.size));
      const colour = colourOfKey.get(slot.key);
      for (const value of slot.values) {
        const flagged = targets.some((t) => covers(t, value.path));
        for (const [byte, bit] of value.cells) {
          const id = `${byte}:${bit}`;
          const taken = cells.get(id);
          if (taken) { taken.overlap = true; continue; }
          cells.set(id, { value, slot, colour, flagged, overlap: false });
        }
      }
    });
    return { cells, colourOfKey };
  }

  function drawGrid(bitMap, findings) {
    const { cells, colourOfKey } = occupancy(bitMap.slots, findings);
    let rows = bitMap.bytes;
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
      drawSlotKeys(bitMap.slots, colourOfKey);
    }
    drawUnplaced(bitMap.slots);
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
        props.title = `byte ${byte}, bit ${bit}: ${at.value.name} (${at.slot.key || "no key"})`;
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
  // device's status items.
  function drawSlotKeys(slots, colourOfKey) {
    const byRow = new Map();
    for (const slot of slots) {
      if (!slot.place) continue;
      const first = slot.place.firstByte;
      const span = slot.place.bit === null ? 4 : 1;
      const entry = byRow.get(first) || { span, keys: [] };
      entry.span = Math.max(entry.span, span);
      if (!entry.keys.some((k) => k.key === slot.key)) entry.keys.push({ key: slot.key, type: slot.type });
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

  function drawUnplaced(slots) {
    ui.unplaced.replaceChildren();
    for (const slot of slots) {
      for (const value of slot.values) {
        if (value.cells.length > 0) continue;
        const why = !slot.place
          ? `its slot's key "${slot.key}" names no item the tolq service delivers`
          : "the script delivers nothing for it";
        const item = el("li", { dataset: { path: value.path } }, `${value.name} (${value.path}): ${why}`);
        ui.unplaced.append(item);
      }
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
      const [report, bitMap] = await Promise.all([
        call("POST", `/sim/v1/${seg(alias)}/${seg(version)}/check`, text),
        call("POST", `/sim/v1/versions/${seg(version)}/bit-map`, text),
      ]);
      if (seq !== state.updateSeq) return;
      state.findings = report.findings;
      state.report = report;
      state.bitMap = bitMap;
      drawFindings(report.findings);
      drawGrid(bitMap, report.findings);
      drawScript(report.script);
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
    if (ui.bytes.value.trim() !== "") decode();
  }

  function markStale(stale) {
    for (const node of [ui.grid, ui.script, ui.findings]) node.classList.toggle("stale", stale);
  }

  // Installs the script under the alias (a fresh install also gives the units again), then
  // has the simulator make items of the bytes and run the script on them.
  async function decode() {
    const seq = ++state.decodeSeq;
    const { alias, version } = paths();
    const report = state.report;
    if (!report || report.script === null) {
      setStatus(ui.decodeStatus, "No script to install: the layout does not render.", true);
      ui.values.replaceChildren();
      return;
    }
    try {
      await call("POST", `/internal/tolq/v2/scripting/${seg(alias)}/content/${seg(alias + "App")}`, report.script);
      const body = `{"layout":${ui.layout.value},"bytes":${JSON.stringify(ui.bytes.value)}}`;
      const decoded = await call("POST", `/sim/v1/${seg(alias)}/${seg(version)}/decode`, body);
      if (seq !== state.decodeSeq) return;
      drawValues(decoded);
      const items = Object.keys(decoded.items).length;
      setStatus(ui.decodeStatus, `Installed as ${alias}App; ${items} item${items === 1 ? "" : "s"} given to the script.`, false);
    } catch (e) {
      if (seq !== state.decodeSeq) return;
      setStatus(ui.decodeStatus, e.message, true);
      ui.values.replaceChildren();
    }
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
    const span = first === last ? `byte ${first}` : `bytes ${first}–${last}`;
    const where = whole ? span : `${span}, ${cells.length} bits`;
    return { where, raw: byteList.map((b) => bytes[b] ?? "??").join(" ") };
  }

  function drawValues(decoded) {
    const bytes = hexBytes();
    const colours = new Map();
    for (const cell of ui.grid.querySelectorAll(".cell[data-path]")) colours.set(cell.dataset.path, cell.style.getPropertyValue("--slot"));
    ui.values.replaceChildren();
    for (const v of decoded.values) {
      const { where, raw } = describeCells(v.cells, bytes);
      const row = el("tr", { dataset: { path: v.path, name: v.name }, style: { "--slot": colours.get(v.path) || "transparent" } },
        el("td", { className: "bytes" }, where),
        el("td", { className: "raw" }, raw),
        el("td", { className: "name" }, v.name),
        el("td", { className: "value" }, v.value === null ? "(none)" : v.value),
        el("td", { className: "unit" }, v.unit ?? ""));
      row.addEventListener("click", () => selectEntry(v.path));
      ui.values.append(row);
    }
  }

  // ---- Inputs ----------------------------------------------------------------------------

  async function loadExamples() {
    try {
      state.examples = await call("GET", "/sim/v1/examples");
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
  ui.alias.addEventListener("input", schedule);
  ui.bytes.addEventListener("input", () => { clearTimeout(state.bytesTimer); state.bytesTimer = setTimeout(decode, DEBOUNCE_MS); });
  ui.decodeButton.addEventListener("click", decode);
  ui.example.addEventListener("change", () => useExample(ui.example.value));
  ui.file.addEventListener("change", readFile);
  ui.grid.addEventListener("click", gridClick);

  loadExamples().then(update);
})();
