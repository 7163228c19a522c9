// Headless Debian Chromium driven by puppeteer-core, as the console's
// browser tests use it: a throwaway profile, devcp's minted certificate
// accepted (loopback only), autoplay allowed for the preview.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.resolve(import.meta.dirname, '../../tools/devcp/console/package.json'));
const puppeteer = require('puppeteer-core');

// The browser, and close() that ends it and removes its profile.
export async function launchChromium() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-chromium-'));
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      acceptInsecureCerts: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        `--user-data-dir=${profile}`, '--autoplay-policy=no-user-gesture-required'],
    });
  } catch (e) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  const close = async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { browser, close };
}

// Opens the console at url and logs in with token.
export async function login(page, url, token) {
  if (!page.url().startsWith(`${url}/console/`)) await page.goto(`${url}/console/`);
  await page.waitForSelector('#token');
  await page.type('#token', token);
  await page.click('#login button[type=submit]');
  await page.waitForSelector('#main:not([hidden])');
}

// Clicks the element sel finds, found and clicked in one turn of the page's
// script: the console redraws its tables every second, and an element found
// in one call and clicked in the next may be gone from the page by then
// (its click reaching no handler).
export async function press(page, sel) {
  const found = await page.evaluate((s) => {
    const el = document.querySelector(s);
    if (el) el.click();
    return el !== null;
  }, sel);
  if (!found) throw new Error(`nothing on the page matches ${sel}`);
}
