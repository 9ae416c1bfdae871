// The layout guide (layout.md, served beside the page) shown as a page: the few kinds of
// Markdown the guide uses, written as elements, never as HTML text.
"use strict";

(() => {
  const article = document.getElementById("guide");

  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    Object.assign(node, props);
    node.append(...children);
    return node;
  }

  // `code`, **bold**, [text](href) and ![alt](src) inside a line.
  function inline(text) {
    const out = [];
    const pattern = /`([^`]+)`|\*\*([^*]+)\*\*|!\[([^\]]*)\]\(([^)]+)\)|\[([^\]]+)\]\(([^)]+)\)/g;
    let last = 0;
    for (const m of text.matchAll(pattern)) {
      if (m.index > last) out.push(text.slice(last, m.index));
      if (m[1] !== undefined) out.push(el("code", {}, m[1]));
      else if (m[2] !== undefined) out.push(el("strong", {}, ...inline(m[2])));
      else if (m[4] !== undefined) out.push(el("img", { alt: m[3], src: m[4] }));
      else out.push(el("a", { href: m[6] }, ...inline(m[5])));
      last = m.index + m[0].length;
    }
    if (last < text.length) out.push(text.slice(last));
    return out;
  }

  const slug = (text) => text.toLowerCase().replace(/[`"*]/g, "").replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");
  const cells = (line) => line.trim().replace(/^\||\|$/g, "").split("|").map((c) => c.trim());

  function render(markdown) {
    const lines = markdown.split("\n");
    const nodes = [];
    let i = 0;
    while (i < lines.length) {
      const line = lines[i];
      const heading = /^(#{1,4})\s+(.*)$/.exec(line);
      if (line.startsWith("```")) {
        const code = [];
        for (i++; i < lines.length && !lines[i].startsWith("```"); i++) code.push(lines[i]);
        i++;
        nodes.push(el("pre", { className: "code-block" }, el("code", {}, code.join("\n"))));
      } else if (heading) {
        nodes.push(el(`h${heading[1].length}`, { id: slug(heading[2]) }, ...inline(heading[2])));
        i++;
      } else if (line.startsWith("|")) {
        const rows = [];
        for (; i < lines.length && lines[i].startsWith("|"); i++) rows.push(cells(lines[i]));
        const body = rows.slice(2).map((r) => el("tr", {}, ...r.map((c) => el("td", {}, ...inline(c)))));
        nodes.push(el("table", {}, el("thead", {}, el("tr", {}, ...rows[0].map((c) => el("th", {}, ...inline(c))))),
          el("tbody", {}, ...body)));
      } else if (/^\s*- /.test(line)) {
        const list = el("ul");
        let item = null;
        let nested = null;
        for (; i < lines.length && /^\s*(- |\S)/.test(lines[i]) && lines[i].trim() !== ""; i++) {
          const m = /^(\s*)- (.*)$/.exec(lines[i]);
          if (m && m[1].length > 0 && item) {
            if (!nested) { nested = el("ul"); item.append(nested); }
            nested.append(el("li", {}, ...inline(m[2])));
          } else if (m) {
            item = el("li", {}, ...inline(m[2]));
            nested = null;
            list.append(item);
          } else if (item) {
            item.append(" ", ...inline(lines[i].trim()));
          }
        }
        nodes.push(list);
      } else if (line.trim() === "") {
        i++;
      } else {
        const text = [];
        for (; i < lines.length && lines[i].trim() !== "" && !/^(#|```|\||\s*- )/.test(lines[i]); i++) text.push(lines[i].trim());
        nodes.push(el("p", {}, ...inline(text.join(" "))));
      }
    }
    return nodes;
  }

  fetch("layout.md").then((r) => (r.ok ? r.text() : Promise.reject(new Error(`${r.status}`)))).then((text) => {
    article.replaceChildren(...render(text));
    article.dataset.rendered = "1";
    // The page was drawn after the browser looked for the anchor: look again.
    if (location.hash) {
      const target = document.getElementById(decodeURIComponent(location.hash.slice(1)));
      if (target) target.scrollIntoView();
    }
  }, (e) => { article.replaceChildren(el("p", {}, `The guide did not load: ${e.message}`)); });
})();
