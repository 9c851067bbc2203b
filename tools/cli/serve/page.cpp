#include "page.h"

namespace vexa_serve {

// One page for both views: "/" lists the instances, "/instance/N" shows one.
// Frames come from the server's own stream and frame addresses; the script
// fetches nothing from anywhere else. Every address it uses is under the
// page's own root, so that it works as well behind a proxy's path
// (https://host/vexa/ and https://host/vexa/instance/N).
const std::string& page_html() {
    static const std::string page = R"PAGE(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>vexa serve</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body { font: 14px system-ui, sans-serif; margin: 0; background: #1e1f22; color: #ddd; }
header { padding: 10px 16px; background: #2b2d31; display: flex; gap: 16px; align-items: center; }
header a { color: #9cf; text-decoration: none; }
main { padding: 16px; }
.tiles { display: flex; flex-wrap: wrap; gap: 16px; }
.tile { background: #2b2d31; border-radius: 6px; padding: 8px; width: 200px; cursor: pointer; color: inherit;
        text-decoration: none; }
.tile img, .tile .none { width: 200px; height: 150px; object-fit: contain; background: #111; display: block; }
.tile .none { display: flex; align-items: center; justify-content: center; color: #777; }
.state { font-size: 12px; color: #aaa; margin-top: 4px; }
.running { color: #7c7; }
#view { display: flex; gap: 16px; align-items: flex-start; }
#screen { max-width: calc(100vw - 300px); max-height: calc(100vh - 90px); background: #111; cursor: crosshair;
          user-select: none; -webkit-user-drag: none; touch-action: none; }
#side { width: 240px; display: flex; flex-direction: column; gap: 8px; }
#side button { padding: 6px; }
#readout, #sent { font-family: ui-monospace, monospace; background: #2b2d31; padding: 6px; border-radius: 4px;
                  min-height: 1.4em; word-break: break-all; }
#swatch { display: inline-block; width: 1em; height: 1em; vertical-align: middle; border: 1px solid #888; }
</style></head>
<body>
<header><a href="/">vexa serve</a><span id="title"></span></header>
<main id="main"></main>
<script>
"use strict";
// The page's root, "/" or a proxy's "/vexa/"; under("/v1/...") is the address under it.
const root = location.pathname.replace(/instance\/\d+$/, "").replace(/\/?$/, "/");
const under = path => root + path.slice(1);
document.querySelector("header a").href = root;
const main = document.getElementById("main");
const title = document.getElementById("title");

function api(path, options) {
  return fetch(under(path), Object.assign({cache: "no-store", credentials: "same-origin"}, options || {}));
}

async function json(path, options) {
  const answer = await api(path, options);
  const body = await answer.json();
  if (!answer.ok) throw new Error(body.error + ": " + body.reason);
  return body;
}

function element(tag, attributes, children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attributes || {})) {
    if (k === "text") e.textContent = v; else e.setAttribute(k, v);
  }
  for (const c of children || []) e.appendChild(c);
  return e;
}

// --- The list: a tile per instance, its thumbnail live -------------------
async function showList() {
  title.textContent = "instances";
  let listed;
  try { listed = (await json("/v1/instances")).instances; }
  catch (e) { main.textContent = String(e); return; }
  const tiles = element("div", {class: "tiles", id: "tiles"});
  for (const i of listed) {
    const picture = i.running
      ? element("img", {src: under("/v1/instances/" + i.index + "/stream?fps=2&scale=4&quality=60"), alt: i.name})
      : element("div", {class: "none", text: "not running"});
    const state = i.running ? "running, " + i.width + "x" + i.height : "not running";
    tiles.appendChild(element("a", {class: "tile", href: under("/instance/" + i.index), id: "tile-" + i.index}, [
      picture,
      element("div", {text: i.index + ": " + i.name}),
      element("div", {class: "state" + (i.running ? " running" : ""), text: state}),
    ]));
  }
  if (!listed.length) tiles.textContent = "no instance folders in the install directory";
  main.replaceChildren(tiles);
  // The states are asked again every few seconds; a change draws the tiles anew.
  const shape = list => JSON.stringify(list.map(i => [i.index, i.running, i.width, i.height]));
  const timer = setInterval(async () => {
    try {
      const now = (await json("/v1/instances")).instances;
      if (shape(now) !== shape(listed)) { clearInterval(timer); showList(); }
    } catch (e) { /* the server may be restarting: asked again next time */ }
  }, 5000);
}

// --- One instance: its live frames, the mouse and keys sent to it ---------
async function showInstance(index) {
  title.textContent = "instance " + index;
  let info;
  try {
    info = (await json("/v1/instances")).instances.find(i => i.index === index);
  } catch (e) { main.textContent = String(e); return; }
  if (!info || !info.running) { main.textContent = "instance " + index + " is not running"; return; }
  const base = "/v1/instances/" + index;
  const screen = element("img", {id: "screen", src: under(base + "/stream?fps=30"), draggable: "false",
                                 alt: "instance " + index});
  const readout = element("div", {id: "readout", text: "-"});
  const sent = element("div", {id: "sent", text: "-"});
  const side = element("div", {id: "side"}, [
    element("div", {text: info.name + ", " + info.width + "x" + info.height}),
    element("div", {text: "point and colour"}), readout,
    element("div", {text: "last sent"}), sent,
  ]);
  for (const [label, key] of [["Back", "back"], ["Home", "home"], ["Recent apps", "app_switch"]]) {
    const b = element("button", {text: label});
    b.onclick = () => send({key: key});
    side.appendChild(b);
  }
  side.appendChild(element("div", {class: "state",
    text: "click: tap; hold: long press; drag: swipe; wheel: swipe; typing: text and keys"}));
  main.replaceChildren(element("div", {id: "view"}, [screen, side]));

  function point(event) {
    const box = screen.getBoundingClientRect();
    const x = Math.floor((event.clientX - box.left) * info.width / box.width);
    const y = Math.floor((event.clientY - box.top) * info.height / box.height);
    return [Math.min(Math.max(x, 0), info.width - 1), Math.min(Math.max(y, 0), info.height - 1)];
  }
  async function send(action) {
    try {
      const answer = await json(base + "/input", {method: "POST", headers: {"Content-Type": "application/json"},
                                                  body: JSON.stringify(action)});
      sent.textContent = JSON.stringify(answer.sent);
    } catch (e) { sent.textContent = String(e); }
  }

  let pressed = null;
  screen.addEventListener("pointerdown", e => {
    e.preventDefault();
    screen.setPointerCapture(e.pointerId);
    pressed = {at: point(e), time: performance.now()};
  });
  screen.addEventListener("pointerup", e => {
    if (!pressed) return;
    const to = point(e), ms = Math.round(performance.now() - pressed.time);
    const moved = Math.abs(to[0] - pressed.at[0]) + Math.abs(to[1] - pressed.at[1]) > 6;
    if (moved) send({swipe: [pressed.at, to], ms: Math.min(Math.max(ms, 50), 3000)});
    else if (ms > 600) send({long_press: pressed.at, ms: Math.min(ms, 10000)});
    else send({tap: pressed.at});
    pressed = null;
  });
  let wheelBusy = false;
  screen.addEventListener("wheel", e => {
    e.preventDefault();
    if (wheelBusy) return;
    wheelBusy = true;
    const at = point(e), reach = Math.round(info.height / 4) * (e.deltaY > 0 ? -1 : 1);
    const to = [at[0], Math.min(Math.max(at[1] + reach, 0), info.height - 1)];
    send({swipe: [at, to], ms: 200}).finally(() => { wheelBusy = false; });
  }, {passive: false});

  // The readout asks the server for the one pixel under the pointer.
  let readBusy = false, last = null;
  screen.addEventListener("pointermove", async e => {
    last = point(e);
    if (readBusy) return;
    readBusy = true;
    while (last) {
      const p = last;
      last = null;
      try {
        const answer = await api(base + "/frame?format=raw&pixels=rgb&region=" + p[0] + "," + p[1] + ",1,1");
        const rgb = new Uint8Array(await answer.arrayBuffer());
        if (answer.ok && rgb.length === 3) {
          const hex = "#" + Array.from(rgb, v => v.toString(16).padStart(2, "0")).join("");
          readout.replaceChildren(element("span", {id: "swatch", style: "background:" + hex}),
                                  document.createTextNode(" " + p[0] + "," + p[1] + "  " + hex));
        }
      } catch (err) { readout.textContent = String(err); }
    }
    readBusy = false;
  });

  const keys = {Enter: "enter", Backspace: "backspace", Delete: "delete", Escape: "back", Tab: "tab",
                ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right", Home: "home"};
  document.onkeydown = e => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (keys[e.key]) { e.preventDefault(); send({key: keys[e.key]}); }
    else if (e.key.length === 1) { e.preventDefault(); send({text: e.key}); }
  };
}

const path = location.pathname.match(/\/instance\/(\d+)$/);
if (path) showInstance(Number(path[1])); else showList();
</script>
</body></html>
)PAGE";
    return page;
}

}  // namespace vexa_serve
