// The web host as a browser user meets it: the screen kept in the address
// across a reload and Back, reports saved in the documents folder or taken
// as a download, the page compressed and cached, an open tab that lives
// through the update restart, and one plain screen once a new start no
// longer knows the tab's token.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './lib.mjs';

let h, page;

const toast = (text) => page.locator('.toast', { hasText: text });
const api = (name, ...args) => page.evaluate(([n, a]) => window.quillstow.call(n, ...a), [name, args]);
const restartedText = 'Quillstow was restarted: open the address it printed again';

// The program's next address line on its standard output.
function nextAddress(proc) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('no address line: ' + out)), 20000);
    const onData = (d) => {
      out += d;
      const m = /Quillstow web UI: (http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{64}))\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        proc.stdout.off('data', onData);
        resolve({ url: m[1], port: Number(m[2]), token: m[3] });
      }
    };
    proc.stdout.on('data', onData);
  });
}

let event;

before(async () => {
  h = await e2e.openHarness();
  page = h.page;
  await page.getByText('— Wedding (example)').first().waitFor();
  // A closed event, so its report can be exported.
  fs.mkdirSync(path.join(h.vols, 'T7'));
  const loc = await api('UseDrive', path.join(h.vols, 'T7'), 'T7');
  event = await api('CreateEvent', 'Summer Party', '2024-06-01', 1, [loc.id]);
  await api('RequestClose', event.id);
  await api('FinalCheck', event.id);
  await api('ConfirmClose', event.id, true, 'nothing was shot');
});

after(async () => {
  await h?.close();
});

