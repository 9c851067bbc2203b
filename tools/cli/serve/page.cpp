#include "page.h"

namespace vexa_serve {

// One page for both views: "/" lists the instances, "/instance/N" shows one.
// Frames come from the server's own stream and frame addresses, each stream
// started at an address of its own; input goes on the live channel as it
// happens, and the channel's states stop and resume the pictures. The script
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
.lost, .stopped-text { color: #e77; }
#screen.stopped { opacity: 0.3; }
#sent { white-space: pre-wrap; }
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
<header><a href="/">vexa serve</a><span id="title"></span><span id="live">connecting</span></header>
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

// --- The live channel: input as it happens, the instances' states pushed --
// A channel that is lost is said so and opened again, a little later each
// time (up to 5 s); the server released what it held. Each loss is a new
// generation: the streams may have ended with it (a server restarted), so
// the states that come next draw every picture anew.
const live = {socket: null, open: false, delay: 250, follow: null, states: null, nextId: 1, answers: new Map(),
              lost: [], generation: 0};
window.vexaLive = live;
const banner = document.getElementById("live");

function connect() {
  const socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + under("/v1/live"));
  live.socket = socket;
  socket.onopen = () => {
    live.open = true;
    live.delay = 250;
    banner.textContent = "live";
    banner.className = "running";
  };
  socket.onmessage = event => {
    let message;
    try { message = JSON.parse(event.data); } catch (e) { return; }
    if (message.event === "instances") {
      live.states = message.instances;
      if (live.follow) live.follow(message.instances);
    } else if (message.event === "answer" && live.answers.has(message.id)) {
      const done = live.answers.get(message.id);
      live.answers.delete(message.id);
      done(message);
    }
  };
  socket.onclose = () => {
    if (live.socket !== socket) return;
    live.open = false;
    live.socket = null;
    live.generation += 1;
    banner.textContent = "live channel lost; connecting again in " + (live.delay / 1000) + " s";
    banner.className = "lost";
    for (const done of live.answers.values()) done({status: 0, answer: {error: "lost", reason: "the live channel was lost"}});
    live.answers.clear();
    for (const hook of live.lost) hook();
    setTimeout(connect, live.delay);
    live.delay = Math.min(live.delay * 2, 5000);
  };
}

// One input to an instance, on the channel; `done` is given its answer.
function liveSend(message, done) {
  if (!live.open) {
    if (done) done({status: 0, answer: {error: "lost", reason: "not sent: the live channel is lost"}});
    return;
  }
  const id = live.nextId++;
  if (done) live.answers.set(id, done);
  live.socket.send(JSON.stringify(Object.assign({id: id}, message)));
}

// Each stream has an address of its own, so a picture drawn anew never
// reuses one that has ended.
let streams = 0;
function streamAddress(index, query) {
  streams += 1;
  return under("/v1/instances/" + index + "/stream?" + query + "&n=" + streams + "-" + Date.now().toString(36));
}

// --- The list: a tile per instance, its thumbnail live -------------------
function tileOf(i) {
  const picture = i.running
    ? element("img", {src: streamAddress(i.index, "fps=2&scale=4&quality=60"), alt: i.name})
    : element("div", {class: "none", text: "stopped"});
  const state = i.running ? "running, " + i.width + "x" + i.height : "stopped";
  return element("a", {class: "tile", href: under("/instance/" + i.index), id: "tile-" + i.index}, [
    picture,
    element("div", {text: i.index + ": " + i.name}),
    element("div", {class: "state" + (i.running ? " running" : " stopped-text"), text: state}),
  ]);
}

async function showList() {
  title.textContent = "instances";
  const tiles = element("div", {class: "tiles", id: "tiles"});
  // A tile is drawn anew when its instance stops, starts or changes size.
  const drawn = new Map();
  function follow(listed) {
    if (!listed.length) { tiles.textContent = "no instance folders in the install directory"; drawn.clear(); return; }
    if (!drawn.size) tiles.textContent = "";
    const now = new Set(listed.map(i => i.index));
    for (const [index, tile] of drawn) if (!now.has(index)) { stop(tile); tile.remove(); drawn.delete(index); }
    let before = null;
    for (const i of listed) {
      const shape = JSON.stringify([i.name, i.running, i.width, i.height, live.generation]);
      let tile = drawn.get(i.index);
      if (!tile || tile.dataset.shape !== shape) {
        const fresh = tileOf(i);
        fresh.dataset.shape = shape;
        if (tile) { stop(tile); tile.replaceWith(fresh); } else tiles.insertBefore(fresh, before ? before.nextSibling : tiles.firstChild);
        drawn.set(i.index, fresh);
        tile = fresh;
      }
      before = tile;
    }
  }
  // A picture taken away ends its stream.
  const stop = tile => tile.querySelectorAll("img").forEach(img => img.removeAttribute("src"));
  main.replaceChildren(tiles);
  try { follow((await json("/v1/instances")).instances); }
  catch (e) { tiles.textContent = String(e); }
  live.follow = follow;
  if (live.states) follow(live.states);
}

// --- One instance: its live frames, the mouse and keys sent to it ---------
async function showInstance(index) {
  title.textContent = "instance " + index;
  let info;
  try {
    info = (await json("/v1/instances")).instances.find(i => i.index === index);
  } catch (e) { main.textContent = String(e); return; }
  if (!info) { main.textContent = "the install directory has no instance " + index; return; }
  const base = "/v1/instances/" + index;
  const screen = element("img", {id: "screen", draggable: "false", alt: "instance " + index});
  const state = element("div", {id: "state", class: "state"});
  const readout = element("div", {id: "readout", text: "-"});
  const sent = element("div", {id: "sent", text: "-"});
  const side = element("div", {id: "side"}, [
    element("div", {text: info.name}), state,
    element("div", {text: "point and colour"}), readout,
    element("div", {text: "last sent"}), sent,
  ]);
  for (const [label, key] of [["Back", "back"], ["Home", "home"], ["Recent apps", "app_switch"]]) {
    const b = element("button", {text: label});
    b.onclick = () => send({key: key});
    side.appendChild(b);
  }
  side.appendChild(element("div", {class: "state",
    text: "press, hold and drag: the touch follows the mouse; wheel: swipe; typing: text and keys"}));
  main.replaceChildren(element("div", {id: "view"}, [screen, side]));

  // The frames stop with the instance and resume, at a new address, with it.
  let shape = null;
  function follow(listed) {
    const now = listed.find(i => i.index === index);
    const running = !!now && now.running;
    const next = running ? JSON.stringify([now.width, now.height, live.generation]) : "stopped";
    if (next === shape) return;
    shape = next;
    if (running) {
      info = now;
      screen.src = streamAddress(index, "fps=30");
      screen.classList.remove("stopped");
      state.textContent = "running, " + info.width + "x" + info.height;
      state.className = "state running";
    } else {
      screen.classList.add("stopped");
      state.textContent = "stopped";
      state.className = "state stopped-text";
    }
  }
  follow([info]);
  live.follow = follow;
  if (live.states) follow(live.states);

  function point(event) {
    const box = screen.getBoundingClientRect();
    const x = Math.floor((event.clientX - box.left) * info.width / box.width);
    const y = Math.floor((event.clientY - box.top) * info.height / box.height);
    return [Math.min(Math.max(x, 0), info.width - 1), Math.min(Math.max(y, 0), info.height - 1)];
  }
  // The last few answers, newest last.
  const answers = [];
  function told(message) {
    const a = message.answer || {};
    answers.push(message.status === 200 ? JSON.stringify(a.sent) : a.error + ": " + a.reason);
    if (answers.length > 4) answers.shift();
    sent.textContent = answers.join("\n");
  }
  function send(action, done) {
    liveSend(Object.assign({instance: index}, action), message => { told(message); if (done) done(); });
  }

  // The mouse is the touch, and each finger on a touch screen one of
  // fingers 1 to 10: down while pressed, following the pointer, up when let go.
  const pressed = new Map();  // pointerId -> {finger, at}
  const touchOf = (p, how, at) => p.finger === null ? Object.assign({touch: how}, at ? {at: at} : {})
                                                     : Object.assign({finger: p.finger, action: how}, at ? {at: at} : {});
  live.lost.push(() => pressed.clear());
  screen.addEventListener("pointerdown", e => {
    e.preventDefault();
    let finger = null;
    if (e.pointerType !== "mouse") {
      const used = new Set(Array.from(pressed.values(), p => p.finger));
      finger = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].find(f => !used.has(f));
      if (finger === undefined) return;
    } else if (Array.from(pressed.values()).some(p => p.finger === null)) return;
    screen.setPointerCapture(e.pointerId);
    const p = {finger: finger, at: point(e)};
    pressed.set(e.pointerId, p);
    send(touchOf(p, "down", p.at));
  });
  screen.addEventListener("pointermove", e => {
    const p = pressed.get(e.pointerId);
    if (!p) return;
    const at = point(e);
    if (at[0] === p.at[0] && at[1] === p.at[1]) return;
    p.at = at;
    liveSend(Object.assign({instance: index}, touchOf(p, "move", at)));
  });
  const letGo = e => {
    const p = pressed.get(e.pointerId);
    if (!p) return;
    pressed.delete(e.pointerId);
    send(touchOf(p, "up"));
  };
  screen.addEventListener("pointerup", letGo);
  screen.addEventListener("pointercancel", letGo);
  let wheelBusy = false;
  screen.addEventListener("wheel", e => {
    e.preventDefault();
    if (wheelBusy) return;
    wheelBusy = true;
    const at = point(e), reach = Math.round(info.height / 4) * (e.deltaY > 0 ? -1 : 1);
    const to = [at[0], Math.min(Math.max(at[1] + reach, 0), info.height - 1)];
    send({swipe: [at, to], ms: 200}, () => { wheelBusy = false; });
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

  // Keys go down and up as they are pressed and released; a character is typed as text.
  const keys = {Enter: "enter", Backspace: "backspace", Delete: "delete", Escape: "back", Tab: "tab",
                ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right", Home: "home"};
  const down = new Set();
  live.lost.push(() => down.clear());
  document.onkeydown = e => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (keys[e.key]) {
      e.preventDefault();
      if (down.has(e.key)) return;
      down.add(e.key);
      send({key: keys[e.key], action: "down"});
    } else if (e.key.length === 1) { e.preventDefault(); send({text: e.key}); }
  };
  document.onkeyup = e => {
    if (!down.has(e.key)) return;
    down.delete(e.key);
    send({key: keys[e.key], action: "up"});
  };
  window.onblur = () => { for (const k of down) send({key: keys[k], action: "up"}); down.clear(); };
}

connect();
const path = location.pathname.match(/\/instance\/(\d+)$/);
if (path) showInstance(Number(path[1])); else showList();
</script>
</body></html>
)PAGE";
    return page;
}

}  // namespace vexa_serve
