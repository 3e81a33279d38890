// The page's dev loop: `npm run dev` serves the page from its sources and
// sends calls and the event stream on to a running `quillstow --serve`, whose
// checks of name, origin and token stay as they are.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import * as e2e from './lib.mjs';

const require = createRequire(path.join(e2e.root, 'frontend/package.json'));
const { chromium } = require('playwright-core');

let tmp, host, dev, devOrigin, browser, page;

const freePort = () =>
  new Promise((resolve, reject) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quillstow-e2e-dev-'));
  const home = path.join(tmp, 'home');
  const vols = path.join(tmp, 'volumes');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(vols, { recursive: true });
  host = await e2e.startServer(home, vols);
  host.vols = vols;
  const port = await freePort();
  devOrigin = `http://127.0.0.1:${port}`;
  dev = spawn('npm', ['run', 'dev', '--', '--port', String(port)], {
    cwd: path.join(e2e.root, 'frontend'),
    // Plain text to read the address from: the dev server colours its
    // output where CI is set in the environment, splitting the address.
    env: { ...process.env, QUILLSTOW_URL: host.url, NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let out = '';
  dev.stdout.on('data', (d) => (out += d));
  dev.stderr.on('data', (d) => (out += d));
  const plain = () => out.replace(/\x1b\[[0-9;]*m/g, '');
  await e2e.waitUntil(() => plain().includes(devOrigin), 'the dev server to start').catch((e) => {
    throw new Error(`${e.message}\n${out}`);
  });
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
  page = await (await browser.newContext({ viewport: { width: 900, height: 600 } })).newPage();
  page.setDefaultTimeout(20000);
});

after(async () => {
  await browser?.close();
  // npm and the server it started: the whole group.
  if (dev?.pid) {
    try {
      process.kill(-dev.pid, 'SIGTERM');
    } catch {}
  }
  host?.proc.kill('SIGTERM');
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

describe('npm run dev against a running web host', { concurrency: false }, () => {
  test('the page from the sources calls the host and hears its events', async () => {
    await page.goto(`${devOrigin}/#token=${host.token}`);
    await page.getByText('— Wedding (example)').first().waitFor();
    // An event on the stream: a card inserted now opens its dialog.
    e2e.makeCard(host.vols, 'CARD1', 2);
    await page.getByRole('dialog').getByText('SD card inserted: CARD1').waitFor();
  });

  test('another site is still refused by the host, and so is a request without the token', async () => {
    const call = (headers) =>
      fetch(`${devOrigin}/api/call/AppInfo`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...headers },
        body: '[]',
      });
    const auth = { Authorization: 'Bearer ' + host.token };
    assert.equal((await call({ ...auth, Origin: devOrigin })).status, 200);
    assert.equal((await call({ ...auth, Origin: 'http://elsewhere.example' })).status, 403);
    assert.equal((await call({ Origin: devOrigin })).status, 401);
  });
});
