// The observatory page itself: its HTML, its style and its script, all of its own (nothing from
// elsewhere, so it works offline), for every roof of the server.

#include <string>

#include "observatory.h"

namespace talvora::alpaca {

std::string observatoryPage(const std::string& token, const std::string& nonce) {
    static const char* const kHead = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark">
<title>Talvora Roof</title>
<style>
:root { --bg:#120404; --panel:#220a08; --line:#5a1d16; --text:#f0c2b6; --dim:#b58377;
        --ok:#e0805e; --warn:#ffb347; --bad:#ff5a4a; --focus:#ffd27a; }
* { box-sizing: border-box; }
body { margin:0; background:var(--bg); color:var(--text);
       font:17px/1.4 system-ui, "DejaVu Sans", sans-serif; }
main { max-width:64rem; margin:0 auto; padding:1rem; display:grid; gap:1.6rem; }
article { display:grid; gap:1rem; grid-template-columns: minmax(0, 1fr); }
article > section { min-width:0; overflow-wrap:anywhere; }
article > h2.name { grid-column: 1 / -1; margin:0; font-size:1.15rem; color:var(--text);
                    text-transform:none; letter-spacing:.02em; }
@media (min-width: 52rem) { article { grid-template-columns: minmax(0, 3fr) minmax(0, 2fr); } .inputs { grid-column: 1 / -1; }
  .inputs dl { grid-template-columns: auto 1fr auto 1fr; } }
h1 { font-size:1.3rem; margin:0; letter-spacing:.03em; }
header { max-width:64rem; margin:0 auto; padding:1rem 1rem 0; display:flex;
         justify-content:space-between; align-items:baseline; gap:1rem; flex-wrap:wrap; }
header a { color:var(--dim); }
section { background:var(--panel); border:1px solid var(--line); border-radius:.6rem; padding:1rem; }
h2 { font-size:1rem; margin:0 0 .6rem; color:var(--dim); font-weight:600; text-transform:uppercase;
     letter-spacing:.08em; }
.state { font-size:2rem; font-weight:700; margin:.2rem 0 .6rem; }
.statetext { color:var(--dim); min-height:1.4em; }
.safety { margin-top:.4rem; font-weight:600; color:var(--dim); }
.safety.safe { color:var(--ok); }
.guard { grid-column: 1 / -1; }
.guardsays { font-weight:600; }
.guardsays.unsafe { color:var(--bad); }
.sources { margin:.3em 0; padding-left:1.2em; }
.sources .unsafe, .sources .blind { color:var(--bad); }
.guardsays.aside { background:var(--bad); color:#fff; padding:.4em .6em; border-radius:.3em; }
.journal { margin:.6rem 0 0; padding:0; list-style:none; max-height:16rem; overflow-y:auto;
           font-size:.9rem; }
.journal li { padding:.15rem 0; border-top:1px solid var(--line); }
.journal li.error { color:var(--bad); }
.journal time { color:var(--dim); margin-right:.6rem; font-variant-numeric:tabular-nums; }
.track { position:relative; height:5.5rem; margin:1rem 0 .5rem; border:2px solid var(--line);
         border-radius:.4rem; background:repeating-linear-gradient(90deg,#1a0605 0 18px,#200807 18px 36px); }
.track .label { position:absolute; bottom:-1.6rem; font-size:.8rem; color:var(--dim); }
.track .l { left:0; } .track .r { right:0; }
.roof { position:absolute; top:.35rem; bottom:.35rem; width:50%; left:0; border-radius:.3rem;
        background:#7a2318; border:2px solid #c2402c; transition:left .6s; display:flex;
        align-items:center; justify-content:center; font-weight:700; color:#ffd9cf; }
.roof.opening, .roof.closing, .roof.moving { animation: pulse 1.2s infinite; }
.roof.unknown { background:#3a1410; border-style:dashed; color:var(--dim); }
@keyframes pulse { 50% { filter: brightness(1.35); } }
.progress { margin-top:2rem; color:var(--dim); min-height:1.4em; }
dl { display:grid; grid-template-columns:auto 1fr; gap:.35rem .8rem; margin:0; }
dt { color:var(--dim); } dd { margin:0; }
.on { color:var(--ok); } .off { color:var(--dim); } .refuses, .bad { color:var(--bad); font-weight:700; }
.buttons { display:grid; grid-template-columns:minmax(0, 1fr) minmax(0, 1fr); gap:.6rem; }
.linkbuttons { display:flex; gap:.6rem; margin-top:.8rem; }
.linkbuttons button { padding:.5rem 1rem; font-weight:600; }
button { font:inherit; font-weight:700; padding:.8rem; border-radius:.5rem; border:2px solid #8a3022;
         background:#3b120d; color:var(--text); cursor:pointer; }
button:disabled { opacity:.45; cursor:not-allowed; }
button:focus-visible { outline:3px solid var(--focus); outline-offset:2px; }
.stop { grid-column: 1 / -1; font-size:1.5rem; padding:1.1rem; background:#8c1a10; border-color:#ff5a4a;
        color:#fff2ee; }
.why { grid-column: 1 / -1; color:var(--warn); min-height:1.3em; font-size:.95rem; }
.why button:not([hidden]) { display:block; margin-top:.5rem; width:100%; padding:.6rem; }
#lost { display:none; background:#5c0d06; border:2px solid var(--bad); color:#fff; padding:.8rem 1rem;
        font-weight:700; max-width:64rem; margin:1rem auto 0; border-radius:.5rem; }
body.lost #lost { display:block; }
body.lost main { opacity:.55; }
.message, .error { min-height:1.4em; overflow-wrap:anywhere; }
.error { color:var(--bad); }
table { border-collapse:collapse; width:100%; }
th, td { text-align:left; padding:.3rem .6rem .3rem 0; vertical-align:top; }
th { color:var(--dim); font-weight:600; }
td.message { color:var(--dim); }
/* On a phone, each roof of the overview is a block of its own lines, each with its label. */
@media (max-width: 40rem) {
  #site table, #site tbody, #site tr, #site td { display:block; }
  #site thead { display:none; }
  #site tr { padding:.5rem 0; border-top:1px solid var(--line); }
  #site tr:first-child { border-top:0; }
  #site td { padding:.1rem 0; overflow-wrap:anywhere; }
  #site td[data-label]::before { content:attr(data-label) ": "; color:var(--dim); }
}
#site a { color:var(--text); }
</style>
</head>
<body>
<header><h1>Talvora Roof</h1><nav><a href="/setup">Setup</a></nav></header>
<div id="lost" role="alert">Lost the server: this page cannot reach talvora-alpaca. The roof
state below may be old. Trying again…</div>
<main id="roofs">
<section id="site" aria-labelledby="siteheading" hidden>
<h2 id="siteheading">Every roof</h2>
<table><thead><tr><th scope="col">Roof</th><th scope="col">State</th><th scope="col">Limits</th>
<th scope="col">Interlocks</th><th scope="col">Last message</th></tr></thead>
<tbody id="siterows"></tbody></table>
</section>
</main>
<template id="roof-template">
<article>
<h2 class="name" data-part="name" hidden></h2>
<section data-part="roofpanel">
<h2 data-part="roofheading">Roof</h2>
<div class="state" data-part="state" aria-live="polite">…</div>
<div class="statetext" data-part="statetext"></div>
<div class="safety" data-part="safety"></div>
<div class="track" aria-hidden="true"><div class="roof unknown" data-part="roof">ROOF</div>
<span class="label l">closed</span><span class="label r">open</span></div>
<div class="progress" data-part="progress"></div>
</section>
<section data-part="controls">
<h2 data-part="controlheading">Move</h2>
<div class="buttons">
<button data-part="open" type="button">Open</button>
<button data-part="close" type="button">Close</button>
<div class="why"><span data-part="why"></span>
<button data-part="linkhint" type="button" hidden>Connect to the controller</button></div>
<button class="stop" data-part="stop" type="button">STOP</button>
</div>
</section>
<section class="guard" data-part="guardpanel">
<h2 data-part="guardheading">The guard and last night</h2>
<div class="guardsays" data-part="guard" aria-live="polite"></div>
<ul class="sources" data-part="sources"></ul>
<button data-part="aside" type="button" hidden>Set the guard aside for 1 h</button>
<button data-part="watch" type="button" hidden>Let the guard watch again</button>
<ol class="journal" data-part="journal"></ol>
</section>
<section class="inputs" data-part="inputs">
<h2 data-part="inputheading">Inputs and link</h2>
<dl>
<dt>Open limit (input 0)</dt><dd data-part="limit-open">–</dd>
<dt>Closed limit (input 1)</dt><dd data-part="limit-closed">–</dd>
<dt>Safe to move (input 2)</dt><dd data-part="interlock-safe">–</dd>
<dt>Mount parked (input 7)</dt><dd data-part="interlock-mount">–</dd>
<dt>Link</dt><dd data-part="link">–</dd>
<dt>Alpaca devices</dt><dd data-part="clients">–</dd>
<dt>Controller</dt><dd data-part="address">–</dd>
<dt>Firmware</dt><dd data-part="firmware">–</dd>
<dt>Last message</dt><dd class="message" data-part="message"></dd>
<dt>Last error</dt><dd class="error" data-part="error"></dd>
</dl>
<div class="linkbuttons">
<button data-part="connect" type="button">Connect</button>
<button data-part="disconnect" type="button">Disconnect</button>
</div>
</section>
</article>
</template>
)PAGE";
    static const char* const kScript = R"PAGE(
<script>
"use strict";
const token = document.querySelector('meta[name="talvora-token"]').content;
const $ = (id) => document.getElementById(id);
// Each roof's panel, by device number: its parts, and what its last button said.
const panels = new Map();

// The panel of roof `n`, made from the template at its first status. Roof 0's parts keep their
// plain ids ("open"), every other roof's carry its number ("open-2").
function panel(n) {
  if (panels.has(n)) return panels.get(n);
  const article = $("roof-template").content.firstElementChild.cloneNode(true);
  const parts = {};
  for (const el of article.querySelectorAll("[data-part]")) {
    const name = el.dataset.part;
    el.id = n === 0 ? name : name + "-" + n;
    parts[name] = el;
  }
  parts.roofpanel.setAttribute("aria-labelledby", parts.roofheading.id);
  parts.controls.setAttribute("aria-labelledby", parts.controlheading.id);
  parts.inputs.setAttribute("aria-labelledby", parts.inputheading.id);
  parts.guardpanel.setAttribute("aria-labelledby", parts.guardheading.id);
  const p = { n, article, parts, said: "", journalAt: 0 };
  for (const verb of ["open", "close", "stop", "connect", "disconnect"]) {
    parts[verb].addEventListener("click", () => press(p, verb));
  }
  parts.linkhint.addEventListener("click", () => press(p, "connect"));
  parts.aside.addEventListener("click", () => {
    if (confirm("Set the guard aside for 1 h? It then closes nothing, whatever the sky does.")) {
      press(p, "aside");
    }
  });
  parts.watch.addEventListener("click", () => press(p, "watch"));
  $("roofs").appendChild(article);
  panels.set(n, p);
  return p;
}

function show(p, s, several) {
  const $ = (name) => p.parts[name];
  $("guard").textContent = s.guard ? "The guard: " + s.guard.says + "."
                                   : "No guard: no weather source is set for this roof (see Setup).";
  $("guard").className = s.guard && s.guard.aside ? "guardsays aside"
                        : s.guard && s.guard.unsafe ? "guardsays unsafe" : "guardsays";
  $("aside").hidden = !s.guard || s.guard.aside;
  $("watch").hidden = !s.guard || !s.guard.aside;
  // Each source with its verdict, its age and the values behind it.
  const sources = (s.guard && s.guard.sources) || [];
  const listed = sources.map((src) => {
    const v = src.values || {};
    const age = v.ageSeconds !== undefined ? v.ageSeconds
              : v.secondsSinceAnswer !== undefined ? v.secondsSinceAnswer : null;
    const shown = Object.entries(v).filter(([k]) => k !== "ageSeconds" && k !== "secondsSinceAnswer")
      .slice(0, 8).map(([k, x]) => k + " " + x).join(", ");
    return { cls: src.verdict === "safe" ? "" : src.verdict === "unsafe" ? "unsafe" : "blind",
             text: src.source + ": " + src.verdict + (src.why ? " (" + src.why + ")" : "") +
                   (src.counts ? "; unsafe on " + src.counts : "") +
                   (age !== null ? "; " + age + " s old" : "") + (shown ? "; " + shown : "") };
  });
  const list = $("sources");
  while (list.children.length > listed.length) list.lastChild.remove();
  listed.forEach((item, i) => {
    const li = list.children[i] || list.appendChild(document.createElement("li"));
    if (li.textContent !== item.text) li.textContent = item.text;
    li.className = item.cls;
  });
  $("name").hidden = !several;
  $("name").textContent = s.name + " (Dome " + s.number + ")";
  const names = { open: "Open", closed: "Closed", opening: "Opening", closing: "Closing",
                  moving: "Moving", "part-way": "Part-way", unknown: "Unknown" };
  $("state").textContent = names[s.state] || s.state;
  $("statetext").textContent = s.stateText;
  $("safety").textContent = s.safety + ".";
  $("safety").className = s.safe ? "safety safe" : "safety";
  $("roof").className = "roof " + s.state;
  // Where the roof is, as far as its travel time tells; the limits say it for sure.
  let at = { open: 1, closed: 0 }[s.state];
  if (at === undefined) {
    at = 0.5;
    if (s.elapsedSeconds !== null && s.expectedTravelSeconds !== null) {
      const part = Math.min(1, s.elapsedSeconds / s.expectedTravelSeconds);
      at = s.state === "opening" ? part : s.state === "closing" ? 1 - part : 0.5;
    }
  }
  $("roof").style.left = (at * 50) + "%";
  $("roof").textContent = s.state === "opening" ? "ROOF →" : s.state === "closing" ? "← ROOF" : "ROOF";
  let progress = "";
  if (s.elapsedSeconds !== null) {
    progress = (s.state === "opening" || s.state === "closing" ? s.state : "moving") + " " +
      s.elapsedSeconds.toFixed(1) + " s" +
      (s.expectedTravelSeconds !== null && s.direction !== null
        ? " of ~" + s.expectedTravelSeconds.toFixed(1) + " s" : "");
  } else if (s.expectedTravelSeconds !== null) {
    progress = "a whole travel takes ~" + s.expectedTravelSeconds.toFixed(1) + " s";
  }
  $("progress").textContent = progress;
  const limit = (on) => !s.limits.reading ? "no reading" : on ? "on" : "off";
  for (const [id, on] of [["limit-open", s.limits.open], ["limit-closed", s.limits.closed]]) {
    $(id).textContent = limit(on);
    $(id).className = !s.limits.reading ? "bad" : on ? "on" : "off";
  }
  // An interlock that is off is not checked; one that is on allows, refuses or did not answer.
  const interlockWords = { off: "not checked", "no reading": "no answer" };
  for (const [id, word] of [["interlock-safe", s.interlocks.safeToMove],
                            ["interlock-mount", s.interlocks.mountParked]]) {
    $(id).textContent = interlockWords[word] || word;
    $(id).className = word === "refuses" || word === "no reading" ? "refuses" : word === "allows" ? "on" : "off";
  }
  // The page's link is the server's to the controller; an Alpaca client's Connected is its own.
  $("link").textContent = s.linked ? "linked to the controller"
    : s.connecting ? "linking to the controller…" : "not linked to the controller";
  $("link").className = s.linked ? "on" : "bad";
  $("address").textContent = s.address ? s.address + ":10000" : "not set (see Setup)";
  $("firmware").textContent = s.firmware || "–";
  // Connect here connects the Dome, as an Alpaca client's Connected does; the roof stays linked
  // for the SafetyMonitor or the status file when the Dome is not connected.
  const device = (name, on) => name + (on ? " connected" : " not connected");
  $("clients").textContent = device("Dome", s.clients.dome) + "; " +
    device("SafetyMonitor", s.clients.safetyMonitor);
  // Each sentence with the time it was said: an error minutes old reads as such.
  const when = (ms) => ms === null ? "" : " (at " + new Date(ms).toLocaleTimeString() + ")";
  $("message").textContent = p.said || (s.lastMessage ? s.lastMessage + when(s.lastMessageAt) : "");
  $("error").textContent = s.lastError ? s.lastError + when(s.lastErrorAt) : "";
  $("open").disabled = !s.can.open;
  $("close").disabled = !s.can.close;
  $("connect").disabled = !s.can.connect;
  $("disconnect").disabled = !s.can.disconnect;
  // Why a button cannot act, in one sentence when both share the reason.
  const open = s.can.open ? "" : s.why.open;
  const close = s.can.close ? "" : s.why.close;
  $("why").textContent = open && open === close ? "Open and Close: " + open + "."
    : [open && "Open: " + open, close && "Close: " + close].filter(Boolean).join(". ") +
      (open || close ? "." : "");
  // Not linked: the way to link it is where the page says so.
  $("linkhint").hidden = !s.can.connect;
}

async function poll() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 2000);
  try {
    const answer = await fetch("/roofs.json", { cache: "no-store", signal: abort.signal });
    if (!answer.ok) throw new Error(answer.status);
    const roofs = (await answer.json()).roofs;
    document.body.classList.remove("lost");
    for (const s of roofs) show(panel(s.number), s, roofs.length > 1);
    for (const s of roofs) journal(panel(s.number));
    glance(roofs);
    // A roof removed on the setup page leaves the page too.
    for (const [n, p] of panels) {
      if (!roofs.some((s) => s.number === n)) { p.article.remove(); panels.delete(n); }
    }
  } catch (e) {
    document.body.classList.add("lost");
  } finally {
    clearTimeout(timer);
  }
}

// With several roofs, one line for each above their panels.
function glance(roofs) {
  $("site").hidden = roofs.length < 2;
  const rows = $("siterows");
  while (rows.rows.length > roofs.length) rows.deleteRow(-1);
  while (rows.rows.length < roofs.length) {
    const row = rows.insertRow();
    const labels = ["Roof", "State", "Limits", "Interlocks", "Last message"];
    for (let i = 0; i < 5; ++i) row.insertCell().dataset.label = labels[i];
    row.cells[0].appendChild(document.createElement("a"));
    row.cells[4].className = "message";
  }
  roofs.forEach((s, i) => {
    const cells = rows.rows[i].cells;
    const link = cells[0].firstChild;
    link.textContent = s.name;
    link.href = "#" + panel(s.number).parts.name.id;
    cells[1].textContent = panel(s.number).parts.state.textContent;
    cells[2].textContent = !s.limits.reading ? "no reading"
      : "open " + (s.limits.open ? "on" : "off") + ", closed " + (s.limits.closed ? "on" : "off");
    cells[3].textContent = "safe to move " + s.interlocks.safeToMove + ", mount " + s.interlocks.mountParked;
    cells[4].textContent = s.lastMessage || "";
  });
}

// What the roof did since the start of last night, newest first: asked for now and then.
async function journal(p) {
  if (Date.now() - p.journalAt < 10000) return;
  p.journalAt = Date.now();
  try {
    const answer = await fetch("/journal.json?roof=" + p.n, { cache: "no-store" });
    if (!answer.ok) return;
    const entries = (await answer.json()).entries;
    const list = p.parts.journal;
    list.replaceChildren();
    for (const e of entries.slice().reverse()) {
      const item = document.createElement("li");
      if (e.level === "error") item.className = "error";
      const at = document.createElement("time");
      at.dateTime = e.time;
      at.textContent = new Date(e.time).toLocaleTimeString();
      item.appendChild(at);
      const named = !e.who || e.text.startsWith(e.who);
      item.appendChild(document.createTextNode((named ? "" : e.who + ": ") + e.text));
      list.appendChild(item);
    }
    if (!entries.length) {
      const item = document.createElement("li");
      item.textContent = "Nothing in the journal since noon yesterday.";
      list.appendChild(item);
    }
  } catch (e) {
    // The next poll tries again.
  }
}

async function press(p, verb) {
  try {
    const answer = await fetch("/roof/" + p.n + "/" + verb,
                               { method: "POST", headers: { "X-Talvora-Token": token } });
    const result = await answer.json();
    p.said = result.message;
    p.parts.message.textContent = p.said;
  } catch (e) {
    document.body.classList.add("lost");
  }
  setTimeout(() => { p.said = ""; }, 4000);
  p.journalAt = 0;
  poll();
}

poll();
setInterval(poll, 500);
</script>
</body>
</html>
)PAGE";
    std::string head = kHead;
    // The token rides in the page, where only a page of this server can read it.
    const std::string meta = "<meta name=\"talvora-token\" content=\"" + token + "\">\n";
    head.insert(head.find("<title>"), meta);
    // Only the script and style that carry this answer's nonce run.
    head.replace(head.find("<style>"), 7, "<style nonce=\"" + nonce + "\">");
    std::string script = kScript;
    script.replace(script.find("<script>"), 8, "<script nonce=\"" + nonce + "\">");
    return head + script;
}

}  // namespace talvora::alpaca
