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
  // The store's name of a kept layout: <alias>.layout.json.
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
    cursor: { byte: 0, bit: 7 }, editing: null };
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
        // A narrower value on a cell is one that depends on fewer bits (a scaled byte over its
        // scale): that is no overlap. Two values of one width read the same bits.
        if (taken && taken.value.bits.length < width) continue;
        if (taken && taken.value.bits.length === width) { taken.overlap = true; taken.under.push(value); continue; }
        cells.set(id, { value, colour, flagged, overlap: false, under: [] });
      }
    }
    return { cells, colourOfKey };
  }

  function drawGrid(report, version) {
    const hadFocus = ui.grid.contains(document.activeElement);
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
        if (!at.value.delivered) classes.push("undelivered");
        if (at.flagged) classes.push("finding");
        if (at.overlap) classes.push("overlap");
        props.style["--slot"] = at.colour;
        props.dataset.path = at.value.path;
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
        item.querySelector("button").addEventListener("click", () => selectEntry(path));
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
        said = `Saved: trelvo installed the script of ${alias}; ${await keepLayout(alias, version, text)}`;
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

  // ---- Layouts kept in the file store ---------------------------------------------------------

  // Keeps the saved layout, with its version, as <alias>.layout.json; says how that went.
  async function keepLayout(alias, version, text) {
    const name = `${alias}${KEPT_SUFFIX}`;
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
      ui.alias.value = name.slice(0, -KEPT_SUFFIX.length);
      ui.version.value = typeof kept.version === "string" ? kept.version : ui.version.value;
      setLayoutText(formatLayout(kept.layout));
      showInstalled(null);
      setStatus(ui.layoutsStatus, `Opened ${name}.`, false);
    } catch (e) {
      setStatus(ui.layoutsStatus, `${name} did not open: ${e.message}`, true);
    }
  }

  function newLayout() {
    const version = paths().version;
    const template = ui.template.value === "empty" ? [] : TEMPLATES[version] || [];
    closeEntryForm();
    setLayoutText(formatLayout(template));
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
    const object = (o) => `{${members(o)}}`;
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

  // A byte entry's bytes: [first, last], or null when its byteNumber is no byte or range.
  function bytesOf(byteEntry) {
    const m = /^\s*(\d+)\s*(?:-\s*(\d+)\s*)?$/.exec(String(byteEntry && byteEntry.byteNumber));
    if (!m) return null;
    return [Number(m[1]), m[2] === undefined ? Number(m[1]) : Number(m[2])];
  }

  // Where an entry of `type` on byte `byte` goes, as the guide's recipes lay it out: into the
  // byte entry already holding that byte where the type may share it, else into a new one: a
  // float the range of its slot, a UInt16 the slot's first two bytes, "v2" UInt8/Int8 a single
  // byte (a group of four), "v2" booleans the range of their slot, "v1" status bits a single
  // byte, every other "v1" value the range of its slot.
  function placement(layout, version, type, byte) {
    const slot = byte - (byte % 4);
    const whole = type === "Float 32" || type === "UInt16";
    let wanted;
    if (version === "v1" && byte >= V1_STATUS_FROM) wanted = [byte, byte];
    else if (type === "Float 32") wanted = [slot, slot + 3];
    else if (type === "UInt16") wanted = [slot, slot + 1];
    else if (version === "v2" && (type === "UInt8" || type === "Int8")) wanted = [byte, byte];
    else wanted = [slot, slot + 3];
    const index = layout.findIndex((b) => {
      const bytes = bytesOf(b);
      if (!bytes || !Array.isArray(b.entries)) return false;
      if (whole) return bytes[0] === wanted[0] && bytes[1] === wanted[1];
      return bytes[0] <= byte && byte <= bytes[1];
    });
    const bytes = index >= 0 ? bytesOf(layout[index]) : wanted;
    const range = bytes[0] !== bytes[1];
    return { index, bytes, byteNumber: range ? byte - bytes[0] : byte,
      text: range ? `${bytes[0]}-${bytes[1]}` : `${bytes[0]}` };
  }

  function describePlacement(p, created) {
    const relative = p.bytes[0] !== p.bytes[1] ? `, byteNumber ${p.byteNumber} counted from byte ${p.bytes[0]}` : "";
    return `${created ? "New byte entry" : "Byte entry"} "${p.text}"${relative}.`;
  }

  // Adds the entry; byte entries stay in the order of their first byte, as a "v2" group needs.
  function placeEntry(layout, version, fields) {
    const p = placement(layout, version, fields.dataType, fields.byte);
    const entry = { byteNumber: fields.dataType === "Float 32" || fields.dataType === "UInt16" ? 0 : p.byteNumber,
      bitNumber: fields.bit, dataType: fields.dataType, titleKey: fields.title };
    if (fields.functionTypeKey) entry.functionTypeKey = fields.functionTypeKey;
    if (fields.functionName) entry.functionName = fields.functionName;
    entry.unit = fields.unit;
    if (p.index >= 0) {
      layout[p.index].entries.push(entry);
      return `/${p.index}/entries/${layout[p.index].entries.length - 1}`;
    }
    let at = layout.findIndex((b) => { const bytes = bytesOf(b); return bytes && bytes[0] > p.bytes[0]; });
    if (at < 0) at = layout.length;
    layout.splice(at, 0, { byteNumber: p.text, entries: [entry] });
    return `/${at}/entries/0`;
  }

  function removeEntry(layout, path) {
    const [, i, j] = /^\/(\d+)\/entries\/(\d+)$/.exec(path).map(Number);
    layout[i].entries.splice(j, 1);
    if (layout[i].entries.length === 0) layout.splice(i, 1);
  }

  function entryAt(layout, path) {
    const m = /^\/(\d+)\/entries\/(\d+)$/.exec(path || "");
    if (!m || !Array.isArray(layout)) return null;
    const byteEntry = layout[Number(m[1])];
    const entry = byteEntry && Array.isArray(byteEntry.entries) ? byteEntry.entries[Number(m[2])] : null;
    return entry && typeof entry === "object" ? { byteEntry, entry } : null;
  }

  // ---- The entry form ------------------------------------------------------------------------

  const defaultBit = (type, bit) => (type === "boolean" ? `${bit}` : type === "UInt16" ? "16" : "0");

  // At a free bit: a new entry there. On a placed value ({path}): that entry, to change or remove.
  function openEntryForm({ byte, bit, path }) {
    const layout = parsedLayout();
    if (!Array.isArray(layout) && layout !== null) {
      setStatus(ui.layoutStatus, "The layout is not a JSON array: mend the text before adding entries.", true);
      return;
    }
    const found = path ? entryAt(layout, path) : null;
    state.editing = found ? path : null;
    if (found) {
      const { byteEntry, entry } = found;
      const bytes = bytesOf(byteEntry) || [0, 0];
      const type = String(entry.dataType || "boolean");
      ui.entryType.value = [...ui.entryType.options].some((o) => o.value === type) ? type : "boolean";
      ui.entryByte.value = `${bytes[0] === bytes[1] ? bytes[0] : bytes[0] + (Number(entry.byteNumber) || 0)}`;
      ui.entryBit.value = String(entry.bitNumber ?? "0");
      ui.entryTitle.value = String(entry.titleKey ?? "");
      ui.entryUnit.value = String(entry.unit ?? "");
      ui.entryFunctionType.value = String(entry.functionTypeKey ?? "");
      ui.entryFunctionName.value = String(entry.functionName ?? "");
      ui.formHeading.textContent = `Entry ${path}: ${entry.titleKey || "(no title)"}`;
      ui.entryApply.textContent = "Apply";
    } else {
      ui.entryType.value = byte >= V1_STATUS_FROM && paths().version === "v1" ? "boolean" : ui.entryType.value;
      ui.entryByte.value = `${byte}`;
      ui.entryBit.value = defaultBit(ui.entryType.value, bit);
      for (const field of [ui.entryTitle, ui.entryUnit, ui.entryFunctionType, ui.entryFunctionName]) field.value = "";
      ui.formHeading.textContent = `New entry at byte ${byte}, bit ${bit}`;
      ui.entryApply.textContent = "Add";
    }
    state.formBit = bit ?? 0;
    ui.entryRemove.hidden = !found;
    ui.form.hidden = false;
    showPlacement();
    ui.entryType.focus();
  }

  function closeEntryForm() {
    ui.form.hidden = true;
    state.editing = null;
  }

  function formFields() {
    return { dataType: ui.entryType.value, byte: Math.max(0, Math.trunc(Number(ui.entryByte.value) || 0)),
      bit: ui.entryBit.value.trim(), title: ui.entryTitle.value, unit: ui.entryUnit.value,
      functionTypeKey: ui.entryFunctionType.value.trim(), functionName: ui.entryFunctionName.value.trim() };
  }

  function showPlacement() {
    const layout = parsedLayout();
    const rest = Array.isArray(layout) ? layout : [];
    if (state.editing) removeEntry(rest, state.editing);
    const p = placement(rest, paths().version, ui.entryType.value, formFields().byte);
    ui.entryWhere.textContent = describePlacement(p, p.index < 0);
  }

  function applyEntryForm(event) {
    event.preventDefault();
    const layout = parsedLayout();
    const edited = Array.isArray(layout) ? layout : [];
    if (state.editing) removeEntry(edited, state.editing);
    const path = placeEntry(edited, paths().version, formFields());
    closeEntryForm();
    setLayoutText(formatLayout(edited));
    selectInEditor(path);
    focusCursor();
  }

  function removeFromForm() {
    const layout = parsedLayout();
    if (!state.editing || !Array.isArray(layout)) return;
    removeEntry(layout, state.editing);
    closeEntryForm();
    setLayoutText(formatLayout(layout));
    focusCursor();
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

  // Whether a cell is the entry's own place: a boolean alone in its item is drawn over the
  // item's 32 bits (that is what the script delivers), but its other bits stay free to add
  // the flags that complete the slot.
  function ownsCell(path, byte, bit) {
    const found = entryAt(parsedLayout(), path);
    if (!found || found.entry.dataType !== "boolean") return true;
    const bytes = bytesOf(found.byteEntry);
    if (!bytes) return true;
    const own = bytes[0] === bytes[1] ? bytes[0] : bytes[0] + (Number(found.entry.byteNumber) || 0);
    return own === byte && String(Number(found.entry.bitNumber) || 0) === `${bit}`;
  }

  function openAtCell(cell) {
    const byte = Number(cell.dataset.byte);
    const bit = Number(cell.dataset.bit);
    state.cursor = { byte, bit };
    placeCursor(false);
    if (cell.dataset.path && ownsCell(cell.dataset.path, byte, bit)) {
      selectInGrid(targetOf(cell.dataset.path));
      openEntryForm({ path: cell.dataset.path });
    } else {
      openEntryForm({ byte, bit });
    }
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

  // A click on a value selects it in the text and opens it in the form; on a free bit, the
  // form adds an entry there.
  function gridClick(event) {
    const cell = event.target.closest(".cell");
    const target = event.target.closest("[data-path]");
    if (target && !cell) {
      const [high] = (target.dataset.bits || "0-0").split("-").map(Number);
      state.cursor = { byte: Number(target.dataset.byte), bit: high };
      placeCursor(false);
      selectEntry(target.dataset.path);
      openEntryForm({ path: target.dataset.path });
    } else if (cell) {
      if (cell.dataset.path && ownsCell(cell.dataset.path, Number(cell.dataset.byte), Number(cell.dataset.bit))) {
        selectInEditor(cell.dataset.path);
      }
      openAtCell(cell);
    }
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
  ui.grid.addEventListener("mouseover", (event) => {
    const cell = event.target.closest(".cell");
    if (cell) describeCell(cell);
  });
  ui.form.addEventListener("submit", applyEntryForm);
  ui.form.addEventListener("keydown", (event) => {
    if (event.key === "Escape") { event.preventDefault(); closeEntryForm(); focusCursor(); }
  });
  ui.entryType.addEventListener("change", () => {
    ui.entryBit.value = defaultBit(ui.entryType.value, state.formBit);
    showPlacement();
  });
  ui.entryByte.addEventListener("input", showPlacement);
  ui.entryRemove.addEventListener("click", removeFromForm);
  ui.entryCancel.addEventListener("click", () => { closeEntryForm(); focusCursor(); });
  ui.newButton.addEventListener("click", newLayout);
  ui.layoutsButton.addEventListener("click", listLayouts);
  window.addEventListener("resize", () => {
    clearTimeout(state.resizeTimer);
    state.resizeTimer = setTimeout(keyClippedLabels, 100);
  });
  ui.readButton.addEventListener("click", () => deviceAction("read"));
  ui.deleteButton.addEventListener("click", () => deviceAction("delete"));
  ui.example.addEventListener("change", () => useExample(ui.example.value));
  ui.file.addEventListener("change", readFile);
  ui.grid.addEventListener("click", gridClick);

  // A new page starts from its version's template.
  ui.layout.value = formatLayout(TEMPLATES[paths().version] || []);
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
