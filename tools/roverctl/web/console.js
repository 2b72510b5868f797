// The web console: follows roverctl's event stream, draws the devices, the
// selected one's plots, controls and board, and posts the operator's commands.
// Every text that came from a device or the network goes in as text
// (textContent), never as markup.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const HOLD_PERIOD_MS = 200; // 5 Hz, well inside the device's 0.4 s watchdog
  const LOG_LINES = 50; // as many as roverctl keeps
  const ARROW_KEYS = { ArrowUp: 0, ArrowDown: 1, ArrowLeft: 2, ArrowRight: 3 };

  const state = {
    models: [],
    devices: new Map(), // id -> {id, model, online, age, band, report, history: [[t, v, i, temp]]}
    boards: new Map(), // id -> the last board event
    selected: "",
    videoBase: "",
    offsetMs: 0, // server clock minus ours
    rangeS: 300,
    hold: null, // {key, command, label, timer}
    releasedAt: 0,
    confirm: null,
  };

  // Characters that reorder, hide or break the text around them, written out
  // as roverctl writes them, so no name can pose as another; roverctl already
  // sends them so, this keeps it true for any text that reaches the page.
  const HIDDEN_CHARS = /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u180e\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb]/g;

  function shown(text) {
    return String(text).replace(HIDDEN_CHARS, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
  }

  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }

  function model(id) {
    const d = state.devices.get(id);
    return d ? state.models[d.model] : undefined;
  }

  function device(id, modelIndex) {
    let d = state.devices.get(id);
    if (!d) {
      d = { id, model: modelIndex, online: false, age: -1, band: "", report: null, history: [], log: [] };
      state.devices.set(id, d);
    }
    if (modelIndex !== undefined) d.model = modelIndex;
    return d;
  }

  function addSample(d, s) {
    const h = d.history;
    // A report can come both in the snapshot and in the stream after it.
    if (h.length && h[h.length - 1][0] >= s[0]) return;
    h.push(s);
    const keep = Date.now() + state.offsetMs - 3600 * 1000;
    while (h.length && h[0][0] < keep) h.shift();
  }

  // ---- events from roverctl ----

  function onEvent(ev) {
    switch (ev.type) {
      case "snapshot":
        state.models = ev.models;
        state.videoBase = /^https?:\/\//.test(ev.video_base) ? ev.video_base : "";
        state.videoUrl = /^https?:\/\//.test(ev.video_url) ? ev.video_url : "";
        state.offsetMs = ev.now - Date.now();
        $("broker").textContent = "broker " + ev.broker;
        state.devices = new Map();
        for (const d of ev.devices) {
          const x = device(d.id, d.model);
          Object.assign(x, { online: d.online, age: d.age, band: d.band, report: d.report, history: d.history,
            log: d.log || [] });
        }
        state.boards = new Map();
        for (const b of ev.boards) state.boards.set(b.id, b);
        setLink(ev.connected);
        if (!state.devices.has(state.selected)) state.selected = "";
        if (!state.selected && state.devices.size) select([...state.devices.keys()].sort()[0]);
        else renderAll();
        break;
      case "report": {
        const d = device(ev.id, ev.model);
        d.report = ev.report;
        d.online = ev.online;
        d.age = 0;
        addSample(d, ev.sample);
        if (!state.selected) select(ev.id);
        else {
          renderDevices();
          if (ev.id === state.selected) {
            renderPlots();
            renderDetails();
          }
        }
        break;
      }
      case "log": {
        const d = device(ev.id, ev.model);
        d.log.push(ev.line);
        if (d.log.length > LOG_LINES) d.log.splice(0, d.log.length - LOG_LINES);
        if (ev.id === state.selected) renderLog();
        else renderDevices();
        break;
      }
      case "forgotten":
        state.devices.delete(ev.id);
        state.boards.delete(ev.id);
        if (ev.id === state.selected) {
          const ids = [...state.devices.keys()].sort();
          select(ids.length ? ids[0] : "");
        } else renderDevices();
        break;
      case "presence":
        device(ev.id, ev.model).online = ev.online;
        renderDevices();
        break;
      case "status": {
        // A device known only by the new ID just given to it gets its model here.
        const hadModel = !!model(state.selected);
        state.offsetMs = ev.now - Date.now();
        setLink(ev.connected);
        for (const s of ev.devices) {
          const d = device(s.id, s.model);
          d.online = s.online;
          d.age = s.age;
          d.band = s.band;
        }
        renderDevices();
        if (state.selected) {
          renderPlots();
          // The alarm's outputs count for 5 s: the band can end without a new trace line.
          const d = state.devices.get(state.selected);
          if (d && d.band) $("alarm").textContent = d.band;
          if (!hadModel && model(state.selected)) renderSelected();
        }
        break;
      }
      case "board":
        state.boards.set(ev.id, ev);
        if (ev.id === state.selected) {
          renderBoard();
          renderMotion();
        }
        break;
    }
  }

  // ---- the link to roverctl ----

  // A refused or dropped stream is opened again, sooner at first, then less
  // often; a stream that says nothing (roverctl sends a status every second)
  // counts as dropped. The snapshot a new stream starts with redraws the page.
  const RETRY_FIRST_MS = 500;
  const RETRY_MAX_MS = 4000;
  const SILENT_MS = 5000;
  const TOKEN_CHANGED = "the console's token changed: open the new link printed by roverctl web";
  const conn = { stream: null, timer: 0, retryMs: RETRY_FIRST_MS, heardAt: 0, brokerUp: false, token: "" };

  function showLink(text, good) {
    const l = $("link");
    l.textContent = text;
    l.className = good ? "good" : "bad";
  }

  function setLink(connected) {
    conn.brokerUp = connected;
    conn.token = "";
    showLink(connected ? "connected" : "broker NOT CONNECTED (roverctl retrying)", connected);
  }

  // What an answer of 401 says, once it is known to be the token's.
  function tokenRefused(message) {
    conn.token = message || TOKEN_CHANGED;
    showLink(conn.token, false);
  }

  function connect() {
    if (conn.stream || conn.timer) return;
    const es = new EventSource("/api/events");
    conn.stream = es;
    conn.heardAt = Date.now();
    es.onmessage = (e) => {
      conn.heardAt = Date.now();
      conn.retryMs = RETRY_FIRST_MS;
      onEvent(JSON.parse(e.data));
    };
    es.onerror = () => streamLost(es);
  }

  function streamLost(es) {
    if (!conn.stream || conn.stream !== es) return;
    es.close();
    conn.stream = null;
    const wait = conn.retryMs;
    conn.retryMs = Math.min(RETRY_MAX_MS, conn.retryMs * 2);
    if (!conn.token) showLink("no answer from roverctl (trying again)", false);
    // A stream hides why it was refused; a plain request shows a changed token.
    fetch("/api/snapshot", { credentials: "same-origin", cache: "no-store" }).then((r) => {
      if (r.status === 401) return r.json().catch(() => ({})).then((b) => tokenRefused(b.message));
    }).catch(() => {});
    conn.timer = setTimeout(() => {
      conn.timer = 0;
      connect();
    }, wait);
  }

  function watchSilence() {
    if (conn.stream && Date.now() - conn.heardAt > SILENT_MS) streamLost(conn.stream);
  }

  // A page left for another (and perhaps kept in the back-forward cache) gives
  // its stream back: the browser has only a few connections per server.
  function disconnect() {
    stopHold();
    clearTimeout(conn.timer);
    conn.timer = 0;
    if (conn.stream) conn.stream.close();
    conn.stream = null;
  }

  // ---- drawing ----

  function renderAll() {
    renderDevices();
    renderSelected();
  }

  // Every time on the page is UTC, as in the CSV roverctl writes.
  function clockText(ms) {
    return new Date(ms).toISOString().slice(11, 19);
  }

  function ageText(age) {
    return age < 0 ? "no report yet" : age.toFixed(1) + " s";
  }

  // Rows are kept and updated in place, so a row stays the same element
  // (under the pointer, in the focus) while its device reports.
  const rows = new Map();
  const NARROW_HIDDEN = [1, 4, 5, 6, 7];

  function renderDevices() {
    const body = $("devices").tBodies[0];
    $("waiting").hidden = state.devices.size > 0;
    for (const [id, tr] of rows) {
      if (!state.devices.has(id)) {
        tr.remove();
        rows.delete(id);
      }
    }
    const ids = [...state.devices.keys()].sort();
    ids.forEach((id, k) => {
      const d = state.devices.get(id);
      let tr = rows.get(id);
      if (!tr) {
        tr = el("tr");
        tr.dataset.id = id;
        // The columns a phone has no room for are marked to go there.
        for (let i = 0; i < 9; i++) tr.appendChild(el("td", undefined, NARROW_HIDDEN.includes(i) ? "wide" : ""));
        tr.addEventListener("click", () => select(id));
        rows.set(id, tr);
      }
      if (body.rows[k] !== tr) body.insertBefore(tr, body.rows[k] || null);
      tr.className = id === state.selected ? "selected" : "";
      const r = d.report || {};
      const cells = [shown(id), (state.models[d.model] || {}).name || "", d.online ? "online" : "offline",
        r.voltage || "-", r.current || "-", r.temperature || "-", r.version || "-", d.band || "-", ageText(d.age)]
        .map(shown);
      cells.forEach((c, i) => {
        const td = tr.cells[i];
        if (td.textContent !== c) td.textContent = c;
      });
      tr.cells[2].className = d.online ? "good" : "bad";
    });
  }

  function select(id) {
    stopHold();
    state.selected = id;
    state.releasedAt = 0;
    hideConfirm();
    renderAll();
  }

  function renderSelected() {
    const id = state.selected;
    $("device").hidden = !id;
    if (!id) return;
    const m = model(id) || { name: "", controls: "", arrows: [], outputs: [], channels: [] };
    $("sel-id").textContent = shown(id);
    $("sel-model").textContent = m.name + " (commands on app2dev/" + shown(id) + ")";
    const cam = $("camera");
    cam.hidden = !state.videoBase;
    if (state.videoBase) cam.href = state.videoBase + "?dev=" + encodeURIComponent(id);
    // The camera page inside the console: roverctl's policy lets frames come from its origin only.
    $("camera-box").hidden = !state.videoUrl;
    if (state.videoUrl) {
      const src = state.videoUrl + "?dev=" + encodeURIComponent(id);
      if ($("camera-frame").getAttribute("src") !== src) $("camera-frame").src = src;
    }
    $("csv").href = "/api/csv?id=" + encodeURIComponent(id);
    $("csv").setAttribute("download", "");
    $("controls-kind").textContent = m.controls;
    const drives = !!(m.axes && m.axes.length);
    $("drive").hidden = !drives;
    $("stick").hidden = !drives;
    document.querySelectorAll("#arrows .arrow").forEach((b) => {
      const a = m.arrows[Number(b.dataset.arrow)];
      b.hidden = !a || !a.drives;
      if (a) b.textContent = ["\u2191", "\u2193", "\u2190", "\u2192"][Number(b.dataset.arrow)] + " " + a.label;
    });
    const pins = $("pins");
    pins.replaceChildren();
    m.outputs.forEach((pin, i) => {
      const b = el("button", (i < 10 ? "[" + ((i + 1) % 10) + "] " : "") + "pin " + pin, "hold pin");
      b.type = "button";
      b.dataset.index = String(i);
      b.id = "pin-" + pin;
      bindHold(b, () => ({ key: "pin" + i, command: { action: "pin", index: i }, label: "pin " + pin + " on" }));
      pins.appendChild(b);
    });
    makePlots();
    renderPlots();
    renderDetails();
    renderLog();
    renderBoard();
    renderMotion();
  }

  // ---- what the device says of itself ----

  function uptimeText(s) {
    const d = Math.floor(s / 86400);
    const h = Math.floor((s % 86400) / 3600);
    const m = Math.floor((s % 3600) / 60);
    return d ? d + " d " + h + " h" : h ? h + " h " + m + " min" : m + " min " + Math.floor(s % 60) + " s";
  }

  function renderDetails() {
    const d = state.devices.get(state.selected);
    const r = (d && d.report) || {};
    const parts = [];
    if (r.ip) parts.push("address " + r.ip);
    if (typeof r.uptime_s === "number") parts.push("up " + uptimeText(r.uptime_s));
    if (r.link) parts.push("link " + r.link);
    $("details").textContent = shown(parts.join(" \u00b7 "));
  }

  function renderLog() {
    const d = state.devices.get(state.selected);
    const lines = d ? d.log : [];
    $("log-count").textContent = lines.length ? "(the last " + lines.length + " lines on dev2app/" + shown(d.id) +
      "/log, newest first)" : "(nothing yet on dev2app/" + (d ? shown(d.id) : "") + "/log)";
    const list = $("log");
    list.replaceChildren();
    for (let k = lines.length - 1; k >= 0; k--) {
      const l = lines[k];
      const li = el("li", undefined, "level-" + (/^[a-z]+$/.test(l.level) ? l.level : "other"));
      li.appendChild(el("span", clockText(l.t_ms), "time"));
      li.appendChild(el("span", shown(l.level || "-"), "level"));
      li.appendChild(el("span", shown(l.text), "text"));
      list.appendChild(li);
    }
  }

  // ---- plots ----

  // Each axis fitted to what the device reported, never narrower than minSpan
  // (a steady 12 V is not drawn as a flat line on 0 to 20).
  const plotDefs = [
    { id: "plot-v", name: "voltage", unit: "V", column: 1, stroke: "#1f77b4", digits: 2, minSpan: 0.5 },
    { id: "plot-i", name: "current", unit: "A", column: 2, stroke: "#d62728", digits: 2, minSpan: 0.1 },
    { id: "plot-t", name: "temperature", unit: "\u00b0C", column: 3, stroke: "#2ca02c", digits: 1, minSpan: 2 },
  ];
  let plots = [];

  function fitted(minSpan) {
    return (u, min, max) => {
      if (min === null || max === null || !isFinite(min) || !isFinite(max)) return [0, minSpan];
      const mid = (min + max) / 2;
      const half = (Math.max(max - min, minSpan) * 1.25) / 2;
      return [mid - half, mid + half];
    };
  }

  // As many decimals as the ticks' step needs.
  function tickText(splits, unit) {
    const step = splits.length > 1 ? Math.abs(splits[1] - splits[0]) : 1;
    const digits = Math.max(0, Math.min(3, Math.ceil(-Math.log10(step || 1))));
    return splits.map((v) => v.toFixed(digits) + " " + unit);
  }

  function makePlots() {
    if (plots.length || typeof uPlot === "undefined") return;
    const width = Math.max(280, Math.min(900, $("plots").clientWidth - 10));
    plots = plotDefs.map((p) => {
      const box = $(p.id);
      return new uPlot({
        width, height: 150,
        legend: { show: true, live: true },
        cursor: { sync: { key: "plots" }, points: { size: 7 } },
        scales: { x: { time: true }, y: { range: fitted(p.minSpan) } },
        series: [
          { label: "time (UTC)", value: (u, v) => (v === null ? "-" : clockText(v * 1000)) },
          { label: p.name, stroke: p.stroke, width: 2, points: { show: true, size: 4 },
            value: (u, v) => (v === null ? "-" : v.toFixed(p.digits) + " " + p.unit) },
        ],
        axes: [
          { values: (u, splits) => splits.map((v) => clockText(v * 1000).slice(0, state.rangeS > 900 ? 5 : 8)) },
          { size: 72, space: 20, label: p.name + " (" + p.unit + ")", labelSize: 20,
            values: (u, splits) => tickText(splits, p.unit) },
        ],
        hooks: {
          // What the axis shows, for a reader of the page's elements (the plot itself is a canvas).
          setScale: [(u, key) => {
            if (key === "y") box.dataset.yRange = u.scales.y.min + " " + u.scales.y.max;
          }],
        },
      }, [[], []], box);
    });
  }

  function renderPlots() {
    const d = state.devices.get(state.selected);
    if (!d || !plots.length) return;
    const now = Date.now() + state.offsetMs;
    const from = now - state.rangeS * 1000;
    const rows = d.history.filter((s) => s[0] >= from);
    const xs = rows.map((s) => s[0] / 1000);
    plotDefs.forEach((p, k) => {
      const ys = rows.map((s) => (s[p.column] === null ? null : s[p.column]));
      plots[k].setData([xs, ys], false);
      plots[k].setScale("x", { min: from / 1000, max: now / 1000 });
      $(p.id).dataset.points = String(ys.filter((y) => y !== null).length);
    });
  }

  // ---- board view (the simulated board's outputs, from its pin trace) ----

  function renderBoard() {
    const b = state.boards.get(state.selected);
    const m = model(state.selected);
    $("board").hidden = !b || !m;
    if (!b || !m) return;
    $("board-trace").textContent = "(pin trace " + b.trace + (b.readable ? "" : ": not there yet") + ")";
    const chans = $("channels");
    chans.replaceChildren();
    for (const ch of m.channels) {
      const duty = b.pwm[String(ch.pin)];
      const row = el("div", undefined, "channel");
      row.id = "channel-" + ch.pin;
      row.dataset.duty = duty === undefined ? "" : String(duty);
      row.appendChild(el("span", "pin " + ch.pin + " " + ch.name + "  duty " +
        (duty === undefined ? "-" : duty) + "/" + m.pwm_range, "label"));
      const bar = el("span", undefined, "bar");
      const fill = el("span", undefined, "fill");
      if (duty !== undefined) {
        if (ch.servo) {
          // 25 to 125 around the rest at 75.
          const pos = Math.max(0, Math.min(100, 50 + (duty - 75)));
          fill.style.left = Math.min(pos, 50) + "%";
          fill.style.width = Math.abs(pos - 50) + "%";
          bar.appendChild(el("span", undefined, "center"));
        } else {
          fill.style.left = "0";
          fill.style.width = Math.min(100, (duty / m.pwm_range) * 100) + "%";
        }
      }
      bar.appendChild(fill);
      row.appendChild(bar);
      chans.appendChild(row);
    }
    if (m.soft_pwm_pin >= 0) {
      const v = b.soft_pwm[String(m.soft_pwm_pin)];
      chans.appendChild(el("div", "pin " + m.soft_pwm_pin + " software PWM " + (v === undefined ? "-" : v) + "/100"));
    }
    const lamps = $("lamps");
    lamps.replaceChildren();
    m.outputs.forEach((pin, i) => {
      const on = !!b.level[String(pin)];
      const lamp = el("span", undefined, "lamp" + (on ? " on" : ""));
      lamp.id = "lamp-" + pin;
      lamp.appendChild(el("span", i < 10 ? String((i + 1) % 10) : "", "key"));
      lamp.appendChild(el("span", String(pin), "num"));
      lamps.appendChild(lamp);
    });
    $("alarm").textContent = b.band || "none";
  }

  function renderMotion() {
    let text;
    const b = state.boards.get(state.selected);
    if (state.hold && state.hold.failing) text = "not sending " + state.hold.label + ": " + state.hold.failing;
    else if (state.hold) text = "sending " + state.hold.label + " at 5 Hz (held)";
    else if (b && state.releasedAt) text = b.motion;
    else if (state.releasedAt) text = "released: the device's watchdog stops it within 0.5 s";
    else text = "at rest (hold an arrow key or a button to drive)";
    $("motion").textContent = text;
    document.querySelectorAll("button.hold").forEach((x) => x.classList.remove("held"));
    if (state.hold && state.hold.button) state.hold.button.classList.add("held");
  }

  // ---- commands ----

  function note(text) {
    $("note").textContent = text;
  }

  // roverctl's answer to a JSON post, or null when it does not answer.
  function postJson(path, body) {
    return fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      credentials: "same-origin",
      body: JSON.stringify(body),
    }).catch(() => null);
  }

  // Posts one command; resolves to "" when roverctl sent it, else to why not.
  async function post(command) {
    const id = state.selected;
    if (!id) return "no device selected";
    const r = await postJson("/api/command", Object.assign({ id }, command));
    if (!r) return "roverctl does not answer";
    if (r.ok) return "";
    const e = await r.json().catch(() => ({}));
    if (r.status === 401 && e.error === "token") {
      tokenRefused(e.message);
      return "the console's token changed";
    }
    return String(e.error || r.statusText || "status " + r.status).replace(/^not sent:\s*/, "");
  }

  // One command from a button: the note says what became of it.
  async function send(command, sentText) {
    const why = await post(command);
    note(why ? "not sent: " + why : sentText || "");
    return !why;
  }

  // A held command goes out 5 times a second. While its posts fail, the motion
  // line says it is not sending and the note says why, once, not per post.
  function startHold(h, button) {
    if (!state.selected) return;
    if (state.hold && state.hold.key === h.key) return;
    stopHold();
    const hold = Object.assign({ button, failing: "" }, h);
    state.hold = hold;
    const tick = async () => {
      const whys = await Promise.all((hold.commands ? hold.commands() : [hold.command]).map(post));
      const why = whys.find((w) => w) || "";
      if (state.hold !== hold || why === hold.failing) return;
      hold.failing = why;
      note(why ? "not sent: " + why : "");
      renderMotion();
    };
    tick();
    hold.timer = setInterval(tick, HOLD_PERIOD_MS);
    renderMotion();
  }

  function stopHold(key) {
    if (!state.hold || (key !== undefined && state.hold.key !== key)) return;
    clearInterval(state.hold.timer);
    state.hold = null;
    state.releasedAt = Date.now();
    renderMotion();
  }

  // Press and hold, with a mouse, a pen or a finger: sending stops on release,
  // when the pointer is taken away, and when the page loses the focus.
  function bindHold(button, what) {
    button.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      button.setPointerCapture(e.pointerId);
      startHold(what(), button);
    });
    const release = () => stopHold(what().key);
    button.addEventListener("pointerup", release);
    button.addEventListener("pointercancel", release);
    button.addEventListener("lostpointercapture", release);
    button.addEventListener("contextmenu", (e) => e.preventDefault());
  }

  // ---- driving in proportion: the on-screen stick and a gamepad ----

  const DEAD_ZONE = 0.15;
  const PAD_POLL_MS = 50;
  const graded = (mo) => mo.lo !== mo.hi;

  // One axis pushed by d (-1 to 1): the motion of its sign, at its lo just past
  // the dead zone rising to its hi all the way out; null inside the dead zone.
  function axisCommand(axis, d) {
    const a = Math.abs(d);
    if (!(a >= DEAD_ZONE)) return null;
    const mo = d > 0 ? axis.positive : axis.negative;
    const t = Math.min(1, (a - DEAD_ZONE) / (1 - DEAD_ZONE));
    return { motion: mo.word, value: Math.round(mo.lo + (mo.hi - mo.lo) * t) };
  }

  // The model's axes pushed by ds: nothing when all are at rest; else one command
  // per axis, an axis at rest beside a moving one sent its value 0 so it comes
  // back (the steering straightens, a track stops), unless its motion takes no
  // grade (a fixed step, a latched turn).
  function axesCommands(m, ds) {
    const cs = m.axes.map((ax, k) => axisCommand(ax, ds[k] || 0));
    if (cs.every((c) => !c)) return [];
    return cs.map((c, k) => c || (graded(m.axes[k].positive) ? { motion: m.axes[k].positive.word, value: 0 } : null))
      .filter((c) => c);
  }

  const tracks = (m) => m.controls === "two tracks";
  const clamp1 = (v) => Math.max(-1, Math.min(1, v));

  // One stick: up and down on the first axis, across on the second; two tracks
  // are mixed from it (pushed right, the left track runs faster).
  function stickAxes(m, x, y) {
    return tracks(m) ? [clamp1(y + x), clamp1(y - x)] : [y, x];
  }

  // A standard-mapped pad: the triggers (right ahead, left back) or the left
  // stick for the first axis, either stick across for the second; two tracks
  // take one stick each.
  function padAxes(m, pad) {
    const axis = (i) => Number(pad.axes[i]) || 0;
    const trigger = (i) => (pad.buttons[i] ? Number(pad.buttons[i].value) || 0 : 0);
    if (tracks(m)) return [-axis(1), -axis(3)];
    const triggers = trigger(7) - trigger(6);
    const across = Math.abs(axis(0)) >= Math.abs(axis(2)) ? axis(0) : axis(2);
    return [Math.abs(triggers) >= DEAD_ZONE ? triggers : -axis(1), across];
  }

  // Starts, follows or ends the proportional hold `key`: its commands are read
  // again at every tick.
  function driveBy(key, commands, button) {
    const cs = commands();
    if (!cs.length) return stopHold(key);
    const label = cs.map((c) => c.motion + " " + c.value).join(", ");
    if (!state.hold || state.hold.key !== key) startHold({ key, commands, label }, button);
    else if (state.hold.label !== label) {
      state.hold.label = label;
      renderMotion();
    }
  }

  const stick = { x: 0, y: 0, pointer: null };

  function stickCommands() {
    const m = model(state.selected);
    return m && m.axes ? axesCommands(m, stickAxes(m, stick.x, stick.y)) : [];
  }

  function placeKnob(rad) {
    $("knob").style.transform = "translate(" + stick.x * rad * 0.65 + "px," + -stick.y * rad * 0.65 + "px)";
  }

  function bindStick() {
    const area = $("stick");
    const follow = (e) => {
      const r = area.getBoundingClientRect();
      const rad = r.width / 2;
      let x = (e.clientX - r.left - rad) / rad;
      let y = -(e.clientY - r.top - rad) / rad;
      const n = Math.hypot(x, y);
      if (n > 1) {
        x /= n;
        y /= n;
      }
      Object.assign(stick, { x, y });
      placeKnob(rad);
      driveBy("stick", stickCommands, area);
    };
    area.addEventListener("pointerdown", (e) => {
      if (e.button !== 0 || stick.pointer !== null) return;
      e.preventDefault();
      area.setPointerCapture(e.pointerId);
      stick.pointer = e.pointerId;
      follow(e);
    });
    area.addEventListener("pointermove", (e) => {
      if (e.pointerId === stick.pointer) follow(e);
    });
    const release = (e) => {
      if (e.pointerId !== stick.pointer) return;
      Object.assign(stick, { x: 0, y: 0, pointer: null });
      placeKnob(0);
      stopHold("stick");
    };
    for (const t of ["pointerup", "pointercancel", "lostpointercapture"]) area.addEventListener(t, release);
    area.addEventListener("contextmenu", (e) => e.preventDefault());
  }

  // A pad drives only once it has been seen at rest: when it is found, and again
  // after the page lost the focus or was hidden, so a stick left pushed does not
  // start the device by itself.
  const pad = { armed: false, commands: [] };

  function firstPad() {
    const pads = navigator.getGamepads ? Array.from(navigator.getGamepads() || []) : [];
    return pads.find((p) => p && p.connected) || null;
  }

  function padLost() {
    pad.armed = false;
    pad.commands = [];
    stopHold("pad");
  }

  function pollPad() {
    const m = model(state.selected);
    const p = firstPad();
    if (!p || !m || !m.axes || !m.axes.length || document.hidden) return padLost();
    pad.commands = axesCommands(m, padAxes(m, p));
    if (!pad.commands.length) pad.armed = true;
    if (pad.armed) driveBy("pad", () => pad.commands, null);
  }

  // Stop at once: the hold ends and every graded axis is sent its rest.
  async function stopNow() {
    stopHold();
    const m = model(state.selected);
    if (!m || !m.axes) return;
    const cs = m.axes.filter((ax) => graded(ax.positive)).map((ax) => ({ motion: ax.positive.word, value: 0 }));
    if (!cs.length) return note("stopped sending: the device's watchdog stops it");
    const whys = await Promise.all(cs.map(post));
    const why = whys.find((w) => w);
    note(why ? "not sent: " + why : "sent stop to app2dev/" + state.selected);
  }

  function arrowHold(i) {
    const m = model(state.selected);
    const label = m && m.arrows[i] ? m.arrows[i].label : "";
    return { key: "arrow" + i, command: { action: "motion", arrow: i }, label };
  }

  function outputIndex(key) {
    if (key >= "1" && key <= "9" && key.length === 1) return Number(key) - 1;
    return key === "0" ? 9 : -1;
  }

  function onKeyDown(e) {
    if (e.target instanceof HTMLInputElement || state.confirm) return;
    // Tab selects the next device, as in the terminal; from a button it moves the focus as usual.
    if (e.key === "Tab" && e.target === document.body) {
      e.preventDefault();
      const ids = [...state.devices.keys()].sort();
      if (ids.length) select(ids[(ids.indexOf(state.selected) + 1) % ids.length]);
      return;
    }
    let h = null;
    if (e.key in ARROW_KEYS) {
      const m = model(state.selected);
      const i = ARROW_KEYS[e.key];
      e.preventDefault();
      if (m && m.arrows[i] && m.arrows[i].drives) h = arrowHold(i);
      else if (m && !e.repeat) note(m.name + " has no motion: drive it with the pin buttons");
    } else {
      const i = outputIndex(e.key);
      const m = model(state.selected);
      if (i >= 0 && m && i < m.outputs.length) {
        e.preventDefault();
        h = { key: "pin" + i, command: { action: "pin", index: i }, label: "pin " + m.outputs[i] + " on" };
      }
    }
    if (!h || e.repeat) return;
    const button = h.key.startsWith("arrow") ? document.querySelector('#arrows [data-arrow="' + h.command.arrow + '"]')
      : $("pin-" + model(state.selected).outputs[h.command.index]);
    startHold(h, button);
  }

  function onKeyUp(e) {
    if (e.key in ARROW_KEYS) stopHold("arrow" + ARROW_KEYS[e.key]);
    const i = outputIndex(e.key);
    if (i >= 0) stopHold("pin" + i);
  }

  // Off the list until it is heard from again: roverctl then sends "forgotten".
  async function forget() {
    const id = state.selected;
    const r = await postJson("/api/forget", { id });
    if (!r) return note("not removed: roverctl does not answer");
    if (r.ok) return note("removed " + shown(id) + " from the list (it comes back when it is heard from)");
    const e = await r.json().catch(() => ({}));
    note("not removed: " + (e.error || "status " + r.status));
  }

  // ---- confirmations ----

  function ask(text, command) {
    stopHold();
    state.confirm = command;
    $("confirm-text").textContent = text;
    $("confirm").hidden = false;
    $("confirm-no").focus();
  }

  function hideConfirm() {
    state.confirm = null;
    $("confirm").hidden = true;
  }

  function confirmYes() {
    const c = state.confirm;
    const from = state.selected;
    hideConfirm();
    if (!c) return;
    const sentText = c.action === "change-id" ? "sent the new ID " + c.new_id + " to " + from + " (the device reboots)"
      : "sent reboot to app2dev/" + from;
    send(Object.assign({ confirm: true }, c), sentText).then((sent) => {
      if (sent && c.action === "change-id") select(c.new_id);
    });
  }

  function init() {
    document.querySelectorAll("#arrows .arrow").forEach((b) => bindHold(b, () => arrowHold(Number(b.dataset.arrow))));
    document.querySelectorAll(".range button").forEach((b) => b.addEventListener("click", () => {
      state.rangeS = Number(b.dataset.range);
      document.querySelectorAll(".range button").forEach((x) => x.classList.toggle("on", x === b));
      renderPlots();
    }));
    $("reload").addEventListener("click", () => {
      send({ action: "reload" }, "sent reload to app2dev/" + state.selected);
    });
    $("reboot").addEventListener("click", () => ask("Reboot " + state.selected + "?", { action: "reboot" }));
    $("change-id").addEventListener("click", () => {
      const v = $("new-id").value;
      if (!/^[A-Za-z0-9]{14}$/.test(v)) return note("the new ID must be 14 ASCII letters or digits");
      ask("Give " + state.selected + " the ID " + v + "? It reboots.", { action: "change-id", new_id: v });
    });
    $("forget").addEventListener("click", forget);
    $("confirm-yes").addEventListener("click", confirmYes);
    $("confirm-no").addEventListener("click", () => {
      hideConfirm();
      note("cancelled");
    });
    document.addEventListener("keydown", onKeyDown);
    document.addEventListener("keyup", onKeyUp);
    bindStick();
    $("stop").addEventListener("click", stopNow);
    setInterval(pollPad, PAD_POLL_MS);
    window.addEventListener("gamepaddisconnected", padLost);
    window.addEventListener("blur", () => {
      padLost();
      stopHold();
    });
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden) return;
      padLost();
      stopHold();
    });
    window.addEventListener("pagehide", disconnect);
    window.addEventListener("pageshow", (e) => {
      if (e.persisted) connect();
    });
    setInterval(watchSilence, 1000);
    connect();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