describe('the web host in a browser', { concurrency: false }, () => {
  test('the screen is kept in the address: reload and Back keep the place', async () => {
    assert.equal(page.url(), h.origin + '/', 'the token left the address bar');
    await e2e.openEvent(page, 'Summer Party');
    await page.getByRole('heading', { name: /Summer Party/ }).waitFor();
    assert.equal(page.url(), `${h.origin}/#/event/${event.id}`);
    await page.reload();
    await page.getByRole('heading', { name: /Summer Party/ }).waitFor();
    assert.equal(page.url(), `${h.origin}/#/event/${event.id}`);

    await page.getByRole('button', { name: /^Locations/ }).click();
    await page.locator('.loc-panel', { hasText: 'T7' }).waitFor();
    assert.equal(page.url(), h.origin + '/#/locations');
    await page.goBack();
    await page.getByRole('heading', { name: /Summer Party/ }).waitFor();
    await page.goBack();
    await page.getByText('— Wedding (example)').first().waitFor();
    await page.goForward();
    await page.getByRole('heading', { name: /Summer Party/ }).waitFor();

    // The printed address, fragment token and all, opened again in a new tab.
    const tab = await h.ctx.newPage();
    await tab.goto(h.baseURL);
    await tab.getByText('— Wedding (example)').first().waitFor();
    assert.equal(tab.url(), h.origin + '/');
    await tab.getByRole('button', { name: 'Audit log' }).click();
    assert.equal(tab.url(), h.origin + '/#/audit');
    await tab.close();
  });

  test('the save dialog starts in the documents folder and the toast names the full path', async () => {
    const docs = path.join(h.home, 'Dokumente');
    fs.mkdirSync(docs);
    fs.mkdirSync(path.join(h.home, '.config'), { recursive: true });
    fs.writeFileSync(path.join(h.home, '.config/user-dirs.dirs'), 'XDG_DOCUMENTS_DIR="$HOME/Dokumente"\n');
    await page.getByRole('button', { name: 'Export CSV' }).click();
    const box = page.getByLabel('Save as');
    assert.equal(await box.inputValue(), path.join(docs, '2024-06-01_Summer-Party.csv'));
    // A bare name is saved there too, not in the program's working folder.
    await box.fill('gala.csv');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await toast('Report saved to ' + path.join(docs, 'gala.csv')).waitFor();
    assert.match(fs.readFileSync(path.join(docs, 'gala.csv'), 'utf8'), /^card,owner,path,size,xxh128\n/);
    await e2e.shot(page, 'report-saved');
  });

  test('a report is offered as a download', async () => {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Download JSON' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), '2024-06-01_Summer-Party.json');
    const report = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
    assert.equal(report.event.name, 'Summer Party');
    await toast('Report downloaded as 2024-06-01_Summer-Party.json').waitFor();
    // Without the token the same address gives nothing.
    const bare = await page.evaluate(async (id) => {
      const r = await fetch(`/api/report?event=${id}&format=csv`);
      return [r.status, r.headers.get('content-disposition')];
    }, event.id);
    assert.deepEqual(bare, [401, null]);
  });

  test('the PDF hand-over report is saved through the save dialog and offered as a download', async () => {
    await page.getByRole('button', { name: 'Export PDF report' }).click();
    const box = page.getByLabel('Save as');
    assert.equal(path.basename(await box.inputValue()), '2024-06-01_Summer-Party.pdf');
    const target = path.join(h.home, 'handover.pdf');
    await box.fill(target);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await toast('Report saved to ' + target).waitFor();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Download PDF report' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), '2024-06-01_Summer-Party.pdf');
    await toast('Report downloaded as 2024-06-01_Summer-Party.pdf').waitFor();
    for (const file of [target, await download.path()]) {
      const bytes = fs.readFileSync(file);
      assert.equal(bytes.subarray(0, 5).toString('latin1'), '%PDF-');
      const text = execFileSync('pdftotext', [file, '-'], { encoding: 'utf8' });
      assert.match(text, /Summer Party/);
      assert.match(text, /XXH3-128/);
    }
  });

  test('the page is sent compressed, its hashed files cached for a year', async () => {
    const seen = new Map();
    const watch = (r) => seen.set(new URL(r.url()).pathname, r);
    page.on('response', watch);
    await page.reload();
    await page.getByRole('heading', { name: /Summer Party/ }).waitFor();
    page.off('response', watch);
    const index = seen.get('/');
    assert.equal(index.headers()['cache-control'], 'no-cache');
    const script = [...seen.keys()].find((p) => /^\/assets\/index-.+\.js$/.test(p));
    assert.ok(script, [...seen.keys()].join(' '));
    const r = seen.get(script);
    // A year-long cached file may come from the browser's cache on reload.
    if (!r.fromServiceWorker() && r.status() === 200) {
      const headers = await r.allHeaders();
      assert.equal(headers['cache-control'], 'public, max-age=31536000, immutable');
      assert.equal(headers['content-encoding'], 'gzip');
    }
  });

  test('an open tab keeps working through the update restart', async () => {
    const again = nextAddress(h.server);
    h.server.kill('SIGUSR1');
    const a = await again;
    assert.equal(a.url, h.baseURL, 'same port, same token');
    await page.getByRole('button', { name: /^Locations/ }).click();
    await page.locator('.loc-panel', { hasText: 'T7' }).waitFor();
    // Events reach the tab again: the new program announces a new drive's folder.
    fs.mkdirSync(path.join(h.vols, 'Spare'));
    await page.getByRole('button', { name: '+ Add drive location' }).click();
    await page.locator('.drive-row', { hasText: 'Spare' }).waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await page.getByText(restartedText).count(), 0);
  });

  test('a tab whose token a new start does not know says so once', async () => {
    const port = Number(new URL(h.origin).port);
    const exited = new Promise((resolve) => h.server.once('exit', resolve));
    h.server.kill('SIGTERM');
    await exited;
    // Started anew on the same port, as a user would after a reboot.
    const env = { ...process.env, HOME: h.home, QUILLSTOW_VOLUMES: h.vols, USER: 'tester' };
    for (const k of ['XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME', 'DISPLAY', 'WAYLAND_DISPLAY']) delete env[k];
    h.server = spawn(e2e.binary, ['--serve', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const fresh = await nextAddress(h.server);
    assert.equal(fresh.port, port);
    assert.notEqual(fresh.token, h.token);

    const screen = page.getByRole('alert');
    await screen.getByText(restartedText).waitFor();
    await page.getByRole('button', { name: /^Events/ }).waitFor({ state: 'detached' });
    assert.equal(await page.locator('.toast').count(), 0);
    assert.equal(await page.getByText(restartedText).count(), 1);
    await e2e.shot(page, 'restarted');

    // The new address opens the page again, on the screen asked for.
    await page.goto(fresh.url.replace('/#token=', '/#/locations&token='));
    await page.locator('.loc-panel', { hasText: 'T7' }).waitFor();
    assert.equal(page.url(), h.origin + '/#/locations');
  });
});
