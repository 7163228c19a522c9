// The operator console: polls the control plane once a second (a second
// after its last answer, so a slow control plane is never asked twice at
// once) with the admin token (kept in this tab's session storage only) and draws what the
// nodes report. Everything a node wrote is put on the page as text.
const POLL_MS = 1000;
const TOKEN_KEY = 'quorvex-admin-token';

const $ = (id) => document.getElementById(id);
const enc = encodeURIComponent;
const plots = new Map(); // "<node>/<pipeline>" -> uPlot
let pendingKey = null;   // the pending claim codes drawn last
let hls = null;
let timer = null;
let polling = 0;   // the current poll loop; a login or logout ends the one before
let loading = null; // the state request under way
let again = false;  // the state changed while it was under way: load once more

function token() { return sessionStorage.getItem(TOKEN_KEY); }

async function call(method, path, body) {
  const opts = { method, headers: { Authorization: `Bearer ${token()}` } };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  const r = await fetch(path, opts);
  if (r.status === 401) { logout('The admin token was refused.'); throw new Error('unauthorized'); }
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text.trim()}`);
  return text ? JSON.parse(text) : null;
}

// Every value below came from a node and is trusted for nothing: numbers
// are shown only when they are finite numbers, lists only when they are
// lists, and everything reaches the page as text (el() never parses markup).
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const list = (v) => (Array.isArray(v) ? v : []);
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const obj = (v) => (isObj(v) ? v : {});
const text = (v) => (typeof v === 'string' ? v : isNum(v) ? String(v) : '');
const num = (v, unit = '') => (isNum(v) ? `${v}${unit}` : '–');
function ago(now, t) {
  if (!isNum(now) || !isNum(t)) return 'never';
  const s = Math.max(0, Math.round(now - t));
  return s < 120 ? `${s}s ago` : `${Math.round(s / 60)}m ago`;
}
function duration(v) {
  if (!isNum(v) || v < 0) return '–';
  const s = Math.floor(v), h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  return h ? `${h}h${m}m` : m ? `${m}m${s % 60}s` : `${s}s`;
}

// An element with attributes and children; strings become text nodes.
function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v !== undefined && v !== null && v !== false) e.setAttribute(k, String(v));
  }
  e.append(...kids.flat(Infinity).filter((k) => k !== undefined && k !== null && k !== false));
  return e;
}
// Items with a fresh separator from sep() between each two (an element can
// be in one place only).
const joined = (items, sep) => items.flatMap((x, i) => (i ? [sep(), x] : [x]));

// An error stays in view for a while: the next poll's "updated" would
// otherwise replace it within a second.
const ERROR_HOLD_MS = 10000;
let errorUntil = 0;
function showError(msg) {
  $('status').textContent = msg;
  $('status').classList.add('error');
  errorUntil = Date.now() + ERROR_HOLD_MS;
}
function showOK(msg) {
  if (Date.now() < errorUntil) return;
  $('status').textContent = msg;
  $('status').classList.remove('error');
}

function logout(why) {
  sessionStorage.removeItem(TOKEN_KEY);
  clearTimeout(timer);
  timer = null;
  polling++;
  stopPreview();
  $('main').hidden = true;
  $('logout').hidden = true;
  $('login').hidden = false;
  $('login-error').textContent = why || '';
}

function start() {
  $('login').hidden = true;
  $('main').hidden = false;
  $('logout').hidden = false;
  if (!window.Hls || !window.uPlot) showError('page libraries missing: run scripts/setup.sh and rebuild');
  poll(++polling);
}

async function poll(loop) {
  clearTimeout(timer);
  await refresh();
  if (loop === polling) timer = setTimeout(() => poll(loop), POLL_MS);
}

// One state request at a time: asked while one is under way (an action just
// done), the state is loaded once more after it.
function refresh() {
  if (loading) {
    again = true;
    return loading;
  }
  loading = (async () => {
    do {
      again = false;
      await load();
    } while (again && token());
  })().finally(() => { loading = null; });
  return loading;
}

async function load() {
  try {
    const [state, enrolments] = await Promise.all([call('GET', 'api/state'), call('GET', '/admin/enrol')]);
    drawEnrolments(enrolments);
    drawNodes(state);
    showOK(`updated ${new Date(state.now * 1000).toLocaleTimeString()}`);
  } catch (e) {
    if (token()) showError(e.message);
  }
}

function drawEnrolments(rows) {
  const pending = list(rows).filter((r) => isObj(r) && r.state === 'pending');
  const key = JSON.stringify(pending.map((r) => text(r.claim_code)));
  if (key === pendingKey) return; // keep what the operator is typing
  pendingKey = key;
  const box = $('enrolments');
  if (!pending.length) { box.replaceChildren(el('p', { class: 'facts' }, 'None.')); return; }
  const head = el('tr', null, ['Claim code', 'Host', 'IPv4', 'Fingerprint', 'Node id', 'Desired file', '']
    .map((h) => el('th', null, h)));
  box.replaceChildren(el('table', null, head, pending.map((r) => el('tr', { 'data-claim': text(r.claim_code) },
    el('td', null, text(r.claim_code)), el('td', null, text(r.hostname)), el('td', null, text(r.ipv4)),
    el('td', null, el('code', null, text(r.fingerprint))),
    el('td', null, el('input', { name: 'node_id', placeholder: '(random)' })),
    el('td', null, el('input', { name: 'desired', placeholder: '(empty)' })),
    el('td', null, el('button', { 'data-act': 'adopt' }, 'Adopt'), ' ', el('button', { 'data-act': 'reject' }, 'Reject'))))));
}

async function onEnrolClick(ev) {
  const act = ev.target.dataset.act;
  const row = ev.target.closest('tr[data-claim]');
  if (!act || !row) return;
  const body = { claim_code: row.dataset.claim };
  if (act === 'adopt') {
    for (const name of ['node_id', 'desired']) {
      const v = row.querySelector(`input[name=${name}]`).value.trim();
      if (v) body[name] = v;
    }
  }
  try {
    await call('POST', `/admin/enrol/${act}`, body);
    pendingKey = null;
    refresh();
  } catch (e) { showError(e.message); }
}

const MODES = ['live', 'slate', 'off-air'];
function modeCell(m) {
  const mode = isObj(m) && MODES.includes(m.mode) ? m.mode : 'off-air';
  return el('span', { class: `mode mode-${mode}` }, mode);
}

// Each node is drawn on its own: one that cannot be drawn shows as
// malformed and leaves the others in place.
function drawNodes(state) {
  const now = state.now;
  const drawn = list(state.nodes).map((n) => {
    const sparks = [];
    try {
      return { box: nodeBox(n, now, sparks), sparks };
    } catch (e) {
      return { box: malformedBox(n, e), sparks: [] };
    }
  });
  $('nodes').replaceChildren(...(drawn.length ? drawn.map((d) => d.box) : [el('p', { class: 'facts' }, 'No node configured.')]));
  for (const d of drawn) {
    try {
      for (const draw of d.sparks) draw();
    } catch (e) {
      d.box.append(malformedBox(null, e));
    }
  }
}

// A node that cannot be drawn: its id and what is wrong with its report
// (or only the latter, to add to a box already drawn).
function malformedBox(n, e) {
  const why = el('p', { class: 'error malformed' }, `malformed report: ${e.message}`);
  if (!n) return why;
  const id = text(obj(n).id);
  return el('div', { class: 'node', 'data-node': id }, el('h3', null, id), why);
}

// Thrown for a report whose shape leaves nothing sensible to draw.
function malformed(what) { throw new Error(what); }

function nodeBox(n, now, sparks) {
  const h = n.health === null ? {} : isObj(n.health) ? n.health : malformed('the health report is not an object');
  const host = obj(h.node), caps = obj(n.caps), history = obj(n.history);
  const gpus = list(host.gpus).filter(isObj).map((g) => `${text(g.model)} #${text(g.index)} ${num(g.util_pct, '%')}`).join(', ') || 'none';
  const accel = list(caps.caps).filter(isObj).map((c) => `${text(c.backend)} ${text(c.gpu_model)} (${list(c.codecs).map(text).join('/')})`).join(', ') || 'none';
  const ifaces = list(caps.interfaces).filter(isObj).map((i) => `${text(i.name)} ${text(i.ipv4)}`).join(', ') || '–';
  const streams = new Map();
  for (const s of list(h.streams)) {
    if (!isObj(s) || typeof s.pipeline_id !== 'string') malformed('a stream without a pipeline id');
    streams.set(s.pipeline_id, s);
  }
  const doc = n.desired === null ? {} : isObj(n.desired) ? n.desired : malformed('the desired document is not an object');
  if (doc.pipelines !== undefined && doc.pipelines !== null && !Array.isArray(doc.pipelines)) {
    malformed('the desired pipelines are not a list');
  }
  const desired = list(doc.pipelines).map((p) => (isObj(p) && typeof p.id === 'string' ? p : malformed('a desired pipeline without an id')));
  const ids = [...desired.map((p) => p.id), ...[...streams.keys()].filter((id) => !desired.some((p) => p.id === id))];
  const id = text(n.id);
  const rows = ids.map((pid) => channelRow(n, desired.find((p) => p.id === pid), streams.get(pid), history, now, sparks));
  const head = el('tr', null, ['Channel', 'Desired', 'Running', 'Mode', 'Output', 'Last 5 min', 'Renditions', 'Input',
    'Output monitor', ''].map((t) => el('th', null, t)));
  return el('div', { class: 'node', 'data-node': id },
    el('h3', null, id, ' ', el('span', { class: 'facts' }, text(h.image_version))),
    el('div', { class: 'facts' }, `health ${ago(now, n.health_at)} · caps ${ago(now, n.caps_at)} · `
      + `load ${num(host.load1)} / ${num(host.load5)} / ${num(host.load15)} on ${num(host.cpu_count)} CPUs · `
      + `memory ${num(host.mem_used_pct, '%')}`),
    el('div', { class: 'facts' }, `GPUs: ${gpus} · accelerators: ${accel} · interfaces: ${ifaces}`),
    el('table', null, head, rows));
}

