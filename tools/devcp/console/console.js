// The operator console: polls the control plane once a second with the
// admin token (kept in this tab's session storage only) and draws what the
// nodes report. Everything a node wrote is put on the page as text.
const POLL_MS = 1000;
const TOKEN_KEY = 'quorvex-admin-token';

const $ = (id) => document.getElementById(id);
const enc = encodeURIComponent;
const plots = new Map(); // "<node>/<pipeline>" -> uPlot
let pendingKey = null;   // the pending claim codes drawn last
let hls = null;
let timer = null;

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

function esc(v) {
  return String(v ?? '').replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}
const num = (v, unit = '') => (v === null || v === undefined ? '–' : `${esc(v)}${unit}`);
function ago(now, t) {
  if (t === null || t === undefined) return 'never';
  const s = Math.max(0, Math.round(now - t));
  return s < 120 ? `${s}s ago` : `${Math.round(s / 60)}m ago`;
}
function duration(s) {
  if (!s && s !== 0) return '–';
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  return h ? `${h}h${m}m` : m ? `${m}m${s % 60}s` : `${s}s`;
}

function showError(msg) { $('status').textContent = msg; $('status').classList.add('error'); }
function showOK(msg) { $('status').textContent = msg; $('status').classList.remove('error'); }

function logout(why) {
  sessionStorage.removeItem(TOKEN_KEY);
  clearInterval(timer);
  timer = null;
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
  refresh();
  timer = setInterval(refresh, POLL_MS);
}

