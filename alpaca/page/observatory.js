"use strict";
const token = document.querySelector("meta[name=\"talvora-token\"]").content;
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
  const p = {n, article, parts, said: "", journalAt: 0};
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
  $("guard").textContent = s.guard ?
      "The guard: " + s.guard.says + "." :
      "No guard: no weather source is set for this roof (see Setup).";
  $("guard").className = s.guard && s.guard.aside ? "guardsays aside" :
      s.guard && s.guard.unsafe                   ? "guardsays unsafe" :
                                                    "guardsays";
  $("aside").hidden = !s.guard || s.guard.aside;
  $("watch").hidden = !s.guard || !s.guard.aside;
  // Each source with its verdict, its age and the values behind it.
  const sources = (s.guard && s.guard.sources) || [];
  const listed = sources.map((src) => {
    const v = src.values || {};
    const age = v.ageSeconds !== undefined ? v.ageSeconds :
        v.secondsSinceAnswer !== undefined ? v.secondsSinceAnswer :
                                             null;
    const shown = Object.entries(v)
                      .filter(([k]) => k !== "ageSeconds" && k !== "secondsSinceAnswer")
                      .slice(0, 8)
                      .map(([k, x]) => k + " " + x)
                      .join(", ");
    return {
      cls: src.verdict === "safe"  ? "" :
          src.verdict === "unsafe" ? "unsafe" :
                                     "blind",
      text: src.source + ": " + src.verdict + (src.why ? " (" + src.why + ")" : "") +
          (src.counts ? "; unsafe on " + src.counts : "") +
          (age !== null ? "; " + age + " s old" : "") + (shown ? "; " + shown : "")
    };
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
  const names = {
    open: "Open",
    closed: "Closed",
    opening: "Opening",
    closing: "Closing",
    moving: "Moving",
    "part-way": "Part-way",
    unknown: "Unknown"
  };
  $("state").textContent = names[s.state] || s.state;
  $("statetext").textContent = s.stateText;
  $("safety").textContent = s.safety + ".";
  $("safety").className = s.safe ? "safety safe" : "safety";
  $("roof").className = "roof " + s.state;
  // Where the roof is, as far as its travel time tells; the limits say it for sure.
  let at = {open: 1, closed: 0}[s.state];
  if (at === undefined) {
    at = 0.5;
    if (s.elapsedSeconds !== null && s.expectedTravelSeconds !== null) {
      const part = Math.min(1, s.elapsedSeconds / s.expectedTravelSeconds);
      at = s.state === "opening" ? part : s.state === "closing" ? 1 - part : 0.5;
    }
  }
  $("roof").style.left = (at * 50) + "%";
  $("roof").textContent = s.state === "opening" ? "ROOF →" :
      s.state === "closing"                     ? "← ROOF" :
                                                  "ROOF";
  let progress = "";
  if (s.elapsedSeconds !== null) {
    progress = (s.state === "opening" || s.state === "closing" ? s.state : "moving") + " " +
        s.elapsedSeconds.toFixed(1) + " s" +
        (s.expectedTravelSeconds !== null && s.direction !== null ?
             " of ~" + s.expectedTravelSeconds.toFixed(1) + " s" :
             "");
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
  const interlockWords = {off: "not checked", "no reading": "no answer"};
  for (const [id, word] of [
           ["interlock-safe", s.interlocks.safeToMove],
           ["interlock-mount", s.interlocks.mountParked]]) {
    $(id).textContent = interlockWords[word] || word;
    $(id).className = word === "refuses" || word === "no reading" ? "refuses" :
        word === "allows"                                         ? "on" :
                                                                    "off";
  }
  // The page's link is the server's to the controller; an Alpaca client's Connected is its own.
  $("link").textContent = s.linked ? "linked to the controller" :
      s.connecting                 ? "linking to the controller…" :
                                     "not linked to the controller";
  $("link").className = s.linked ? "on" : "bad";
  $("address").textContent = s.address ? s.address + ":10000" : "not set (see Setup)";
  $("firmware").textContent = s.firmware || "–";
  // The server's link to the site's broker, as its log says it.
  $("mqtt").textContent = s.mqtt ? s.mqtt.replace(/^MQTT: /, "") : "off (see MqttBroker)";
  $("mqtt").className = !s.mqtt || s.mqtt.startsWith("MQTT: connected") ? "" : "bad";
  // Connect here connects the Dome, as an Alpaca client's Connected does; the roof stays linked
  // for the SafetyMonitor or the status file when the Dome is not connected.
  const device = (name, on) => name + (on ? " connected" : " not connected");
  $("clients").textContent =
      device("Dome", s.clients.dome) + "; " + device("SafetyMonitor", s.clients.safetyMonitor);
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
  $("why").textContent = open && open === close ?
      "Open and Close: " + open + "." :
      [open && "Open: " + open, close && "Close: " + close].filter(Boolean).join(". ") +
          (open || close ? "." : "");
  // Not linked: the way to link it is where the page says so.
  $("linkhint").hidden = !s.can.connect;
}

async function poll() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 2000);
  try {
    const answer = await fetch("/roofs.json", {cache: "no-store", signal: abort.signal});
    if (!answer.ok) throw new Error(answer.status);
    const roofs = (await answer.json()).roofs;
    document.body.classList.remove("lost");
    for (const s of roofs) show(panel(s.number), s, roofs.length > 1);
    for (const s of roofs) journal(panel(s.number));
    glance(roofs);
    // A roof removed on the setup page leaves the page too.
    for (const [n, p] of panels) {
      if (!roofs.some((s) => s.number === n)) {
        p.article.remove();
        panels.delete(n);
      }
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
    cells[2].textContent = !s.limits.reading ?
        "no reading" :
        "open " + (s.limits.open ? "on" : "off") + ", closed " + (s.limits.closed ? "on" : "off");
    cells[3].textContent =
        "safe to move " + s.interlocks.safeToMove + ", mount " + s.interlocks.mountParked;
    cells[4].textContent = s.lastMessage || "";
  });
}

// What the roof did since the start of last night, newest first: asked for now and then.
async function journal(p) {
  if (Date.now() - p.journalAt < 10000) return;
  p.journalAt = Date.now();
  try {
    const answer = await fetch("/journal.json?roof=" + p.n, {cache: "no-store"});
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
    const answer = await fetch(
        "/roof/" + p.n + "/" + verb, {method: "POST", headers: {"X-Talvora-Token": token}});
    const result = await answer.json();
    p.said = result.message;
    p.parts.message.textContent = p.said;
  } catch (e) {
    document.body.classList.add("lost");
  }
  setTimeout(() => {
    p.said = "";
  }, 4000);
  p.journalAt = 0;
  poll();
}

poll();
setInterval(poll, 500);