const own = (o, k) => (Object.hasOwn(obj(o), k) ? o[k] : undefined);

function channelRow(node, p, s, history, now, sparks) {
  const id = p ? p.id : s.pipeline_id;
  const m = own(history.modes, id);
  const want = !p ? 'not desired' : p.command === 'stop' ? 'stopped' : `run, generation ${num(p.generation)}`;
  const run = s ? `${text(s.state)} · pid ${num(s.pid)} · up ${duration(s.uptime_seconds)}` : 'not running';
  const rend = s ? joined(list(s.renditions).filter(isObj).map((r) =>
    `${isNum(r.height) ? `${r.height}p` : 'source'}: ${num(r.fps)} fps, ${num(r.dropped_frames)} dropped`), () => el('br')) : '–';
  const i = s ? obj(s.input) : {};
  const input = s ? [`PAT ${i.pat_present === true ? 'yes' : 'no'} · PMT ${i.pmt_present === true ? 'yes' : 'no'} · `
    + `CC errors ${num(i.cc_errors)} · ${num(i.bitrate_kbps, ' kbit/s')} · decode errors ${num(i.decode_errors)}`,
  i.video_stall === true ? [' · ', el('b', null, 'stall')] : [],
  // The monitor measured nothing (a unicast port the channel holds, say):
  // the figures above are not a measurement of the input.
  typeof i.not_sampled === 'string' ? [el('br'), el('span', { class: 'facts' },
    `input monitor: not sampled (${text(i.not_sampled)})`)] : []] : '–';
  const slug = p ? text(p.slug) : '';
  const kbps = s && isNum(s.output_bitrate_kbps) ? s.output_bitrate_kbps : null;
  const actions = p && node.editable === true ? [el('button', { 'data-act': 'raise' }, 'Raise generation'), ' ',
    el('button', { 'data-act': p.command === 'stop' ? 'start' : 'stop' }, p.command === 'stop' ? 'Start' : 'Stop')] : [];
  const preview = slug && node.has_endpoint === true ? el('button', { 'data-act': 'preview', 'data-slug': slug }, 'Preview') : null;
  const spark = el('td', { class: 'spark-cell', 'data-pipeline': id });
  sparks.push(() => drawSpark(`${text(node.id)}/${id}`, spark, history, id));
  return el('tr', { 'data-pipeline': id },
    el('td', null, slug || id, el('br'), el('span', { class: 'facts' }, id)),
    el('td', null, want), el('td', null, run),
    el('td', null, modeCell(m), el('br'), el('span', { class: 'facts' }, `since ${m ? ago(now, m.since) : '–'}`)),
    el('td', { class: 'bitrate', 'data-kbps': kbps ?? '' }, num(kbps, ' kbit/s')),
    spark, el('td', null, rend), el('td', null, input),
    el('td', null, s ? `${num(kbps, ' kbit/s')} · A/V drift ${num(s.av_drift_ms, ' ms')}` : '–'),
    el('td', null, actions, ' ', preview));
}

