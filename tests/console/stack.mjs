// Starts what the console's browser test and the contract test look at:
// quorvex-devcp (recording every call), the agent with two channels (one fed
// by a UDP input that can be cut, as scripts/run.sh --failover does) and the
// systemctl/sudo/tsp stand-ins. Everything runs on loopback and ends with stop().
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import crypto from 'node:crypto';
import zlib from 'node:zlib';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls check() every intervalMs until it returns a truthy value; fails
// with what after timeoutMs.
export async function waitFor(what, check, { timeoutMs = 30000, intervalMs = 250 } = {}) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) { last = e; }
    await sleep(intervalMs);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

// SIGTERM, and the process's end.
function endProcess(p) {
  if (p.exitCode !== null || p.signalCode !== null) return null;
  const gone = new Promise((r) => p.once('exit', r));
  p.kill('SIGTERM');
  return gone;
}

// quorvex-devcp from build on a free loopback port, configured by
// work/cp/config.json (the caller's), with an admin token and extra flags;
// its log goes to work/logs/devcp.log. request() calls it over HTTPS
// trusting its CA alone and resolves to the status, headers and body.
export async function startDevcp({ build, work, extra = [] }) {
  const cp = path.join(work, 'cp');
  fs.mkdirSync(path.join(work, 'logs'), { recursive: true });
  const log = fs.openSync(path.join(work, 'logs', 'devcp.log'), 'a');
  const tokenFile = path.join(cp, 'admin-token');
  const proc = spawn(path.join(build, 'tools/devcp/quorvex-devcp'), ['--config', path.join(cp, 'config.json'),
    '--ca-out', path.join(cp, 'ca.pem'), '--listen', '127.0.0.1:0', '--port-file', path.join(cp, 'port'),
    '--admin-token-file', tokenFile, ...extra], { stdio: ['ignore', log, log] });
  const port = await waitFor('devcp port', () => {
    if (proc.exitCode !== null) throw new Error(`devcp exited with status ${proc.exitCode}`);
    return fs.existsSync(path.join(cp, 'port')) && Number(fs.readFileSync(path.join(cp, 'port'), 'utf8'));
  });
  const url = `https://127.0.0.1:${port}`;
  const ca = fs.readFileSync(path.join(cp, 'ca.pem'));
  const token = fs.readFileSync(tokenFile, 'utf8').trim();
  const request = (method, p, { auth, body } = {}) => new Promise((resolve, reject) => {
    const headers = {};
    if (auth) headers.Authorization = auth;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const req = https.request(`${url}${p}`, { method, ca, headers }, (res) => {
      let data = '';
      res.on('data', (c) => { data += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
  return { url, token, ca, request, stop: () => endProcess(proc) };
}

function freePort() {
  return 20000 + crypto.randomInt(9000);
}

export async function startStack({ build, work }) {
  build = path.resolve(build);
  work = path.resolve(work);
  const bin = {
    node: path.join(build, 'bin/quorvex-node'),
    standins: path.join(build, 'standins'),
  };
  fs.rmSync(work, { recursive: true, force: true });
  for (const d of ['cp', 'state', 'health', 'units', 'logs']) fs.mkdirSync(path.join(work, d), { recursive: true });
  const procs = [];
  const log = (name) => fs.openSync(path.join(work, 'logs', `${name}.log`), 'a');
  const run = (name, argv, env) => {
    const p = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, stdio: ['ignore', log(name), log(name)] });
    procs.push(p);
    return p;
  };

  const secret = crypto.randomBytes(18).toString('base64url');
  const inPort = freePort();
  const outPort = (zlib.crc32(Buffer.from('pl-two')) % 20000) + 40000;
  const endpointPort = 30000 + crypto.randomInt(9000);
  const clip = path.join(work, 'one-input.ts');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-f', 'lavfi', '-i',
    'testsrc=size=320x180:rate=25', '-t', '60', '-c:v', 'mpeg2video', '-b:v', '400k', '-f', 'mpegts', '-y', clip]);

  fs.writeFileSync(path.join(work, 'cp/config.json'), JSON.stringify({ nodes: [{
    id: 'test-node', secret, desired: 'test-node.json',
    endpoint: `https://127.0.0.1:${endpointPort}`, endpoint_cert: path.join(work, 'identity/tls/cert.pem'),
  }] }));
  const enc = ['-c:v', 'mpeg2video', '-b:v', '800k', '-c:a', 'mp2', '-b:a', '96k', '-progress', 'pipe:1',
    '-stats_period', '1', '-f', 'mpegts', `udp://127.0.0.1:${outPort}?pkt_size=1316`];
  const ff = ['ffmpeg', '-hide_banner', '-nostdin', '-loglevel', 'level+info'];
  const desired = {
    node_id: 'test-node',
    // Short intervals and thresholds keep the failover to a few seconds.
    settings: {
      agent_interval_seconds: 1, health_interval_seconds: 1, desired_repull_interval_seconds: 1,
      slate_after_jitter_ms: 1,
      ts_monitor: { enabled: true, interval_seconds: 1, window_seconds: 1, audio_silence_dbfs: -50 },
      output_monitor: { enabled: true, interval_seconds: 1, window_seconds: 1, port_base: 40000,
        port_range: 20000, receive_timeout_ms: 1000 },
      preview: { enabled: true, ttl_seconds: 60, segment_seconds: 1, video_size: '320x180', video_bitrate: '300k' },
    },
    pipelines: [
      { id: 'pl-one', slug: 'one', channel_id: 'ch-one', generation: 1, resolved_backend: 'software',
        input: { kind: 'file', url: clip }, renditions: [{ height: null, cap_kbps: 800 }], audio_kbps: 0,
        argv: [...ff, '-re', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=25', '-c:v', 'mpeg2video',
          '-b:v', '400k', '-progress', 'pipe:1', '-stats_period', '1', '-f', 'mpegts', '-y', '/dev/null'] },
      { id: 'pl-two', slug: 'two', channel_id: 'ch-two', generation: 1, resolved_backend: 'software',
        input: { kind: 'udp_ts', url: `udp://@127.0.0.1:${inPort}` }, thresholds: { slate_after_seconds: 1 },
        renditions: [{ height: null, cap_kbps: 800 }], audio_kbps: 96,
        argv: [...ff, '-i', `udp://@127.0.0.1:${inPort + 1}?timeout=5000000`, ...enc],
        slate: { argv: [...ff, '-re', '-f', 'lavfi', '-i', 'smptebars=size=320x180:rate=25', '-f', 'lavfi',
          '-i', 'anullsrc=r=48000', ...enc] } },
    ],
  };
  const desiredPath = path.join(work, 'cp/test-node.json');
  fs.writeFileSync(desiredPath, JSON.stringify(desired));

  // The input is sent twice: to the input monitor's port and to the one the
  // worker reads (one unicast port cannot be shared on loopback).
  let sender = null;
  const startInput = () => {
    sender = run('sender', ['ffmpeg', '-hide_banner', '-loglevel', 'error', '-nostdin', '-re', '-f', 'lavfi', '-i',
      'testsrc=size=320x180:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-map', '0:v',
      '-map', '1:a', '-c:v', 'mpeg2video', '-b:v', '800k', '-c:a', 'mp2', '-b:a', '96k', '-f', 'tee',
      `[f=mpegts]udp://127.0.0.1:${inPort}?pkt_size=1316|[f=mpegts]udp://127.0.0.1:${inPort + 1}?pkt_size=1316`]);
  };
  const stopInput = async () => {
    const p = sender;
    sender = null;
    if (!p || p.exitCode !== null) return;
    const gone = new Promise((r) => p.once('exit', r));
    p.kill('SIGTERM');
    await gone;
  };
  startInput();

  const record = path.join(work, 'calls.jsonl');
  const devcp = await startDevcp({ build, work, extra: ['--record', record, '--poll-after', '1'] });
  const { url, token, ca, request } = devcp;

  const units = path.join(work, 'units');
  run('agent', [bin.node, 'agent'], {
    PATH: `${bin.standins}:${process.env.PATH}`,
    QUORVEX_STANDIN_STATE_DIR: units, QUORVEX_STANDIN_NODE_BIN: bin.node,
    QUORVEX_CONTROL_PLANE_URL: url, QUORVEX_CP_CA_FILE: path.join(work, 'cp/ca.pem'),
    QUORVEX_NODE_ID: 'test-node', QUORVEX_NODE_SECRET: secret,
    QUORVEX_NODE_STATE_PATH: path.join(work, 'state/desired.json'), QUORVEX_HEALTH_PATH: path.join(work, 'health'),
    QUORVEX_ASSET_CACHE_PATH: path.join(work, 'assets'), QUORVEX_IDENTITY_PATH: path.join(work, 'identity/node.json'),
    QUORVEX_PREVIEW_ADDR: `127.0.0.1:${endpointPort}`, QUORVEX_PREVIEW_STORE_PATH: path.join(work, 'preview'),
  });

  const stop = async () => {
    await stopInput();
    await Promise.all([devcp.stop(), ...procs.map(endProcess)]);
    // The channels outlive the agent, as under systemd: stop them.
    const names = fs.existsSync(units) ? fs.readdirSync(units).filter((f) => f.endsWith('.service.pid')).map((f) => f.slice(0, -4)) : [];
    if (names.length) {
      try {
        execFileSync(path.join(bin.standins, 'systemctl'), ['stop', ...names],
          { env: { ...process.env, QUORVEX_STANDIN_STATE_DIR: units }, stdio: 'ignore' });
      } catch { /* already gone */ }
    }
  };

  return { url, token, ca, record, desiredPath, work, request, stop, cutInput: stopInput, restoreInput: startInput };
}
