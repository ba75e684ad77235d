// The page of olm-capture view: renders the state the server streams as
// server-sent events, and sends the actions of its buttons.
"use strict";

const $ = (root, selector) => root.querySelector(selector);
const pluginCards = new Map(); // plug-in id -> card element
const readerCards = new Map(); // reader name -> {card, sequence, image, mask}

function clone(id) {
  return document.getElementById(id).content.firstElementChild.cloneNode(true);
}

// Sends an action; the answer is the new state, or a refusal shown in the log.
async function act(path, params, body) {
  const query = new URLSearchParams(params).toString();
  const response = await fetch(path + "?" + query, {method: "POST", headers: {"X-Olm-View": "1"}, body});
  if (!response.ok) {
    addLog({time: new Date().toISOString(), kind: "error", reader: "", text: (await response.text()).trim()});
    return;
  }
  render(await response.json());
}

// ---- Plug-ins and their simulators

function pluginCard(plugin) {
  let card = pluginCards.get(plugin.id);
  if (card) return card;
  card = clone("plugin-template");
  card.dataset.plugin = plugin.id;
  $(card, ".module").textContent = plugin.module || plugin.id;
  $(card, ".file").textContent = plugin.file;
  if (plugin.simulator) {
    const sim = plugin.simulator;
    $(card, ".simulator").hidden = false;
    $(card, ".sim-file").textContent = sim.file;
    const attach = $(card, "form.attach");
    attach.elements.device.value = sim.suggestedDevice;
    attach.addEventListener("submit", event => {
      event.preventDefault();
      const params = {plugin: plugin.id, device: attach.elements.device.value};
      if (attach.elements.width.value) params.width = attach.elements.width.value;
      if (attach.elements.height.value) params.height = attach.elements.height.value;
      act("/api/sim/attach", params);
    });
    const fail = $(card, "form.fail");
    const list = $(fail, "datalist");
    list.id = "operations-" + plugin.id;
    fail.elements.operation.setAttribute("list", list.id);
    fail.elements.operation.value = sim.operations[0] || "";
    for (const operation of sim.operations) {
      const option = document.createElement("option");
      option.value = operation;
      list.appendChild(option);
    }
    fail.addEventListener("submit", event => {
      event.preventDefault();
      act("/api/sim/fail", {plugin: plugin.id, operation: fail.elements.operation.value});
    });
  }
  document.getElementById("plugins").appendChild(card);
  pluginCards.set(plugin.id, card);
  return card;
}

function renderDevices(card, plugin) {
  const list = $(card, "ul.devices");
  const wanted = new Set(plugin.simulator.devices.map(device => device.id));
  for (const item of [...list.children]) if (!wanted.has(item.dataset.device)) item.remove();
  for (const device of plugin.simulator.devices) {
    let item = [...list.children].find(element => element.dataset.device === device.id);
    if (!item) {
      item = clone("device-template");
      item.dataset.device = device.id;
      const params = {plugin: plugin.id, device: device.id};
      $(item, ".place").addEventListener("click", () => act("/api/sim/place", params));
      $(item, ".lift").addEventListener("click", () => act("/api/sim/lift", params));
      $(item, ".detach").addEventListener("click", () => act("/api/sim/detach", params));
      const file = $(item, "input[type=file]");
      file.addEventListener("change", () => {
        if (file.files.length) act("/api/sim/place", params, file.files[0]);
        file.value = "";
      });
      list.appendChild(item);
    }
    const geometry = device.width ? ` ${device.width} x ${device.height}` : "";
    $(item, ".device-name").textContent =
      `device ${device.id}${geometry}` + (device.reader ? ` (${device.reader})` : "") + (device.finger ? ", finger on" : "");
  }
}

function renderPlugin(plugin) {
  const card = pluginCard(plugin);
  const status = $(card, ".status");
  status.textContent = plugin.running ? "module running" : plugin.error || "not running";
  status.classList.toggle("error", !plugin.running);
  if (plugin.simulator) renderDevices(card, plugin);
}

// ---- Readers