function drawSpark(key, cell, history, id) {
  if (!window.uPlot) return;
  const t = list(history.t);
  const series = list(own(history.bitrate, id));
  const data = [t, series.length === t.length ? series : t.map(() => null)];
  let plot = plots.get(key);
  if (!plot) {
    plot = new uPlot({ width: 200, height: 40, class: 'spark', legend: { show: false }, cursor: { show: false },
      axes: [{ show: false }, { show: false }], scales: { x: { time: true } },
      series: [{}, { stroke: '#2f6fdb', width: 1.5, spanGaps: false }] }, data);
    plots.set(key, plot);
  } else {
    plot.setData(data);
  }
  cell.appendChild(plot.root);
}

async function onNodeClick(ev) {
  const act = ev.target.dataset.act;
  const row = ev.target.closest('tr[data-pipeline]');
  const node = ev.target.closest('[data-node]');
  if (!act || !row || !node) return;
  const base = `api/nodes/${enc(node.dataset.node)}`;
  try {
    if (act === 'preview') {
      await startPreview(base, ev.target.dataset.slug);
    } else {
      await call('POST', `${base}/channels/${enc(row.dataset.pipeline)}/${act}`);
      refresh();
    }
  } catch (e) { showError(e.message); }
}

async function startPreview(base, slug) {
  stopPreview();
  const answer = await call('POST', `${base}/preview/${enc(slug)}`);
  // The node's files come through this server only; the admin token goes
  // with a request for one of them and with nothing else the player loads.
  const dir = new URL(`${base}/preview/${enc(slug)}/`, location.href);
  const url = new URL(enc(text(obj(answer).playlist) || 'index.m3u8'), dir).href;
  const withToken = (u) => {
    const target = new URL(u, location.href);
    return target.origin === location.origin && target.pathname.startsWith(dir.pathname);
  };
  $('preview-box').hidden = false;
  $('preview-name').textContent = slug;
  // The node writes its first playlist a few seconds after the start.
  for (let tries = 0; ; tries++) {
    const r = await fetch(url, { headers: { Authorization: `Bearer ${token()}` } });
    if (r.ok) break;
    if (r.status === 401) { logout('The admin token was refused.'); return; }
    if (r.status !== 404 || tries >= 30) throw new Error(`preview: ${r.status} ${(await r.text()).trim()}`);
    await new Promise((res) => setTimeout(res, 1000));
  }
  const video = $('preview');
  if (!window.Hls || !Hls.isSupported()) throw new Error('HLS playback is not available in this browser');
  hls = new Hls({
    enableWorker: false, // the page's policy allows no worker made from a blob
    xhrSetup: (xhr, u) => {
      if (!withToken(u)) return;
      xhr.open('GET', u, true);
      xhr.setRequestHeader('Authorization', `Bearer ${token()}`);
    },
  });
  hls.on(Hls.Events.ERROR, (_, d) => { if (d.fatal) showError(`preview: ${d.type} ${d.details}`); });
  hls.loadSource(url);
  hls.attachMedia(video);
  video.play().catch(() => {});
}

function stopPreview() {
  if (hls) { hls.destroy(); hls = null; }
  $('preview-box').hidden = true;
}

$('login').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  sessionStorage.setItem(TOKEN_KEY, $('token').value.trim());
  $('token').value = '';
  try {
    await call('GET', 'api/state');
    start();
  } catch (e) {
    if (token()) $('login-error').textContent = e.message;
  }
});
$('logout').addEventListener('click', () => logout());
$('enrolments').addEventListener('click', onEnrolClick);
$('nodes').addEventListener('click', onNodeClick);
$('preview-close').addEventListener('click', stopPreview);
if (token()) start(); else logout();
