// A page whose host is killed: one banner says so within a few seconds, the
// screen is greyed and out of reach, and it is live again once the host is
// started again with the same token.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './lib.mjs';

let h, page;
const api = (name, ...args) => page.evaluate(([n, a]) => window.quillstow.call(n, ...a), [name, args]);
const lostText = 'Quillstow is not running, or this page lost it: start Quillstow again';

// Starts the host again on port with the token the page holds, handed over
// through a pipe as the program's own restart does.
function restartHost(port, token) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, HOME: h.home, QUILLSTOW_VOLUMES: h.vols, USER: 'tester', QS_E2E_TOKEN: token };
    for (const k of ['XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME', 'DISPLAY', 'WAYLAND_DISPLAY']) delete env[k];
    env.QUILLSTOW_TOKEN_FD = '3';
    const p = spawn(
      '/bin/bash',
      ['-c', 'exec "$0" --serve --port "$1" 3< <(printf %s "$QS_E2E_TOKEN")', e2e.binary, String(port)],
      { env, stdio: ['ignore', 'pipe', 'pipe'] },
    );
    let out = '';
    const timer = setTimeout(() => reject(new Error('web host did not start again: ' + out)), 20000);
    p.stdout.on('data', (d) => {
      out += d;
      const m = /Quillstow web UI: http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{64})\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ proc: p, port: Number(m[1]), token: m[2] });
      }
    });
    p.stderr.on('data', (d) => (out += d));
    p.on('exit', (code) => reject(new Error(`web host exited with ${code}: ${out}`)));
  });
}

before(async () => {
  h = await e2e.openHarness();
  page = h.page;
  await page.getByText('— Wedding (example)').first().waitFor();
  fs.mkdirSync(path.join(h.vols, 'T7'));
  const loc = await api('UseDrive', path.join(h.vols, 'T7'), 'T7');
  await api('CreateEvent', 'Lost Gala', '2024-06-01', 1, [loc.id]);
});

after(async () => {
  await h?.close();
});

test('a killed host is shown at once, and the page is live again when it is back', async () => {
  await e2e.openEvent(page, 'Lost Gala');
  const banner = page.getByRole('alert').filter({ hasText: lostText });
  const nav = page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Locations' });
  const inert = () => nav.evaluate((el) => el.closest('[inert]') !== null);
  assert.equal(await inert(), false);

  const killed = Date.now();
  h.server.kill('SIGKILL');
  await banner.waitFor({ timeout: 15000 });
  const took = Date.now() - killed;
  // The page gives itself 3 s; the margin is for a loaded machine's timers.
  assert.ok(took < 5000, `the banner took ${took} ms`);
  assert.match(await banner.innerText(), /start Quillstow again \(.+\)/);
  assert.equal(await page.getByRole('alert').filter({ hasText: lostText }).count(), 1);
  assert.equal(await inert(), true, 'the screen\'s actions are out of reach');
  // A failure while the host is away is the banner's, not a toast.
  await page.evaluate(() => window.quillstow.call('ListEvents').catch(() => undefined));
  assert.equal(await page.locator('.toast-error').count(), 0);

  const port = Number(new URL(h.origin).port);
  const again = await restartHost(port, h.token);
  h.server = again.proc;
  assert.equal(again.token, h.token, 'the host took the same token');
  await banner.waitFor({ state: 'detached', timeout: 15000 });
  assert.equal(await inert(), false);
  await nav.click();
  await page.getByRole('button', { name: '+ Add drive location' }).waitFor();
  assert.ok(Array.isArray(await api('ListEvents')));
});