const FIGURES = [
  ["verdict", i => (i.analysis.finger ? "finger" : "no finger")],
  ["marked pixels", i => i.analysis.marked],
  ["largest region", i => i.analysis.largest],
  ["minimum area", i => i.analysis.minArea],
  ["coverage", i => (100 * i.quality.coverage).toFixed(0) + " %"],
  ["contrast", i => i.quality.contrast.toFixed(1) + " grey levels"],
  ["orientation certainty", i => i.quality.orientation_certainty.toFixed(2)],
  ["ridge period", i => (i.quality.ridge_period ? i.quality.ridge_period.toFixed(1) + " px" : "not measured")],
  ["centre offset", i => (100 * i.quality.centre_offset).toFixed(0) + " %" +
    ` (x ${(100 * i.quality.centre_offset_x).toFixed(0)} %, y ${(100 * i.quality.centre_offset_y).toFixed(0)} %)`],
  ["image", i => `${i.width} x ${i.height} px, ${i.resolution} dpi, ${i.time.slice(11, 23)}`],
];

function readerCard(reader) {
  let entry = readerCards.get(reader.name);
  if (entry) return entry;
  const card = clone("reader-template");
  card.dataset.reader = reader.name;
  entry = {card, sequence: 0, image: null, mask: null};
  $(card, ".capturing").addEventListener("change", event =>
    act("/api/capture", {reader: reader.name, on: event.target.checked ? 1 : 0}));
  $(card, ".overlay").addEventListener("change", () => draw(entry));
  document.getElementById("readers").appendChild(card);
  readerCards.set(reader.name, entry);
  return entry;
}

function loadImage(url) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = reject;
    image.src = url;
  });
}

// Draws the reader's image at its own size (the canvas keeps its aspect),
// with the analysis tinted over it when asked: green where a region counts,
// red where pixels were marked but their region is too small.
function draw(entry) {
  if (!entry.image) return;
  const canvas = $(entry.card, "canvas.image");
  const {width, height} = entry.image;
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d", {willReadFrequently: true});
  context.drawImage(entry.image, 0, 0);
  const overlay = $(entry.card, ".overlay").checked && entry.mask;
  $(entry.card, ".legend").hidden = !overlay;
  canvas.dataset.overlay = overlay ? "on" : "off";
  if (!overlay) return;
  const maskCanvas = document.createElement("canvas");
  maskCanvas.width = entry.mask.width;
  maskCanvas.height = entry.mask.height;
  const maskContext = maskCanvas.getContext("2d", {willReadFrequently: true});
  maskContext.drawImage(entry.mask, 0, 0);
  const mask = maskContext.getImageData(0, 0, maskCanvas.width, maskCanvas.height).data;
  const picture = context.getImageData(0, 0, width, height);
  const pixels = picture.data;
  for (let y = 0; y < height; y++) {
    const my = y >> 1;
    if (my >= maskCanvas.height) break;
    for (let x = 0; x < width; x++) {
      const mx = x >> 1;
      if (mx >= maskCanvas.width) break;
      const value = mask[(my * maskCanvas.width + mx) * 4];
      if (value === 0) continue;
      const tint = value > 192 ? [40, 210, 70] : [230, 40, 40];
      const at = (y * width + x) * 4;
      for (let c = 0; c < 3; c++) pixels[at + c] = (pixels[at + c] + tint[c]) >> 1;
    }
  }
  context.putImageData(picture, 0, 0);
}

async function showImage(entry, reader) {
  const image = reader.image;
  const name = encodeURIComponent(reader.name);
  const sequence = image.sequence;
  const [picture, mask] = await Promise.all([
    loadImage(`/api/image.png?reader=${name}&seq=${sequence}`),
    loadImage(`/api/mask.png?reader=${name}&seq=${sequence}`).catch(() => null),
  ]);
  if (entry.sequence !== sequence) return; // a newer image overtook this one
  entry.image = picture;
  entry.mask = mask;
  draw(entry);
  const card = entry.card;
  card.dataset.sequence = sequence;
  $(card, ".no-image").hidden = true;
  $(card, ".image-controls").hidden = false;
  const save = $(card, ".save");
  save.href = `/api/image.png?reader=${name}&seq=${sequence}&download=1`;
  save.download = `${reader.name.replace(/[^A-Za-z0-9-]/g, "_")}-${sequence}.png`;
}

