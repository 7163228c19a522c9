// The console in headless Chromium against a running devcp and agent:
// login, both channels live with a bitrate, a failover to slate and back,
// an enrolment adopted, a channel's generation raised and a preview
// playing. Screenshots go to the work directory.
// usage: node browser.mjs BUILD_DIR WORK_DIR
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchChromium, login, press } from './chromium.mjs';
import { startStack, waitFor } from './stack.mjs';

const [build, work] = process.argv.slice(2).map((p) => path.resolve(p));
const t0 = Date.now();
const step = (msg) => console.log(`[${((Date.now() - t0) / 1000).toFixed(1)}s] ${msg}`);
const stack = await startStack({ build, work });
let chromium;
let page;
let failed = false;
try {
  step(`devcp at ${stack.url}`);
  // The data routes refuse a caller without the admin token.
  for (const auth of [undefined, 'Bearer wrong', `Basic ${stack.token}`]) {
    for (const [method, p] of [['GET', '/console/api/state'], ['POST', '/console/api/nodes/test-node/channels/pl-one/raise'],
      ['GET', '/console/api/nodes/test-node/preview/one/index.m3u8']]) {
      const r = await stack.request(method, p, { auth });
      assert.equal(r.status, 401, `${method} ${p} with ${auth}`);
    }
  }
  const page0 = await stack.request('GET', '/console/');
  assert.equal(page0.status, 200);

  chromium = await launchChromium();
  page = await chromium.browser.newPage();
  await page.setViewport({ width: 1500, height: 900 });
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  page.on('console', (m) => console.log(`page: ${m.text()}`));
  await login(page, stack.url, stack.token);
  assert.equal(await page.evaluate(() => document.cookie), '', 'nothing kept in a cookie');
  assert.ok(!page.url().includes(stack.token), 'the token stays out of the URL');
  step('logged in');

  const channel = (id) => page.evaluate((id) => {
    const row = document.querySelector(`tr[data-pipeline="${id}"]`);
    if (!row) return null;
    return { mode: row.querySelector('.mode')?.textContent, kbps: Number(row.querySelector('.bitrate')?.dataset.kbps || 0) };
  }, id);
  const waitChannel = (id, mode, opts) => waitFor(`${id} ${mode} with a bitrate`, async () => {
    const c = await channel(id);
    return c && c.mode === mode && c.kbps > 0;
  }, opts);
  await waitChannel('pl-one', 'live', { timeoutMs: 60000 });
  await waitChannel('pl-two', 'live', { timeoutMs: 60000 });
  step('both channels live with a bitrate');
  await page.screenshot({ path: path.join(work, 'console-live.png') });

  await stack.cutInput();
  await waitFor('pl-two on its slate', async () => (await channel('pl-two'))?.mode === 'slate', { timeoutMs: 45000 });
  step('channel two on its slate');
  await page.screenshot({ path: path.join(work, 'console-failover.png') });
  stack.restoreInput();
  await waitChannel('pl-two', 'live', { timeoutMs: 60000 });
  step('channel two back live');

  // A node registers; the operator adopts it from the console.
  const reg = await stack.request('POST', '/api/node/enrol', { body: {
    claim_code: 'QX-TEST-0001', fingerprint: 'sha256:0f0e', hostname: 'edge-9', ipv4: '127.0.0.9',
    tls_cert: '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n' } });
  assert.equal(reg.status, 202);
  const row = 'tr[data-claim="QX-TEST-0001"]';
  await page.waitForSelector(row, { timeout: 10000 });
  await page.type(`${row} input[name=node_id]`, 'edge-9');
  await press(page, `${row} button[data-act=adopt]`);
  await page.waitForSelector('[data-node="edge-9"]', { timeout: 10000 });
  assert.equal(await page.$(row), null, 'no longer pending');
  const status = JSON.parse((await stack.request('GET', '/api/node/enrol/status?claim_code=QX-TEST-0001&fingerprint=sha256%3A0f0e')).body);
  assert.equal(status.status, 'approved');
  assert.equal(status.node_id, 'edge-9');
  step('enrolment adopted');

  // Raise generation edits the desired document as the demo does.
  await press(page, 'tr[data-pipeline="pl-one"] button[data-act=raise]');
  await waitFor('generation 2 in the desired file', () =>
    JSON.parse(fs.readFileSync(stack.desiredPath, 'utf8')).pipelines[0].generation === 2);
  step('generation raised');

  await press(page, 'tr[data-pipeline="pl-one"] button[data-act=preview]');
  const t1 = await waitFor('the preview playing', () => page.evaluate(() => {
    const v = document.getElementById('preview');
    return v.currentTime > 0 && v.currentTime;
  }), { timeoutMs: 90000 });
  await waitFor('the preview advancing', () => page.evaluate((t1) =>
    document.getElementById('preview').currentTime >= t1 + 1, t1), { timeoutMs: 20000 });
  step('preview playing');
  await page.screenshot({ path: path.join(work, 'console-preview.png') });
} catch (e) {
  failed = true;
  console.log(`FAILED: ${e.stack || e}`);
  if (page) {
    console.log(`page status: ${await page.$eval('#status', (el) => el.textContent).catch(() => '?')}`);
    await page.screenshot({ path: path.join(work, 'console-failed.png') }).catch(() => {});
  }
  for (const f of ['devcp', 'agent']) {
    const p = path.join(work, 'logs', `${f}.log`);
    if (fs.existsSync(p)) console.log(`--- ${f} log (end)\n${fs.readFileSync(p, 'utf8').slice(-3000)}`);
  }
} finally {
  if (chromium) await chromium.close();
  await stack.stop();
}
step(failed ? 'failed' : 'done');
console.log(failed ? '0 passed, 1 failed' : '1 passed, 0 failed');
process.exit(failed ? 1 : 0);
