// Polls /state and draws it. Everything a sender controls (typed text, key
// names, refused bytes) goes in through textContent, never as markup.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const POLL_MS = 100;
const KIND = { leftclick: "left", leftdown: "left", rightclick: "right",
               middleclick: "middle", middledown: "middle", press: "key", down: "key",
               reboot: "reboot", reset: "reset" };
const NAMES = { reboot: "reboot", reset: "factory reset" };

function $(id) { return document.getElementById(id); }

function set(id, text) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
}

function list(values) { return values.length ? values.join(", ") : "none"; }

// A code is said to be one ("5 (code)"), so that it does not read as the 5 key;
// a code beyond a double's exact range comes as an all-digit string.
function keyText(k) {
  return typeof k === "number" || /^-?[0-9]+$/.test(k) ? String(k) + " (code)" : String(k);
}

// Integers beyond a double's exact range come as decimal strings (?ints=text).
function hex(n) {
  try {
    return String(n) + " (0x" + BigInt(n).toString(16) + ")";
  } catch (err) {
    return String(n);
  }
}

function el(name, attrs, text) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function html(name, text, cls) {
  const e = document.createElement(name);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

// The path as runs of moves: drawn as a drag where a button was held at
// both ends of a step, as a plain move elsewhere.
function drawTrail(trail) {
  const runs = [];
  let run = null;
  for (let i = 1; i < trail.length; i++) {
    const drag = Boolean(trail[i - 1][2] && trail[i][2]);
    if (!run || run.drag !== drag) {
      run = { drag, points: [trail[i - 1]] };
      runs.push(run);
    }
    run.points.push(trail[i]);
  }
  $("trail").replaceChildren(...runs.map((r) => el("polyline", {
    class: r.drag ? "drag" : "move",
    points: r.points.map((q) => q[0] + "," + q[1]).join(" "),
  })));
}

// Marks at one spot are spread on rings around it, each with a thin line
// back to the spot, so none hides another.
function drawMarks(marks, r) {
  const seen = new Map();
  const side = Math.round(r * 2.2);
  const nodes = [];
  for (const m of marks) {
    const [verb, mx, my] = m;
    const label = m.length > 3 ? String(m[3]) : "";
    const kind = KIND[verb] || "key";
    const spot = mx + "," + my;
    const k = seen.get(spot) || 0;
    seen.set(spot, k + 1);
    let x = mx, y = my, angle = -Math.PI / 4;
    if (k > 0) {
      const ring = Math.ceil(k / 8);
      angle = (k - 1) * Math.PI / 4 + (ring - 1) * Math.PI / 8 + Math.PI / 8;
      x = mx + Math.cos(angle) * side * 1.8 * ring;
      y = my + Math.sin(angle) * side * 1.8 * ring;
      nodes.push(el("line", { class: "tether", x1: mx, y1: my, x2: x, y2: y }));
    }
    const g = el("g", { class: "mark " + kind, "data-verb": verb, "data-label": label });
    if (kind === "key") {
      g.appendChild(el("rect", { x: x - side / 2, y: y - side / 2, width: side, height: side }));
    } else if (kind === "reboot" || kind === "reset") {
      const d = side * 0.75;
      g.appendChild(el("polygon", {
        points: [[x, y - d], [x + d, y], [x, y + d], [x - d, y]].map((p) => p.join(",")).join(" "),
      }));
    } else {
      g.appendChild(el("circle", { cx: x, cy: y, r: Math.round(r * 0.8) }));
    }
    // Keys by name, reboots and resets by word; the buttons by colour. The
    // label points away from the spot, where the other marks are not.
    const shown = kind === "key" ? label : (NAMES[verb] || "");
    if (shown) {
      const cos = Math.cos(angle);
      g.appendChild(el("text", {
        x: x + cos * side * 0.8, y: y + Math.sin(angle) * side * 0.8,
        "text-anchor": cos > 0.3 ? "start" : cos < -0.3 ? "end" : "middle",
        "dominant-baseline": "middle", "font-size": Math.round(side * 0.9) }, shown));
    }
    g.appendChild(el("title", {}, verb + (label ? " " + label : "") + " at " + mx + ", " + my));
    nodes.push(g);
  }
  $("marks").replaceChildren(...nodes);
}

function drawEvents(events) {
  const rows = events.slice().reverse().map(([t, verb, shown, reason]) => {
    const li = html("li", undefined, verb === "refused" ? "refused" : "");
    li.appendChild(html("span", Number(t).toFixed(3) + " s", "time"));
    li.appendChild(html("span", verb, "verb"));
    li.appendChild(html("span", shown, "shown"));
    if (reason) li.appendChild(html("span", reason, "reason"));
    return li;
  });
  $("events").replaceChildren(...(rows.length ? rows : [html("li", "none")]));
}

function drawRefused(refused) {
  const rows = refused.map((r) => {
    const [reason, shown] = r;
    const count = r.length > 2 ? r[2] : 1;
    const li = html("li", reason + ": " + shown);
    if (count > 1) li.appendChild(html("span", " \u00d7" + count, "count"));
    return li;
  });
  $("refused").replaceChildren(...(rows.length ? rows : [html("li", "none")]));
}

function drawText(text, total) {
  const pre = $("text");
  if (pre.textContent !== text) {
    pre.textContent = text;
    pre.scrollTop = pre.scrollHeight;  // the latest typed, not the start
  }
  const length = total === undefined ? text.length : total;
  set("text-length", length === text.length ? length + " characters"
    : length + " characters, the last " + text.length + " shown");
}

function draw(s) {
  const [w, h] = s.screen.map(Number);
  const [x, y] = s.pointer;
  const svg = $("screen");
  const box = "0 0 " + w + " " + h;
  if (svg.getAttribute("viewBox") !== box) {
    svg.setAttribute("viewBox", box);
    for (const a of ["width", "height"]) $("backdrop").setAttribute(a, a === "width" ? w : h);
  }
  const r = Math.max(4, Math.round(Math.min(w, h) / 60));
  const p = $("pointer");
  p.setAttribute("cx", x);
  p.setAttribute("cy", y);
  p.setAttribute("r", Math.round(r * 1.6));
  p.dataset.x = x;
  p.dataset.y = y;
  for (const [id, a] of [["cross-h", [0, y, w, y]], ["cross-v", [x, 0, x, h]]]) {
    const line = $(id);
    ["x1", "y1", "x2", "y2"].forEach((k, i) => line.setAttribute(k, a[i]));
  }
  const view = s.view;
  drawTrail(view.trail);
  drawMarks(view.marks, r);
  drawEvents(view.events || []);
  drawRefused(view.refused);
  drawText(s.text, view.text_length);
  set("screen-size", w + " x " + h);
  set("pointer-at", x + ", " + y);
  set("buttons", list(s.buttons));
  // /state names the first keys held, each shortened; keys_held counts them all.
  const more = (view.keys_held || 0) - s.keys.length;
  set("keys", list(s.keys.map(keyText)) + (more > 0 ? " and " + more + " more" : ""));
  set("wheel", String(s.wheel));
  set("vidpid", s.vid === null ? "not set" : hex(s.vid) + " / " + hex(s.pid));
  set("resets", s.reboots + ", " + s.factory_resets);
  set("total", String(s.total));
  set("malformed", String(s.malformed));
  // Datagrams the system dropped before the box could read them, where the
  // box can count them; the row stays hidden where it cannot.
  const drops = s.kernel_drops ?? view.kernel_drops;
  $("drops-row").hidden = drops === undefined || drops === null;
  $("drops-value").hidden = $("drops-row").hidden;
  if (!$("drops-row").hidden) set("drops-value", String(drops));
  const rows = Object.keys(s.counts).sort().map((verb) => {
    const tr = document.createElement("tr");
    for (const v of [verb, String(s.counts[verb])]) tr.appendChild(html("td", v));
    return tr;
  });
  $("counts").tBodies[0].replaceChildren(...rows);
  document.body.dataset.total = s.total + s.malformed;
}

let shown = null;
let polls = 0;

async function poll() {
  const status = $("status");
  try {
    const answer = await fetch("/state?ints=text", { cache: "no-store" });
    if (!answer.ok) throw new Error("HTTP " + answer.status);
    const body = await answer.text();
    if (body !== shown) {  // drawn again only when something changed
      draw(JSON.parse(body));
      shown = body;
    }
    document.body.dataset.polls = ++polls;  // answered polls, for a test to wait on
    status.textContent = "live";
    status.className = "status live";
  } catch (err) {
    status.textContent = "box not reachable (" + err.message + ")";
    status.className = "status";
  }
  setTimeout(poll, POLL_MS);
}

poll();