function renderReader(reader) {
  const entry = readerCard(reader);
  const card = entry.card;
  $(card, ".name").textContent = reader.name;
  for (const field of ["description", "vendor", "model", "serial"])
    $(card, "." + field).textContent = reader[field] || "(none)";
  $(card, ".capturing").checked = reader.capturing;
  const finger = $(card, ".finger");
  finger.textContent = !reader.capturing ? "capture off" : reader.finger ? "finger on" : "no finger";
  finger.classList.toggle("on", reader.finger);
  const image = reader.image;
  const figures = $(card, "table.figures");
  figures.hidden = !image;
  if (!image) return;
  figures.replaceChildren(...FIGURES.map(([label, value]) => {
    const row = document.createElement("tr");
    row.innerHTML = "<th></th><td></td>";
    row.firstChild.textContent = label;
    row.lastChild.textContent = value(image);
    return row;
  }));
  if (image.sequence !== entry.sequence) {
    entry.sequence = image.sequence;
    showImage(entry, reader).catch(() => {});
  }
}

// ---- The whole page

// Snapshots come both from the event stream and as answers to actions, and
// may arrive out of order: an older one is never shown over a newer one.
let shownVersion = 0;
function render(state) {
  if (state.version < shownVersion) return;
  shownVersion = state.version;
  for (const plugin of state.plugins) renderPlugin(plugin);
  const present = new Set(state.readers.map(reader => reader.name));
  for (const [name, entry] of readerCards)
    if (!present.has(name)) {
      entry.card.remove();
      readerCards.delete(name);
    }
  for (const reader of state.readers) renderReader(reader);
  document.getElementById("no-readers").hidden = state.readers.length > 0;
}

let lastLogged = 0;
function addLog(entry) {
  if (entry.sequence) {
    if (entry.sequence <= lastLogged) return;
    lastLogged = entry.sequence;
  }
  const body = $(document, "#log tbody");
  const row = document.createElement("tr");
  row.className = entry.kind;
  for (const text of [new Date(entry.time).toLocaleTimeString([], {hour12: false}) + "." + entry.time.slice(20, 23),
    entry.kind, entry.reader, entry.text]) {
    const cell = document.createElement("td");
    cell.textContent = text;
    row.appendChild(cell);
  }
  body.prepend(row);
  while (body.children.length > 300) body.lastChild.remove();
}

function connect() {
  const badge = document.getElementById("connection");
  const events = new EventSource("/api/events");
  events.addEventListener("open", () => {
    badge.textContent = "live";
    badge.className = "badge on";
  });
  events.addEventListener("error", () => {
    badge.textContent = "disconnected, retrying";
    badge.className = "badge off";
  });
  events.addEventListener("log", message => addLog(JSON.parse(message.data)));
  events.addEventListener("state", message => render(JSON.parse(message.data)));
}

// Polling instead of the event stream ("/?poll=1000": every second), for a
// client that waits for the network to go quiet, which an open event stream
// never does (a headless browser's --virtual-time-budget, say).
function poll(everyMs) {
  const badge = document.getElementById("connection");
  const step = async () => {
    try {
      const [state, log] = await Promise.all([
        fetch("/api/state").then(r => r.json()),
        fetch("/api/log?after=" + lastLogged).then(r => r.json())]);
      for (const entry of log) addLog(entry);
      render(state);
      badge.textContent = "polling";
      badge.className = "badge on";
    } catch (error) {
      badge.textContent = "disconnected, retrying";
      badge.className = "badge off";
    }
    setTimeout(step, everyMs);
  };
  step();
}

const pollEvery = Number(new URLSearchParams(location.search).get("poll"));
if (pollEvery > 0) poll(Math.max(pollEvery, 100));
else connect();
