// Polls /state and draws it. Everything a sender controls (typed text, key
// names, refused bytes) goes in through textContent, never as markup.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const POLL_MS = 100;
const KIND = { leftclick: "left", leftdown: "left", rightclick: "right",
               middleclick: "middle", middledown: "middle", press: "key", down: "key" };

function $(id) { return document.getElementById(id); }

function set(id, text) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
}

function list(values) { return values.length ? values.join(", ") : "none"; }

function hex(n) {
  return typeof n === "number" ? n + " (0x" + n.toString(16) + ")" : String(n);
}

function draw(s) {
  const [w, h] = s.screen;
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
  $("trail").setAttribute("points", s.view.trail.map((q) => q[0] + "," + q[1]).join(" "));
  const marks = $("marks");
  // Keys as squares under the buttons' circles, so both show at one place.
  const ordered = s.view.marks.filter((m) => KIND[m[0]] === "key")
    .concat(s.view.marks.filter((m) => KIND[m[0]] !== "key"));
  marks.replaceChildren(...ordered.map(([verb, mx, my]) => {
    const kind = KIND[verb] || "key";
    let c;
    if (kind === "key") {
      c = document.createElementNS(SVG, "rect");
      const side = Math.round(r * 2.2);
      c.setAttribute("x", mx - side / 2);
      c.setAttribute("y", my - side / 2);
      c.setAttribute("width", side);
      c.setAttribute("height", side);
    } else {
      c = document.createElementNS(SVG, "circle");
      c.setAttribute("cx", mx);
      c.setAttribute("cy", my);
      c.setAttribute("r", Math.round(r * 0.7));
    }
    c.setAttribute("class", "mark " + kind);
    const t = document.createElementNS(SVG, "title");
    t.textContent = verb + " at " + mx + ", " + my;
    c.appendChild(t);
    return c;
  }));
  set("screen-size", w + " x " + h);
  set("pointer-at", x + ", " + y);
  set("buttons", list(s.buttons));
  set("keys", list(s.keys.map(String)));
  set("wheel", String(s.wheel));
  set("vidpid", s.vid === null ? "not set" : hex(s.vid) + " / " + hex(s.pid));
  set("resets", s.reboots + ", " + s.factory_resets);
  set("total", String(s.total));
  set("malformed", String(s.malformed));
  set("text", s.text);
  const rows = Object.keys(s.counts).sort().map((verb) => {
    const tr = document.createElement("tr");
    for (const v of [verb, String(s.counts[verb])]) {
      const td = document.createElement("td");
      td.textContent = v;
      tr.appendChild(td);
    }
    return tr;
  });
  $("counts").tBodies[0].replaceChildren(...rows);
  const refused = s.view.refused.map(([reason, shown]) => reason + ": " + shown);
  $("refused").replaceChildren(...(refused.length ? refused : ["none"]).map((line) => {
    const li = document.createElement("li");
    li.textContent = line;
    return li;
  }));
  document.body.dataset.total = s.total + s.malformed;
}

async function poll() {
  const status = $("status");
  try {
    const answer = await fetch("/state", { cache: "no-store" });
    if (!answer.ok) throw new Error("HTTP " + answer.status);
    draw(await answer.json());
    status.textContent = "live";
    status.className = "status live";
  } catch (err) {
    status.textContent = "box not reachable (" + err.message + ")";
    status.className = "status";
  }
  setTimeout(poll, POLL_MS);
}

poll();