async function refresh() {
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
  const pending = (rows || []).filter((r) => r.state === 'pending');
  const key = pending.map((r) => r.claim_code).join(',');
  if (key === pendingKey) return; // keep what the operator is typing
  pendingKey = key;
  const box = $('enrolments');
  if (!pending.length) { box.innerHTML = '<p class="facts">None.</p>'; return; }
  box.innerHTML = `<table><tr><th>Claim code</th><th>Host</th><th>IPv4</th><th>Fingerprint</th>
    <th>Node id</th><th>Desired file</th><th></th></tr>${pending.map((r) => `
    <tr data-claim="${esc(r.claim_code)}"><td>${esc(r.claim_code)}</td><td>${esc(r.hostname)}</td>
    <td>${esc(r.ipv4)}</td><td><code>${esc(r.fingerprint)}</code></td>
    <td><input name="node_id" placeholder="(random)"></td><td><input name="desired" placeholder="(empty)"></td>
    <td><button data-act="adopt">Adopt</button> <button data-act="reject">Reject</button></td></tr>`).join('')}</table>`;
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

function modeCell(m) {
  const mode = m ? m.mode : 'off-air';
  return `<span class="mode mode-${esc(mode)}">${esc(mode)}</span>`;
}

function drawNodes(state) {
  const now = state.now;
  const html = state.nodes.map((n) => {
    const h = n.health || {}, host = h.node || {}, caps = n.caps || {};
    const gpus = (host.gpus || []).map((g) => `${esc(g.model)} #${esc(g.index)} ${num(g.util_pct, '%')}`).join(', ') || 'none';
    const accel = (caps.caps || []).map((c) => `${esc(c.backend)} ${esc(c.gpu_model)} (${(c.codecs || []).map(esc).join('/')})`).join(', ') || 'none';
    const ifaces = (caps.interfaces || []).map((i) => `${esc(i.name)} ${esc(i.ipv4)}`).join(', ') || '–';
    const streams = new Map((h.streams || []).map((s) => [s.pipeline_id, s]));
    const desired = (n.desired && n.desired.pipelines) || [];
    const ids = [...desired.map((p) => p.id), ...[...streams.keys()].filter((id) => !desired.some((p) => p.id === id))];
    const rows = ids.map((id) => channelRow(n, desired.find((p) => p.id === id), streams.get(id), n.history, now)).join('');
    return `<div class="node" data-node="${esc(n.id)}"><h3>${esc(n.id)} <span class="facts">${esc(h.image_version || '')}</span></h3>
      <div class="facts">health ${ago(now, n.health_at)} · caps ${ago(now, n.caps_at)} ·
        load ${num(host.load1)} / ${num(host.load5)} / ${num(host.load15)} on ${num(host.cpu_count)} CPUs ·
        memory ${num(host.mem_used_pct, '%')}</div>
      <div class="facts">GPUs: ${gpus} · accelerators: ${accel} · interfaces: ${ifaces}</div>
      <table><tr><th>Channel</th><th>Desired</th><th>Running</th><th>Mode</th><th>Output</th><th>Last 5 min</th>
        <th>Renditions</th><th>Input</th><th>Output monitor</th><th></th></tr>${rows}</table></div>`;
  }).join('');
  $('nodes').innerHTML = html || '<p class="facts">No node configured.</p>';
  for (const n of state.nodes) {
    for (const cell of document.querySelectorAll(`[data-node="${CSS.escape(n.id)}"] td.spark-cell`)) {
      drawSpark(`${n.id}/${cell.dataset.pipeline}`, cell, n.history, cell.dataset.pipeline);
    }
  }
}

function channelRow(node, p, s, history, now) {
  const id = p ? p.id : s.pipeline_id;
  const m = history.modes[id];
  const want = !p ? 'not desired' : p.command === 'stop' ? 'stopped' : `run, generation ${esc(p.generation)}`;
  const run = s ? `${esc(s.state)} · pid ${esc(s.pid)} · up ${duration(s.uptime_seconds)}` : 'not running';
  const rend = s ? (s.renditions || []).map((r) => `${r.height ? esc(r.height) + 'p' : 'source'}: ${num(r.fps)} fps, ${num(r.dropped_frames)} dropped`).join('<br>') : '–';
  const i = s ? s.input || {} : {};
  const input = s ? `PAT ${i.pat_present ? 'yes' : 'no'} · PMT ${i.pmt_present ? 'yes' : 'no'} · CC errors ${num(i.cc_errors)} ·
    ${num(i.bitrate_kbps, ' kbit/s')} · decode errors ${num(i.decode_errors)}${i.video_stall ? ' · <b>stall</b>' : ''}` : '–';
  const slug = p ? p.slug : '';
  const actions = p && node.editable ? `<button data-act="raise">Raise generation</button>
    <button data-act="${p.command === 'stop' ? 'start' : 'stop'}">${p.command === 'stop' ? 'Start' : 'Stop'}</button>` : '';
  const preview = slug && node.has_endpoint ? `<button data-act="preview" data-slug="${esc(slug)}">Preview</button>` : '';
  return `<tr data-pipeline="${esc(id)}"><td>${esc(slug || id)}<br><span class="facts">${esc(id)}</span></td>
    <td>${want}</td><td>${run}</td><td>${modeCell(m)}<br><span class="facts">since ${m ? ago(now, m.since) : '–'}</span></td>
    <td class="bitrate" data-kbps="${s && s.output_bitrate_kbps != null ? esc(s.output_bitrate_kbps) : ''}">${num(s && s.output_bitrate_kbps, ' kbit/s')}</td>
    <td class="spark-cell" data-pipeline="${esc(id)}"></td><td>${rend}</td><td>${input}</td>
    <td>${s ? `${num(s.output_bitrate_kbps, ' kbit/s')} · A/V drift ${num(s.av_drift_ms, ' ms')}` : '–'}</td>
    <td>${actions} ${preview}</td></tr>`;
}

function drawSpark(key, cell, history, id) {
  if (!window.uPlot) return;
  const data = [history.t, history.bitrate[id] || history.t.map(() => null)];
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
  const url = `${base}/preview/${enc(slug)}/${enc(answer.playlist)}`;
  $('preview-box').hidden = false;
  $('preview-name').textContent = slug;
  // The node writes its first playlist a few seconds after the start.
  for (let tries = 0; tries < 30; tries++) {
    const r = await fetch(url, { headers: { Authorization: `Bearer ${token()}` } });
    if (r.ok) break;
    await new Promise((res) => setTimeout(res, 1000));
  }
  const video = $('preview');
  if (!window.Hls || !Hls.isSupported()) throw new Error('HLS playback is not available in this browser');
  hls = new Hls({ xhrSetup: (xhr) => xhr.setRequestHeader('Authorization', `Bearer ${token()}`) });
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
