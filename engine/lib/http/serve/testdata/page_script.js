// Runs the script of a listing page over a small stand-in for a browser's
// document: the page loads with the query SEARCH, then TYPED is typed into
// the filter box and cleared again. Prints what the script did as JSON.
//
//   node page_script.js PAGE.html SEARCH TYPED
"use strict";
const fs = require("fs");
const vm = require("vm");

const [page, search, typed] = process.argv.slice(2);
const html = fs.readFileSync(page, "utf8");
const script = /<script>([\s\S]*?)<\/script>/.exec(html)[1];
const text = (s) =>
  s.replace(/<[^>]*>/g, "").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&#34;/g, '"')
    .replace(/&#39;/g, "'").replace(/&amp;/g, "&");

function element(attrs, content) {
  return {
    attrs,
    textContent: content,
    style: { display: "" },
    getAttribute(name) { return this.attrs[name]; },
    setAttribute(name, value) { this.attrs[name] = value; },
  };
}

const rows = [...html.matchAll(/<tr class="entry">([\s\S]*?)<\/tr>/g)].map((m) => {
  const cell = element({}, text(/<td class="name">([\s\S]*?)<\/td>/.exec(m[1])[1]));
  const row = element({}, "");
  row.querySelector = (sel) => (sel === "td.name" ? cell : null);
  row.name = cell.textContent;
  return row;
});
const links = [...html.matchAll(/<th[^>]*><a href="([^"]*)"/g)].map((m) => element({ href: text(m[1]) }, ""));
const sizes = [...html.matchAll(/<span class="bytes">([^<]*)<\/span>/g)].map((m) => element({}, m[1]));
const times = [...html.matchAll(/<time datetime="([^"]*)">([^<]*)<\/time>/g)].map((m) =>
  element({ datetime: text(m[1]) }, text(m[2])));
const filter = {
  value: "",
  focused: false,
  listeners: {},
  addEventListener(type, fn) { this.listeners[type] = fn; },
  focus() { this.focused = true; },
};
const found = { "tr.entry": rows, "th a": links, "span.bytes": sizes, time: times };
const windowListeners = {};
const document = {
  getElementById: (id) => (id === "filter" ? filter : null),
  querySelectorAll: (sel) => found[sel] || [],
};
const window = { location: { search }, addEventListener: (type, fn) => { windowListeners[type] = fn; } };

vm.runInNewContext(script, { document, window, URLSearchParams });
windowListeners.load();
const shown = () => rows.filter((r) => r.style.display !== "none").map((r) => r.name);
const out = {
  focused: filter.focused,
  loaded: shown(),
  links: links.map((l) => l.attrs.href),
  sizes: sizes.map((s) => s.textContent),
  times: times.map((t) => t.textContent),
};
filter.value = typed;
filter.listeners.input();
out.filtered = shown();
filter.value = "";
filter.listeners.input();
out.cleared = shown();
console.log(JSON.stringify(out));
