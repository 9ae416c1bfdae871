// The layout workbench: plain JavaScript over trelvo's own routes, no libraries and no
// requests beyond this origin.
"use strict";

(() => {
  const DEBOUNCE_MS = 150;
  const API = "/api/trelvo/v1";
  // How the check names the way a slot's block reads its item, as the map shows it.
  const KIND_NAMES = { flags: "flags", flag: "one flag (whole item)", float: "float", word: "16-bit word",
    scaled: "scaled bytes", raw: "whole item" };
  // The data type a free cell of a slot of each kind proposes.
  const KIND_TYPES = { flags: "boolean", flag: "boolean", float: "Float 32", word: "UInt16", scaled: "UInt8" };
  // One hue per slot, light enough for dark text on top.
  const SLOT_COLOURS = ["#b9d7f7", "#c5e8b7", "#f6d3a1", "#dcc8f2", "#f4b9c6", "#a9e3de", "#efe49a", "#d3d7de",
    "#f2c2a5", "#bfe0f0"];
  // The store's name of a kept layout: <alias>.layout.json, the alias written so that two
  // aliases never share a name (see keptName).
  const KEPT_SUFFIX = ".layout.json";
  // What a new page starts from, per version: a layout without findings that shows the shape
  // of the commonest slots (the guide's recipes have one for every kind).
  const TEMPLATES = {
    v2: [
      { byteNumber: "0-3", entries: [
        { byteNumber: 0, bitNumber: "0", dataType: "Float 32", titleKey: "v-RMS Magnitude", unit: "mm/s" }] },
      { byteNumber: "4-7", entries: [
        { byteNumber: 0, bitNumber: "0", dataType: "boolean", titleKey: "Main-Alarm", unit: "" },
        { byteNumber: 0, bitNumber: "1", dataType: "boolean", titleKey: "Pre-Alarm", unit: "" }] },
    ],
    v1: [
      { byteNumber: "4-5", entries: [
        { byteNumber: 0, bitNumber: "16", dataType: "UInt16", titleKey: "Rotational Speed", unit: "rpm" }] },
      { byteNumber: "16", entries: [
        { byteNumber: 16, bitNumber: "0", dataType: "boolean", titleKey: "a-RMS Main-Alarm", unit: "" }] },
    ],
  };

  const $ = (id) => document.getElementById(id);
  const ui = {
    main: $("workbench"), example: $("example"), file: $("file"), version: $("version"), alias: $("alias"),
    layout: $("layout"), layoutStatus: $("layout-status"), findings: $("finding-list"), grid: $("grid"),
    unplaced: $("unplaced"), script: $("script"), bytes: $("bytes"), previewButton: $("preview-button"),
    decodeStatus: $("decode-status"), values: document.querySelector("#values tbody"), role: $("role"),
    saveButton: $("save-button"), readButton: $("read-button"), deleteButton: $("delete-button"),
    deviceStatus: $("device-status"), installed: $("installed"), installedApp: $("installed-app"),
    installedSize: $("installed-size"), installedMatch: $("installed-match"),
    saveAnyway: $("save-anyway-button"), cellInfo: $("cell-info"), legend: $("legend"),
    unplacedBox: $("unplaced-box"), form: $("entry-form"), formHeading: $("entry-heading"),
    entryType: $("entry-type"), entryByte: $("entry-byte"), entryBit: $("entry-bit"), entryTitle: $("entry-title"),
    entryUnit: $("entry-unit"), entryFunctionType: $("entry-function-type"),
    entryFunctionName: $("entry-function-name"),
    entryWhere: $("entry-where"), entryApply: $("entry-apply"), entryRemove: $("entry-remove"),
    entryCancel: $("entry-cancel"), template: $("template"), newButton: $("new-button"),
    layoutsButton: $("layouts-button"), layoutList: $("layout-list"), layoutsStatus: $("layouts-status"),
  };

  // What the page last drew; kept for selecting entries and for the timing the tests read.
  const state = { findings: [], examples: [], updateSeq: 0, decodeSeq: 0, deviceSeq: 0, lastInput: null, timings: [],
    cursor: { byte: 0, bit: 7 }, editing: null, editSeq: 0, lastType: "boolean", saved: null };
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
      const error = new Error(`${response.status}: ${why || response.statusText}`);
      error.status = response.status;
      error.data = data;
      throw error;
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
    scrollEditorTo(start);
  }

  // Lines wrap, so the selection's height in the box is measured on a copy of the text up to
  // it, laid out as the box lays it out; the selection then stands near the top.
  function scrollEditorTo(offset) {
    const style = getComputedStyle(ui.layout);
    const mirror = el("div", { style: {
      position: "absolute", visibility: "hidden", left: "-10000px", top: "0", "box-sizing": "border-box",
      width: `${ui.layout.clientWidth}px`, padding: style.padding, "font-family": style.fontFamily,
      "font-size": style.fontSize, "line-height": style.lineHeight, "white-space": "pre-wrap",
      "overflow-wrap": "anywhere", "tab-size": style.tabSize,
    } }, ui.layout.value.slice(0, offset));
    document.body.append(mirror);
    const top = mirror.scrollHeight;
    mirror.remove();
    const lineHeight = parseFloat(style.lineHeight) || 16;
    ui.layout.scrollTop = Math.max(0, top - 3 * lineHeight);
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

  // The findings in the check's order, except that within one byte entry a data type it does
  // not know comes first: what the check says of its bytes follows from that.
  function causesFirst(findings) {
    const byteEntry = (f) => (/^\/(\d+)/.exec(f.path || "") || [])[1];
    const first = new Map();
    findings.forEach((f, i) => { const b = byteEntry(f); if (b !== undefined && !first.has(b)) first.set(b, i); });
    const rank = (f, i) => {
      const b = byteEntry(f);
      return f.code === "unknown-data-type" && b !== undefined ? first.get(b) - 0.5 : i;
    };
    return findings.map((f, i) => [rank(f, i), i, f]).sort((x, y) => x[0] - y[0] || x[1] - y[1]).map(([, , f]) => f);
  }

  function drawFindings(unordered) {
    const findings = causesFirst(unordered);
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

  // The check's slot places by item key.
  function placesOf(report) {
    const byKey = new Map();
    for (const place of report.slotPlaces || []) if (!byKey.has(place.key)) byKey.set(place.key, place);
    return byKey;
  }

  // The bits a value reads as its own: a scaled value's own byte, not the scale it shares
  // with the other values of its slot.
  function ownBits(value, places) {
    const place = places.get(value.slot);
    if (!place || place.kind !== "scaled" || value.bits.length === 0) return value.bits;
    const own = value.bits[0][0];
    return value.bits.filter(([byte]) => byte === own);
  }

  // Cells from the check's values: "byte:bit" → the value that reads it as its own; two such
  // values on one cell are an overlap, whatever their widths.
  function occupancy(report) {
    const cells = new Map();
    const targets = report.findings.map((f) => targetOf(f.path)).filter((t) => t !== "");
    const colourOfKey = new Map();
    const places = placesOf(report);
    for (const value of report.values) {
      if (!colourOfKey.has(value.slot)) colourOfKey.set(value.slot, slotColour(colourOfKey.size));
      const colour = colourOfKey.get(value.slot);
      const flagged = targets.some((t) => covers(t, value.path));
      const place = places.get(value.slot);
      // A scale is not delivered by design: no cause for hatching.
      const faulty = !value.delivered && (flagged || !place || place.kind !== "scaled");
      for (const [byte, bit] of ownBits(value, places)) {
        const id = `${byte}:${bit}`;
        const taken = cells.get(id);
        if (taken) { taken.overlap = true; taken.under.push(value); continue; }
        cells.set(id, { value, colour, flagged, faulty, kind: place ? place.kind : "", overlap: false, under: [] });
      }
    }
    return { cells, colourOfKey };
  }

  function drawGrid(report, version) {
    const hadFocus = ui.grid.contains(document.activeElement);
    const { cells, colourOfKey } = occupancy(report);
    let rows = report.processDataSize || 0;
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
    ui.cellInfo.textContent = "";
    drawUnplaced(report);
    drawLegend(report, cells, colourOfKey);
    keyClippedLabels();
    placeCursor(hadFocus);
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
      const props = { role: "gridcell", tabIndex: -1, style: { "grid-row": row, "grid-column": `${column}` },
        dataset: { byte: `${byte}`, bit: `${bit}` } };
      if (at) {
        classes.push("used");
        if (at.faulty) classes.push("undelivered");
        if (at.flagged) classes.push("finding");
        if (at.overlap) classes.push("overlap");
        props.style["--slot"] = at.colour;
        props.dataset.path = at.value.path;
        props.dataset.kind = at.kind;
        props.title = `byte ${byte}, bit ${bit}: ${at.value.name} (${at.value.slot || "no key"})` +
          (at.overlap ? `; also read by ${at.under.map((v) => v.name).join(", ")}` : "");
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
      }, el("span", { className: "text" }, r.at.value.name));
      ui.grid.append(label);
    }
  }

  // The slot key beside the rows of its item's bytes, as the check places it: four rows for
  // a slot item, one row shared by the status items of one byte.
  function drawSlotKeys(report, version, colourOfKey) {
    const byRow = new Map();
    for (const place of report.slotPlaces || []) {
      if (place.bytes.length === 0) continue;
      const first = Math.min(...place.bytes);
      const span = place.bytes.length;
      const entry = byRow.get(first) || { span, keys: [] };
      entry.span = Math.max(entry.span, span);
      if (!entry.keys.some((k) => k.key === place.key)) entry.keys.push({ key: place.key, type: KIND_NAMES[place.kind] || place.kind });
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
      // Shown instead of the keys when they do not fit; the legend names them in full.
      box.dataset.summary = keys.length > 1 ? `${keys.length} items (legend)` : "(legend)";
      box.title = keys.map(({ key }) => key).join("\n");
      ui.grid.append(box);
    }
  }

  // Every typed entry of the layout that the check's values do not place on the map: those
  // the conversion dropped (no value at all) and those it reads no bits for, each with the
  // findings about it or its byte entry.
  function drawUnplaced(report) {
    ui.unplaced.replaceChildren();
    const layout = parsedLayout();
    const byPath = new Map(report.values.map((v) => [v.path, v]));
    for (const [i, byteEntry] of (Array.isArray(layout) ? layout : []).entries()) {
      const entries = byteEntry && Array.isArray(byteEntry.entries) ? byteEntry.entries : [];
      for (const [j, entry] of entries.entries()) {
        const path = `/${i}/entries/${j}`;
        const value = byPath.get(path);
        if ((value && value.bits.length > 0) || !entry || !entry.dataType) continue;
        const about = report.findings.filter((f) => covers(targetOf(f.path), path) || f.path === `/${i}/byteNumber`
          || targetOf(f.path) === `/${i}`);
        const why = about.length > 0 ? about.map((f) => `${f.code}: ${f.message}`).join("; ")
          : value ? "the script reads no bits for it" : "the conversion drops it";
        const item = el("li", { dataset: { path } },
          el("button", { type: "button", className: "link" }, `${entry.titleKey || "(no title)"} (${path})`),
          `: ${why}`);
        item.querySelector("button").addEventListener("click", () => { selectEntry(path); openEntryForm({ path }); });
        ui.unplaced.append(item);
      }
    }
    ui.unplacedBox.hidden = ui.unplaced.children.length === 0;
  }

  // One line per value on the map: its colour, the key of a label too narrow for the name,
  // the name in full, where it lies, its slot, and whether it is hidden under another.
  function drawLegend(report, cells, colourOfKey) {
    ui.legend.replaceChildren();
    const shown = new Set();
    const overlapped = new Map();
    for (const at of cells.values()) {
      shown.add(at.value);
      if (at.overlap) for (const v of [at.value, ...at.under]) overlapped.set(v, at);
    }
    const errors = errorTargets(report.findings);
    let key = 0;
    state.legendKeys = new Map();
    for (const value of report.values) {
      if (value.bits.length === 0) continue;
      const number = ++key;
      state.legendKeys.set(value.path + "\u0000" + value.name, number);
      const notes = [];
      if (!shown.has(value)) notes.push("hidden under another value");
      else if (overlapped.has(value)) notes.push("shares bits with another value");
      if (!value.delivered) notes.push("not delivered");
      if (errors.some((t) => covers(t, value.path))) notes.push("has an error");
      const bytes = [...new Set(value.bits.map(([byte]) => byte))];
      const where = value.bits.length === 1 ? `byte ${value.bits[0][0]}, bit ${value.bits[0][1]}`
        : bytes.length === 1 ? `byte ${bytes[0]}` : `bytes ${bytes.join(", ")}`;
      const button = el("button", { type: "button", className: "legend-entry", dataset: { path: value.path },
        style: { "--slot": colourOfKey.get(value.slot) || "transparent" } },
        el("span", { className: "swatch" }, `${number}`),
        el("span", { className: "name" }, value.name || "(no title)"),
        el("span", { className: "where" }, `${where} · ${value.slot || "no item"}`),
        ...(notes.length ? [el("span", { className: "notes" }, notes.join("; "))] : []));
      button.addEventListener("click", () => { selectEntry(value.path); openEntryForm({ path: value.path }); });
      // A scale is never delivered by itself: that alone is no cause for alarm.
      const alarming = notes.some((n) => n !== "not delivered");
      ui.legend.append(el("li", { className: alarming ? "marked" : "" }, button));
    }
    for (const label of ui.grid.querySelectorAll(".label")) {
      const value = report.values.find((v) => v.path === label.dataset.path && v.name === label.textContent);
      if (value) label.dataset.key = `${state.legendKeys.get(value.path + "\u0000" + value.name)}`;
    }
  }

  // A label or slot key that does not fit shows its legend number (or a summary) instead; its
  // text stays for hover, focus and assistive technology.
  function keyClippedLabels() {
    const labels = [...ui.grid.querySelectorAll(".label, .slot-key")];
    for (const label of labels) label.classList.remove("keyed");
    // All measured first, then all marked: one layout of the page, not one per label.
    const overflows = (e) => e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1;
    const clipped = labels.filter((label) => overflows(label)
      || (label.classList.contains("slot-key") && [...label.children].some(overflows)));
    for (const label of clipped) label.classList.add("keyed");
  }

  function errorTargets(findings) {
    return findings.filter((f) => f.severity === "error").map((f) => targetOf(f.path)).filter((t) => t !== "");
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
    // Word joiners: a range is not broken at its dash.
    const span = first === last ? `byte ${first}` : contiguous ? `bytes ${first}\u2060–\u2060${last}`
      : `bytes ${byteList.join(", ")}`;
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
      const errors = errorTargets((state.report && state.report.findings) || []);
      const touched = path !== "" && errors.some((t) => covers(t, path));
      const row = el("tr", { className: touched ? "error" : "", dataset: { path, name },
        style: { "--slot": colours.get(path) || "transparent" } },
        el("td", { className: "bytes" }, where),
        el("td", { className: "raw" }, raw),
        el("td", { className: "name", title: touched ? "an error finding is about this value" : "" }, name),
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
    ui.saveAnyway.hidden = true;
    if (what === "save anyway") {
      const errors = state.findings.filter((f) => f.severity === "error").length;
      if (!window.confirm(`Install the script of ${alias} although the check finds ${errors} error`
        + `${errors === 1 ? "" : "s"} in the layout? The device will not deliver those values as described.`)) {
        ui.saveAnyway.hidden = false;
        setStatus(ui.deviceStatus, "Not saved: nothing was installed.", false);
        return finish();
      }
    }
    try {
      let said = "";
      if (what === "save" || what === "save anyway") {
        const strict = what === "save" ? "?strict=true" : "";
        const text = ui.layout.value;
        try {
          await call("POST", `${API}/${seg(alias)}/${seg(version)}${strict}`, text);
        } catch (e) {
          if (e.status !== 422 || !e.data || !Array.isArray(e.data.findings)) throw e;
          if (seq !== state.deviceSeq) return;
          const errors = e.data.findings.filter((f) => f.severity === "error").length;
          setStatus(ui.deviceStatus, `Not saved: the check finds ${errors} error${errors === 1 ? "" : "s"} (see the `
            + "findings); nothing was installed. Mend them, or save anyway.", true);
          drawFindings(e.data.findings);
          ui.saveAnyway.hidden = false;
          return finish();
        }
        const kept = await keepLayout(alias, version, text);
        state.saved = text;
        const found = state.findings;
        const errors = found.filter((f) => f.severity === "error");
        const warnings = found.filter((f) => f.severity === "warning");
        const list = (fs) => fs.map((f) => `${f.code} at ${f.path || "the whole layout"}`).join("; ");
        if (what === "save anyway" && errors.length > 0) {
          said = `Installed with ${errors.length} error${errors.length === 1 ? "" : "s"}: trelvo installed the script of `
            + `${alias} although ${list(errors)}; ${kept}`;
        } else if (warnings.length > 0) {
          said = `Saved with ${warnings.length} warning${warnings.length === 1 ? "" : "s"}: trelvo installed the script `
            + `of ${alias}; ${list(warnings)}; ${kept}`;
        } else {
          said = `Saved: trelvo installed the script of ${alias}; ${kept}`;
        }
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
      setStatus(ui.deviceStatus, said || `Read what the tolq service holds for ${alias}.`, said.startsWith("Installed with"));
    } catch (e) {
      if (seq !== state.deviceSeq) return;
      showInstalled(null);
      setStatus(ui.deviceStatus, `${what[0].toUpperCase()}${what.slice(1)} failed: ${e.message}`, true);
    }
    finish();
  }

  // ---- Layouts kept in the file store ---------------------------------------------------------

  // The store's name of an alias's kept layout. Every byte of the alias outside letters,
  // digits, "-" and "_" is written as %XX (its UTF-8 bytes, upper-case hex): one alias, one
  // name, and no name that the store or a path would read otherwise ("/", ".", "..").
  function keptName(alias) {
    let name = "";
    for (const byte of new TextEncoder().encode(alias)) {
      const c = String.fromCharCode(byte);
      name += /[A-Za-z0-9_-]/.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, "0")}`;
    }
    return `${name}${KEPT_SUFFIX}`;
  }

  // The alias of a kept layout's name. A name of this page's writing decodes; one written
  // before, as the alias itself, is read as it is where that is unambiguous: it holds no "%",
  // or it does not decode.
  function aliasOfKept(name) {
    const stem = name.slice(0, -KEPT_SUFFIX.length);
    if (/^(?:[A-Za-z0-9_-]|%[0-9A-F]{2})*$/.test(stem)) {
      const bytes = [];
      for (let i = 0; i < stem.length; i++) {
        if (stem[i] === "%") { bytes.push(parseInt(stem.slice(i + 1, i + 3), 16)); i += 2; } else bytes.push(stem.charCodeAt(i));
      }
      try { return new TextDecoder("utf-8", { fatal: true }).decode(new Uint8Array(bytes)); } catch (_) { /* as written */ }
    }
    return stem;
  }

  // Keeps the saved layout, with its version, under the alias's kept name; says how that went.
  async function keepLayout(alias, version, text) {
    const name = keptName(alias);
    try {
      await call("POST", `${API}/files/${seg(name)}`, `{"version":${JSON.stringify(version)},"layout":${text}}`);
      listLayouts();
      return `the layout is kept as ${name}.`;
    } catch (e) {
      return `the layout was not kept (${e.message}).`;
    }
  }

  async function listLayouts() {
    try {
      const names = (await call("GET", `${API}/files`)).filter((n) => n.endsWith(KEPT_SUFFIX)).sort();
      ui.layoutList.replaceChildren(...names.map((name) => {
        const button = el("button", { type: "button", dataset: { name } }, `Open ${name}`);
        button.addEventListener("click", () => openLayout(name));
        return el("li", {}, button);
      }));
      setStatus(ui.layoutsStatus, names.length ? `${names.length} kept layout${names.length === 1 ? "" : "s"}.`
        : "No layout kept yet: each save keeps one.", false);
    } catch (e) {
      setStatus(ui.layoutsStatus, `The list did not load: ${e.message}`, true);
    }
    ui.main.dataset.layouts = `${Number(ui.main.dataset.layouts || 0) + 1}`;
  }

  async function openLayout(name) {
    try {
      const kept = await call("GET", `${API}/files/${seg(name)}`);
      if (!kept || !Array.isArray(kept.layout) && kept.layout !== null) throw new Error("not a kept layout");
      ui.alias.value = aliasOfKept(name);
      ui.version.value = typeof kept.version === "string" ? kept.version : ui.version.value;
      setLayoutText(formatLayout(kept.layout));
      state.saved = ui.layout.value;
      showInstalled(null);
      setStatus(ui.layoutsStatus, `Opened ${name}.`, false);
    } catch (e) {
      setStatus(ui.layoutsStatus, `${name} did not open: ${e.message}`, true);
    }
  }

  // Whether the editor holds work that no save, file or template holds.
  const unsaved = () => state.saved !== null && ui.layout.value !== state.saved;

  function newLayout() {
    if (unsaved() && !window.confirm("Discard the changes to this layout? They were not saved.")) return;
    const version = paths().version;
    const template = ui.template.value === "empty" ? [] : TEMPLATES[version] || [];
    closeEntryForm();
    setLayoutText(formatLayout(template));
    state.saved = ui.layout.value;
    state.cursor = { byte: 0, bit: 7 };
  }

  // ---- The layout as data: entries placed from the form ---------------------------------------

  function parsedLayout() {
    try { return JSON.parse(ui.layout.value); } catch (_) { return undefined; }
  }

  // The layout in the shape of the examples: a byte entry per line, an entry per line.
  function formatLayout(layout) {
    if (!Array.isArray(layout) || layout.length === 0) return layout === null ? "null" : "[]";
    const members = (o) => Object.entries(o).map(([k, v]) => `${JSON.stringify(k)}: ${JSON.stringify(v)}`).join(", ");
    // The two optional texts only where they say something.
    const optional = new Set(["functionTypeKey", "functionName"]);
    const object = (o) => {
      if (!o || typeof o !== "object" || Array.isArray(o)) return JSON.stringify(o);
      return `{${members(Object.fromEntries(Object.entries(o).filter(([k, v]) => !optional.has(k) || v !== "")))}}`;
    };
    const byteEntry = (b) => {
      if (!b || typeof b !== "object" || !Array.isArray(b.entries)) return `  ${JSON.stringify(b)}`;
      const { entries, ...rest } = b;
      const head = members(rest);
      if (entries.length === 0) return `  {${head}${head ? ", " : ""}"entries": []}`;
      return `  {${head}${head ? ", " : ""}"entries": [\n${entries.map((e) => `    ${object(e)}`).join(",\n")}]}`;
    };
    return `[\n${layout.map(byteEntry).join(",\n")}\n]`;
  }

  function setLayoutText(text) {
    ui.layout.value = text;
    state.lastInput = performance.now();
    update();
  }

  // ---- The entry form: every placement asked of the service ------------------------------------

  // The service's edit of the layout in the editor: {add} places a value, {remove} takes out
  // the entry of a JSON Pointer. Answers {status, answer}: 200 with the new layout, 422 with
  // the findings that say why not.
  async function edit(layout, change) {
    const { alias, version } = paths();
    const body = JSON.stringify({ layout, ...change });
    try {
      return { status: 200, answer: await call("POST", `${API}/${seg(alias)}/${seg(version)}/edit`, body) };
    } catch (e) {
      if (e.status === 422 && e.data && Array.isArray(e.data.findings)) return { status: 422, answer: e.data };
      throw e;
    }
  }

  function entryAt(layout, path) {
    const m = /^\/(\d+)\/entries\/(\d+)$/.exec(path || "");
    if (!m || !Array.isArray(layout)) return null;
    const byteEntry = layout[Number(m[1])];
    const entry = byteEntry && Array.isArray(byteEntry.entries) ? byteEntry.entries[Number(m[2])] : null;
    return entry && typeof entry === "object" ? { byteEntry, entry } : null;
  }

  // The check's value of an entry, and how the check read its byte entry.
  function valueOf(path) {
    return ((state.report && state.report.values) || []).find((v) => v.path === path) || null;
  }
  function byteEntryRead(path) {
    const m = /^\/(\d+)\//.exec(path || "");
    return m && state.report && state.report.byteEntries ? state.report.byteEntries[Number(m[1])] || null : null;
  }

  // "byte 12, bit 1"; "bytes 0–3"; "byte 9 and byte 11 (its scale)".
  function describeBits(bits) {
    if (!bits || bits.length === 0) return "no bits";
    if (bits.length === 1) return `byte ${bits[0][0]}, bit ${bits[0][1]}`;
    const bytes = [...new Set(bits.map(([byte]) => byte))];
    const whole = bytes.every((b) => bits.filter(([byte]) => byte === b).length === 8);
    const run = bytes[bytes.length - 1] - bytes[0] === bytes.length - 1;
    const span = bytes.length === 1 ? `byte ${bytes[0]}` : run ? `bytes ${bytes[0]}–${bytes[bytes.length - 1]}`
      : `bytes ${bytes.join(", ")}`;
    return whole ? span : `${span}, ${bits.length} bits`;
  }

  // At a free bit: a new value there. On a placed value ({path}): that entry, to change or remove.
  function openEntryForm({ byte, bit, path, type }) {
    const layout = parsedLayout();
    if (!Array.isArray(layout) && layout !== null) {
      setStatus(ui.layoutStatus, "The layout is not a JSON array: mend the text before adding entries.", true);
      return;
    }
    const found = path ? entryAt(layout, path) : null;
    state.editing = found ? path : null;
    if (found) {
      const { entry } = found;
      const value = valueOf(path);
      const read = byteEntryRead(path);
      const first = value && value.bits.length > 0 ? value.bits[0] : [read ? read.first : 0, 0];
      const dataType = String(entry.dataType || "");
      if ([...ui.entryType.options].some((o) => o.value === dataType)) ui.entryType.value = dataType;
      ui.entryByte.value = `${first[0]}`;
      ui.entryBit.value = dataType === "boolean" ? `${first[1]}` : "0";
      ui.entryTitle.value = String(entry.titleKey ?? "");
      ui.entryUnit.value = String(entry.unit ?? "");
      ui.entryFunctionType.value = String(entry.functionTypeKey ?? "");
      ui.entryFunctionName.value = String(entry.functionName ?? "");
      ui.formHeading.textContent = `Entry ${path}: ${entry.titleKey || "(no title)"}`;
      ui.entryApply.textContent = "Apply";
    } else {
      ui.entryType.value = type || state.lastType;
      ui.entryByte.value = `${byte}`;
      ui.entryBit.value = `${bit}`;
      for (const field of [ui.entryTitle, ui.entryUnit, ui.entryFunctionType, ui.entryFunctionName]) field.value = "";
      ui.formHeading.textContent = `New value at byte ${byte}, bit ${bit}`;
      ui.entryApply.textContent = "Add";
    }
    state.formBit = Number(ui.entryBit.value) || 0;
    state.original = found ? formValue() : null;
    ui.entryRemove.hidden = !found;
    ui.form.hidden = false;
    markBitField();
    askPlacement();
    ui.entryType.focus();
  }

  function closeEntryForm() {
    ui.form.hidden = true;
    state.editing = null;
    state.planned = null;
    ++state.editSeq;
    for (const cell of ui.grid.querySelectorAll(".cell.planned")) cell.classList.remove("planned");
  }

  // A boolean's bit is asked for; every other type takes whole bytes.
  function markBitField() {
    const boolean = ui.entryType.value === "boolean";
    ui.entryBit.disabled = !boolean;
    if (!boolean) ui.entryBit.value = "0";
    else if (ui.entryBit.value === "0" && state.formBit) ui.entryBit.value = `${state.formBit}`;
  }

  function formValue() {
    const add = { dataType: ui.entryType.value, byte: Math.trunc(Number(ui.entryByte.value) || 0),
      bit: ui.entryType.value === "boolean" ? Math.trunc(Number(ui.entryBit.value) || 0) : 0,
      titleKey: ui.entryTitle.value, unit: ui.entryUnit.value };
    if (ui.entryFunctionType.value.trim()) add.functionTypeKey = ui.entryFunctionType.value.trim();
    if (ui.entryFunctionName.value.trim()) add.functionName = ui.entryFunctionName.value.trim();
    return add;
  }

  // What Add would write, asked of the service for the value as filled in: the layout
  // without the entry being changed, then the value placed in it.
  async function plan() {
    let layout = parsedLayout();
    if (layout === undefined) throw new Error("the layout is not JSON");
    const value = formValue();
    const original = state.editing ? state.original : null;
    if (original && value.dataType === original.dataType && value.byte === original.byte && value.bit === original.bit) {
      // Only its texts change: the entry stays where it is, read from the bits it has.
      const { entry } = entryAt(layout, state.editing);
      entry.titleKey = value.titleKey;
      entry.unit = value.unit;
      for (const key of ["functionTypeKey", "functionName"]) {
        if (value[key]) entry[key] = value[key]; else delete entry[key];
      }
      const read = valueOf(state.editing);
      return { status: 200, answer: { layout, path: state.editing, bits: read ? read.bits : [], findings: [] } };
    }
    if (state.editing) {
      const removed = await edit(layout, { remove: state.editing });
      if (removed.status !== 200) return removed;
      layout = removed.answer.layout;
    }
    return edit(layout, { add: value });
  }

  // Asked again a moment after the last change of the form; Add waits for the answer.
  let planTimer = null;
  function askPlacement() {
    clearTimeout(planTimer);
    ui.entryApply.disabled = false;
    state.planning = new Promise((resolve) => { planTimer = setTimeout(() => showPlacement().then(resolve), 80); });
  }

  async function showPlacement() {
    const seq = ++state.editSeq;
    let planned;
    try {
      planned = await plan();
    } catch (e) {
      if (seq !== state.editSeq) return;
      state.planned = null;
      ui.entryWhere.textContent = `The service did not place it: ${e.message}`;
      ui.entryWhere.classList.add("error");
      return;
    }
    if (seq !== state.editSeq) return;
    state.planned = planned;
    for (const cell of ui.grid.querySelectorAll(".cell.planned")) cell.classList.remove("planned");
    ui.entryWhere.replaceChildren();
    if (planned.status !== 200) {
      ui.entryWhere.classList.add("error");
      ui.entryWhere.dataset.bits = "";
      ui.entryWhere.append(`Cannot be added: ${planned.answer.findings.map((f) => f.message).join(" ")}`);
      ui.entryApply.disabled = true;
      ui.form.dataset.planned = `${seq}`;
      return;
    }
    const { layout, path, bits } = planned.answer;
    const m = /^\/(\d+)\/entries\/(\d+)$/.exec(path);
    const byteEntry = layout[Number(m[1])];
    const entry = byteEntry.entries[Number(m[2])];
    const before = parsedLayout();
    const fresh = !Array.isArray(before) || layout.length > before.length;
    ui.entryWhere.classList.remove("error");
    ui.entryWhere.dataset.bits = JSON.stringify(bits);
    ui.entryWhere.append(`${fresh ? "New byte entry" : "Byte entry"} "${byteEntry.byteNumber}", entry byteNumber `
      + `${entry.byteNumber}, bitNumber "${entry.bitNumber}": read from ${describeBits(bits)}.`);
    const others = planned.answer.findings.filter((f) => covers(path, f.path));
    if (others.length > 0) ui.entryWhere.append(` Until the rest follows: ${others.map((f) => f.message).join(" ")}`);
    for (const [byte, bit] of bits) { const cell = cellAt(byte, bit); if (cell) cell.classList.add("planned"); }
    ui.entryApply.disabled = false;
    ui.form.dataset.planned = `${seq}`;
  }

  async function applyEntryForm(event) {
    event.preventDefault();
    if (ui.entryApply.disabled) return;
    const seq = state.editSeq;
    await state.planning;
    if (state.editSeq !== seq + 1 && state.editSeq !== seq) return;
    const planned = state.planned;
    if (!planned || planned.status !== 200) return;
    state.lastType = ui.entryType.value;
    closeEntryForm();
    setLayoutText(formatLayout(planned.answer.layout));
    selectInEditor(planned.answer.path);
    focusCursor();
  }

  async function removeFromForm() {
    const layout = parsedLayout();
    if (!state.editing || layout === undefined) return;
    try {
      const removed = await edit(layout, { remove: state.editing });
      if (removed.status !== 200) throw new Error(removed.answer.findings.map((f) => f.message).join(" "));
      closeEntryForm();
      setLayoutText(formatLayout(removed.answer.layout));
      focusCursor();
    } catch (e) {
      setStatus(ui.layoutStatus, `Not removed: ${e.message}`, true);
    }
  }

  // ---- Moving on the bit map -------------------------------------------------------------------

  function cellAt(byte, bit) {
    return ui.grid.querySelector(`.cell[data-byte="${byte}"][data-bit="${bit}"]`);
  }

  // One cell of the map is a tab stop; the arrow keys move it.
  function placeCursor(focus) {
    const cells = ui.grid.querySelectorAll(".cell");
    if (cells.length === 0) return;
    const rows = cells.length / 8;
    state.cursor.byte = Math.min(Math.max(state.cursor.byte, 0), rows - 1);
    state.cursor.bit = Math.min(Math.max(state.cursor.bit, 0), 7);
    for (const cell of cells) cell.tabIndex = -1;
    const cell = cellAt(state.cursor.byte, state.cursor.bit);
    cell.tabIndex = 0;
    if (focus) cell.focus();
  }

  function focusCursor() { placeCursor(true); }

  function describeCell(cell) {
    if (!cell) { ui.cellInfo.textContent = ""; return; }
    const also = cell.title.indexOf("also read by");
    ui.cellInfo.textContent = cell.getAttribute("aria-label") + (also >= 0 ? ` — ${cell.title.slice(also)}` : "");
  }

  function gridKey(event) {
    const cell = event.target.closest(".cell");
    if (!cell) return;
    const moves = { ArrowLeft: [0, 1], ArrowRight: [0, -1], ArrowUp: [-1, 0], ArrowDown: [1, 0],
      Home: [0, 7 - state.cursor.bit], End: [0, -state.cursor.bit] };
    if (moves[event.key]) {
      event.preventDefault();
      state.cursor.byte += moves[event.key][0];
      state.cursor.bit += moves[event.key][1];
      focusCursor();
    } else if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      openAtCell(cell);
    }
  }

  // What a click on a cell opens: the form of the value that reads the cell as its own, or a
  // new value there. A flag alone in its slot is delivered as the whole item, so its bits,
  // as the check gives them, are not its own: the cells around it stay open for the next flag.
  function openAtCell(cell) {
    const byte = Number(cell.dataset.byte);
    const bit = Number(cell.dataset.bit);
    state.cursor = { byte, bit };
    placeCursor(false);
    const value = cell.dataset.path ? valueOf(cell.dataset.path) : null;
    const lone = value && cell.dataset.kind === "flag" && value.bits.length > 1;
    if (value && !lone) {
      selectInGrid(targetOf(cell.dataset.path));
      selectInEditor(cell.dataset.path);
      openEntryForm({ path: cell.dataset.path });
      return;
    }
    openEntryForm({ byte, bit, type: proposedType(byte) });
  }

  // The type that fits a free cell: that of the slot the check puts on its byte, else the last chosen.
  function proposedType(byte) {
    for (const place of (state.report && state.report.slotPlaces) || []) {
      if (place.bytes.includes(byte) && KIND_TYPES[place.kind]) return KIND_TYPES[place.kind];
    }
    return state.lastType;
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
    state.saved = ex.layout;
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

  // A click on a value's label selects it in the text and opens it in the form; a click on a
  // cell opens what the cell holds (see openAtCell).
  function gridClick(event) {
    const cell = cellUnder(event);
    const target = event.target.closest("[data-path]");
    if (cell) {
      openAtCell(cell);
    } else if (target) {
      const [high] = (target.dataset.bits || "0-0").split("-").map(Number);
      state.cursor = { byte: Number(target.dataset.byte), bit: high };
      placeCursor(false);
      selectEntry(target.dataset.path);
      openEntryForm({ path: target.dataset.path });
    }
  }

  // The bit under the pointer, also where a value's label lies over it.
  function cellUnder(event) {
    const own = event.target.closest(".cell");
    if (own || event.clientX === undefined) return own;
    return document.elementsFromPoint(event.clientX, event.clientY).find((e) => e.classList.contains("cell")) || null;
  }

  ui.layout.addEventListener("input", schedule);
  ui.layout.addEventListener("click", followCaret);
  ui.layout.addEventListener("keyup", (event) => { if (event.key.startsWith("Arrow") || event.key.startsWith("Page")) followCaret(); });
  ui.version.addEventListener("input", schedule);
  ui.alias.addEventListener("input", (event) => { showInstalled(null); schedule(event); });
  ui.bytes.addEventListener("input", () => { clearTimeout(state.bytesTimer); state.bytesTimer = setTimeout(preview, DEBOUNCE_MS); });
  ui.previewButton.addEventListener("click", preview);
  ui.saveButton.addEventListener("click", () => deviceAction("save"));
  ui.saveAnyway.addEventListener("click", () => deviceAction("save anyway"));
  ui.grid.addEventListener("keydown", gridKey);
  ui.grid.addEventListener("focusin", (event) => describeCell(event.target.closest(".cell")));
  ui.grid.addEventListener("mousemove", (event) => {
    const cell = cellUnder(event);
    if (cell) describeCell(cell);
  });
  ui.form.addEventListener("submit", applyEntryForm);
  ui.form.addEventListener("keydown", (event) => {
    if (event.key === "Escape") { event.preventDefault(); closeEntryForm(); focusCursor(); }
  });
  ui.entryType.addEventListener("change", () => { markBitField(); askPlacement(); });
  for (const field of [ui.entryByte, ui.entryBit, ui.entryTitle, ui.entryUnit, ui.entryFunctionType,
    ui.entryFunctionName]) field.addEventListener("input", askPlacement);
  ui.entryRemove.addEventListener("click", removeFromForm);
  ui.entryCancel.addEventListener("click", () => { closeEntryForm(); focusCursor(); });
  ui.newButton.addEventListener("click", newLayout);
  ui.layoutsButton.addEventListener("click", listLayouts);
  window.addEventListener("resize", () => {
    clearTimeout(state.resizeTimer);
    state.resizeTimer = setTimeout(keyClippedLabels, 100);
  });
  // What a refused role left on the page no longer holds once the role changes.
  ui.role.addEventListener("change", () => {
    for (const node of [ui.deviceStatus, ui.layoutsStatus, ui.decodeStatus]) setStatus(node, "", false);
    update();
  });
  window.addEventListener("beforeunload", (event) => {
    if (!unsaved()) return;
    event.preventDefault();
    event.returnValue = "";
  });
  ui.readButton.addEventListener("click", () => deviceAction("read"));
  ui.deleteButton.addEventListener("click", () => deviceAction("delete"));
  ui.example.addEventListener("change", () => useExample(ui.example.value));
  ui.file.addEventListener("change", readFile);
  ui.grid.addEventListener("click", gridClick);

  // A new page starts from its version's template.
  ui.layout.value = formatLayout(TEMPLATES[paths().version] || []);
  state.saved = ui.layout.value;
  loadExamples().then(update);
})();

// ---- Devices view hook -------------------------------------------------------------------
// Links the Devices view at the end of the page (after the workbench's own controls in the
// tab order), and opens a record that it handed over (devices.js, OPEN_KEY) as if typed in:
// the layout, its version and its alias.
(() => {
  const OPEN_KEY = "trelvo.workbench.open";
  const link = document.createElement("a");
  link.href = "devices.html";
  link.id = "devices-link";
  link.textContent = "Devices: states, history and restore";
  const line = document.createElement("p");
  line.append(link);
  document.body.append(line);
  const handed = sessionStorage.getItem(OPEN_KEY);
  if (!handed) return;
  sessionStorage.removeItem(OPEN_KEY);
  let record;
  try { record = JSON.parse(handed); } catch (_) { return; }
  for (const [id, value] of [["alias", record.alias], ["version", record.version], ["layout", record.layout]]) {
    const input = document.getElementById(id);
    if (!input || typeof value !== "string") continue;
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }
})();
