// The Devices view: what trelvo recorded of each device against the tolq service, its
// history and the ways back. Plain JavaScript over trelvo's own routes.
"use strict";

(() => {
  const DEVICES = "/api/trelvo/devices";
  const API = "/api/trelvo/v1";
  // Where the workbench looks for a layout to open (see the end of workbench.js).
  const OPEN_KEY = "trelvo.workbench.open";

  const $ = (id) => document.getElementById(id);
  const ui = {
    main: $("devices"), role: $("role"), refresh: $("refresh-button"), restoreMissing: $("restore-missing-button"),
    listStatus: $("list-status"), rows: document.querySelector("#device-table tbody"),
    historyPanel: $("history-panel"), historyHeading: $("history-heading"),
    historyRows: document.querySelector("#history-table tbody"), historyStatus: $("history-status"),
    diff: $("diff"), entryDiff: document.querySelector("#entry-diff tbody"),
    valueDiff: document.querySelector("#value-diff tbody"),
    applyVersion: $("apply-version"), applyStrict: $("apply-strict"), applyLayout: $("apply-layout"),
    applyAliases: $("apply-aliases"), applyMore: $("apply-more"), applyButton: $("apply-button"),
    applyStatus: $("apply-status"), applyOutcomes: $("apply-outcomes"),
  };
  const state = { devices: [], history: [], alias: null };
  window.devicesView = state;

  const seg = (text) => encodeURIComponent(text);

  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === "dataset") Object.assign(node.dataset, v);
      else if (k in node) node[k] = v;
      else node.setAttribute(k, v);
    }
    node.append(...children);
    return node;
  }

  function setStatus(node, text, isError = false) {
    node.textContent = text;
    node.classList.toggle("error", isError);
  }

  function bump(name) {
    ui.main.dataset[name] = String(Number(ui.main.dataset[name] || 0) + 1);
  }

  // A refused request throws its status with the service's explanation.
  async function call(method, path, body) {
    const response = await fetch(path, { method, headers: { "X-ROLE": ui.role.value }, body });
    const text = await response.text();
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch (_) { data = text; }
    if (!response.ok) {
      const why = data && typeof data === "object" && typeof data.error === "string" ? data.error : String(text).trim();
      const error = new Error(`${response.status}: ${why || response.statusText}`);
      error.status = response.status;
      error.data = data;
      throw error;
    }
    return data;
  }

  const when = (instant) => (instant ? instant.replace("T", " ").replace(/\.\d+Z$/, " UTC") : "");
  const size = (n) => (n === null || n === undefined ? "–" : String(n));

  // ---- The list ---------------------------------------------------------------------------

  async function list() {
    let devices = [];
    try {
      devices = await call("GET", DEVICES);
      setStatus(ui.listStatus, devices.length ? "" : "No device is recorded or installed yet.");
    } catch (e) {
      devices = e.data && Array.isArray(e.data.devices) ? e.data.devices : [];
      setStatus(ui.listStatus, `The list is incomplete: ${e.message}`, true);
    }
    state.devices = devices;
    drawList(devices);
    drawApplyAliases(devices);
    bump("lists");
  }

  function drawList(devices) {
    ui.rows.replaceChildren(...devices.map((d) => {
      const actions = el("td");
      if (d.version !== null) {
        actions.append(
          el("button", { type: "button", className: "restore", onclick: () => restore(d.alias) }, "Restore"),
          " ",
          el("button", { type: "button", className: "history", onclick: () => showHistory(d.alias) }, "History"));
      }
      const stateName = d.state || "unknown";
      return el("tr", { dataset: { alias: d.alias, state: stateName } },
        el("th", { scope: "row" }, d.alias),
        el("td", {}, d.version || ""),
        el("td", {}, el("span", { className: `state state-${stateName}` }, stateName),
          d.unrecorded ? " (last change not recorded)" : ""),
        el("td", { className: "number" }, size(d.installedSize)),
        el("td", { className: "number" }, size(d.expectedSize)),
        el("td", {}, when(d.savedAt)),
        el("td", {}, d.savedBy || ""),
        actions);
    }));
  }

  async function restore(alias, index) {
    const query = index === undefined ? "" : `?to=${index}`;
    setStatus(ui.listStatus, `Restoring ${alias}…`);
    try {
      await call("POST", `${DEVICES}/${seg(alias)}/restore${query}`);
      await list();
      setStatus(ui.listStatus, index === undefined ? `Restored ${alias}.` : `Restored record ${index} of ${alias}.`);
      if (state.alias === alias) await showHistory(alias);
    } catch (e) {
      setStatus(ui.listStatus, `${alias} was not restored: ${e.message}`, true);
    }
  }

  async function restoreMissing() {
    setStatus(ui.listStatus, "Restoring every missing device…");
    try {
      const outcomes = await call("POST", `${DEVICES}/restore-missing`);
      await list();
      const failed = outcomes.filter((o) => o.status !== 204);
      setStatus(ui.listStatus, outcomes.length === 0 ? "No device was missing."
        : `Restored ${outcomes.length - failed.length} of ${outcomes.length}.` +
          failed.map((o) => ` ${o.alias}: ${o.error}`).join(""), failed.length > 0);
    } catch (e) {
      setStatus(ui.listStatus, `Nothing was restored: ${e.message}`, true);
    }
  }

  // ---- History and the diff of two records ---------------------------------------------------

  async function showHistory(alias) {
    state.alias = alias;
    ui.historyPanel.hidden = false;
    ui.historyHeading.textContent = `History of ${alias}`;
    ui.diff.hidden = true;
    try {
      state.history = await call("GET", `${DEVICES}/${seg(alias)}/history`);
      setStatus(ui.historyStatus, state.history.length ? "" : "No record is kept for this device.");
    } catch (e) {
      state.history = [];
      setStatus(ui.historyStatus, `The history did not load: ${e.message}`, true);
    }
    drawHistory(alias);
    bump("histories");
    if (state.history.length > 1) await drawDiff();
  }

  function drawHistory(alias) {
    ui.historyRows.replaceChildren(...state.history.map((r, i) => {
      const pick = (side, checked) => el("input", { type: "radio", name: `pick-${side}`, value: String(r.index), checked,
        onchange: drawDiff, "aria-label": `record ${r.index} as ${side.toUpperCase()}` });
      return el("tr", { dataset: { index: String(r.index) } },
        el("td", {}, pick("a", i === 1)),
        el("td", {}, pick("b", i === 0)),
        el("td", { className: "number" }, String(r.index)),
        el("td", {}, r.version),
        el("td", {}, when(r.savedAt)),
        el("td", {}, r.savedBy),
        el("td", { className: "number" }, String(r.scriptSize)),
        el("td", {}, `${r.errors} errors, ${r.warnings} warnings`),
        el("td", {},
          el("button", { type: "button", className: "open", onclick: () => openOnWorkbench(alias, r) }, "Open on workbench"),
          " ",
          el("button", { type: "button", className: "restore-record", onclick: () => restore(alias, r.index) }, "Restore"),
          " ",
          el("button", { type: "button", className: "use", onclick: () => useForApply(r) }, "Apply to…")));
    }));
  }

  function picked(side) {
    const input = document.querySelector(`input[name="pick-${side}"]:checked`);
    return input ? state.history.find((r) => String(r.index) === input.value) : undefined;
  }

  // Each entry by the bits it reads, in the order of the layout.
  function entriesOf(layout) {
    const found = new Map();
    for (const byteEntry of Array.isArray(layout) ? layout : []) {
      for (const entry of Array.isArray(byteEntry.entries) ? byteEntry.entries : []) {
        const key = `byte ${byteEntry.byteNumber}, bit ${entry.bitNumber}`;
        const text = [entry.dataType, entry.titleKey, entry.unit, entry.functionTypeKey, entry.functionName]
          .filter((part) => part).join(" · ");
        found.set(key, found.has(key) ? `${found.get(key)}\n${text}` : text);
      }
    }
    return found;
  }

  // What the record's script delivers, by name, as the check route tells it.
  async function valuesOf(record) {
    const report = await call("POST", `${API}/${seg(state.alias)}/${seg(record.version)}/check`,
      JSON.stringify(record.layout));
    const found = new Map();
    for (const v of report.values || []) {
      const bits = (v.bits || []).map(([b, bit]) => `${b}.${bit}`);
      const where = bits.length ? `bits ${bits[0]}${bits.length > 1 ? `…${bits[bits.length - 1]}` : ""}` : "no bits";
      found.set(v.name, `${v.delivered ? "delivered" : "not delivered"}${v.unit ? ` in ${v.unit}` : ""}, ${v.slot}, ${where}`);
    }
    return found;
  }

  function diffRows(a, b) {
    const keys = [...new Set([...a.keys(), ...b.keys()])];
    return keys.map((key) => {
      const left = a.get(key);
      const right = b.get(key);
      const change = left === undefined ? "added" : right === undefined ? "removed" : left === right ? "same" : "changed";
      return el("tr", { className: change, dataset: { key, change } },
        el("th", { scope: "row" }, key), el("td", {}, left ?? "—"), el("td", {}, right ?? "—"));
    });
  }

  async function drawDiff() {
    const a = picked("a");
    const b = picked("b");
    if (!a || !b) { ui.diff.hidden = true; return; }
    $("entry-diff-a").textContent = `A: record ${a.index}`;
    $("entry-diff-b").textContent = `B: record ${b.index}`;
    ui.entryDiff.replaceChildren(...diffRows(entriesOf(a.layout), entriesOf(b.layout)));
    ui.diff.hidden = false;
    try {
      const [valuesA, valuesB] = await Promise.all([valuesOf(a), valuesOf(b)]);
      ui.valueDiff.replaceChildren(...diffRows(valuesA, valuesB));
    } catch (e) {
      ui.valueDiff.replaceChildren();
      setStatus(ui.historyStatus, `The values could not be worked out: ${e.message}`, true);
    }
    bump("diffs");
  }

  function openOnWorkbench(alias, record) {
    sessionStorage.setItem(OPEN_KEY, JSON.stringify({
      alias, version: record.version, layout: JSON.stringify(record.layout, null, 2) }));
    window.location.href = "./";
  }

  // ---- One layout for several devices ---------------------------------------------------------

  function useForApply(record) {
    ui.applyLayout.value = JSON.stringify(record.layout, null, 2);
    ui.applyVersion.value = record.version;
    ui.applyLayout.focus();
  }

  function drawApplyAliases(devices) {
    const checked = new Set([...ui.applyAliases.querySelectorAll("input:checked")].map((i) => i.value));
    ui.applyAliases.replaceChildren(el("legend", {}, "Aliases"), ...devices.map((d) =>
      el("label", {}, el("input", { type: "checkbox", value: d.alias, checked: checked.has(d.alias) }), ` ${d.alias}`)));
  }

  async function apply() {
    let layout;
    try { layout = JSON.parse(ui.applyLayout.value); } catch (e) {
      setStatus(ui.applyStatus, `The layout is not JSON: ${e.message}`, true);
      return;
    }
    const aliases = [...ui.applyAliases.querySelectorAll("input:checked")].map((i) => i.value)
      .concat(ui.applyMore.value.split(",").map((a) => a.trim()).filter((a) => a));
    if (aliases.length === 0) { setStatus(ui.applyStatus, "Choose at least one alias.", true); return; }
    setStatus(ui.applyStatus, `Saving to ${aliases.length} device(s)…`);
    ui.applyOutcomes.replaceChildren();
    try {
      const outcomes = await call("POST", `${DEVICES}/apply`, JSON.stringify({
        version: ui.applyVersion.value, layout, aliases, strict: ui.applyStrict.checked }));
      ui.applyOutcomes.replaceChildren(...outcomes.map((o) => el("li", { dataset: { alias: o.alias, status: String(o.status) } },
        o.status === 204 ? `${o.alias}: saved` : `${o.alias}: ${o.error}`)));
      const failed = outcomes.filter((o) => o.status !== 204).length;
      setStatus(ui.applyStatus, `Saved to ${outcomes.length - failed} of ${outcomes.length}.`, failed > 0);
      await list();
    } catch (e) {
      if (e.status === 422 && e.data && Array.isArray(e.data.findings)) {
        ui.applyOutcomes.replaceChildren(...e.data.findings.filter((f) => f.severity === "error").map((f) =>
          el("li", {}, `${f.path}: ${f.message}`)));
        setStatus(ui.applyStatus, "The layout has errors; nothing was installed.", true);
      } else {
        setStatus(ui.applyStatus, `Nothing was applied: ${e.message}`, true);
      }
    }
  }

  ui.refresh.addEventListener("click", list);
  ui.restoreMissing.addEventListener("click", restoreMissing);
  ui.applyButton.addEventListener("click", apply);
  ui.role.addEventListener("change", list);
  list();
})();
