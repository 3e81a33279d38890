// The finish a photographer notices, in a browser against the real web host:
// the tab's title carries the progress, a card left safe to format is offered
// with "Eject card" as the main action, the notice reaches the browser's
// Notification API (with no session bus for desktop notices) and a click on
// it shows the event, and Settings turns notices off. With QS_DOCS_SHOT=1 it
// also writes the README's screenshot of the event screen to docs/ (taken
// with fonts-noto-color-emoji installed, for the card's emoji).

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './lib.mjs';

// No desktop notices: the page shows them through the browser instead.
process.env.DBUS_SESSION_BUS_ADDRESS = '';
delete process.env.XDG_RUNTIME_DIR;

let h, page, vols;
const dialog = () => page.getByRole('dialog').last();
const toast = (text) => page.locator('.toast', { hasText: text });
const notices = () => page.evaluate(() => window.__notices.map(({ title, body, tag }) => ({ title, body, tag })));

before(async () => {
  h = await e2e.openHarness({
    // The browser's Notification API, allowed by the user and recorded.
    prepare: (ctx) =>
      ctx.addInitScript(() => {
        window.__notices = [];
        window.__titles = [];
        class RecordedNotification {
          static permission = 'granted';
          static requestPermission() {
            return Promise.resolve('granted');
          }
          constructor(title, options) {
            Object.assign(this, options, { title, onclick: null });
            window.__notices.push(this);
          }
          close() {}
        }
        window.Notification = RecordedNotification;
        // Every title the tab shows.
        document.addEventListener('DOMContentLoaded', () => {
          const t = document.querySelector('title');
          new MutationObserver(() => window.__titles.push(document.title)).observe(t, { childList: true });
        });
      }),
  });
  ({ page, vols } = h);
});

after(async () => {
  for (const m of paced) m.unmount();
  await h?.close();
});

const paced = [];

// paceBps: the card is read at that pace through the tests' FUSE file
// system, so the backup lasts past the host's first progress samples on
// any machine.
async function backUp(card, files, paceBps = 0) {
  if (paceBps > 0 && !e2e.fuseWhyNot()) {
    const backing = path.join(h.tmp, card);
    e2e.fillCard(backing, card, files);
    paced.push(await e2e.mountPaced(backing, path.join(vols, card), paceBps));
  } else {
    e2e.makeCard(vols, card, files);
  }
  await dialog().getByText('SD card inserted: ' + card).waitFor();
  const start = dialog().getByRole('button', { name: /^Back up / });
  await start.waitFor();
  const owner = dialog().getByPlaceholder('e.g. Ana (second shooter)');
  if (await owner.count()) await owner.fill('Ana');
  await start.click();
}

describe('the finish of a backup', { concurrency: false }, () => {
  test('a card safe to format is offered for ejecting, told in a notice and in the title', async () => {
    await page.getByText('— Wedding (example)').first().waitFor();
    fs.mkdirSync(path.join(vols, 'DriveA'));
    fs.mkdirSync(path.join(vols, 'DriveB'));
    const eventId = await page.evaluate(async (vols) => {
      const rt = window.quillstow;
      const a = await rt.call('UseDrive', vols + '/DriveA', 'Drive A');
      const b = await rt.call('UseDrive', vols + '/DriveB', 'Drive B');
      return (await rt.call('CreateEvent', 'Gala Dinner', '2026-06-01', 2, [a.id, b.id])).id;
    }, vols);
    await page.getByRole('button', { name: /^Events/ }).click();
    await e2e.openEvent(page, 'Gala Dinner');
    await page.getByRole('heading', { name: /Gala Dinner/ }).waitFor();

    // About 2 s of reading: the title has progress to show.
    await backUp('EOS_DIGITAL', 3, 300_000);
    await toast('Backup finished: 6 copies verified').waitFor({ timeout: 60000 });
    // Its dialog comes back with ejecting as the main action.
    await dialog().getByText('SD card inserted: EOS_DIGITAL').waitFor();
    await dialog().getByText('It is safe to eject and format.', { exact: false }).waitFor();
    const eject = dialog().getByRole('button', { name: 'Eject card' });
    assert.equal(await eject.getAttribute('class'), 'primary');
    assert.equal(await dialog().locator('button.primary').count(), 1, 'one main action');

    assert.deepEqual(await notices(), [
      {
        title: 'Backup finished',
        body: 'EOS_DIGITAL: 3 files, 2 verified copies each: safe to format',
        tag: `event:${eventId}`,
      },
    ]);
    const titles = await page.evaluate(() => window.__titles);
    if (!e2e.fuseWhyNot()) {
      assert.ok(titles.some((t) => /^Quillstow: \d+ %/.test(t)), 'progress in the title: ' + titles.join(' | '));
    }
    assert.equal(await page.title(), 'Quillstow');

    // A click on the notice shows its event, from wherever the page is.
    await dialog().getByRole('button', { name: 'Later' }).click();
    await page.getByRole('button', { name: /^Locations/ }).click();
    await page.evaluate(() => window.__notices[0].onclick());
    await page.getByRole('heading', { name: /Gala Dinner/ }).waitFor();
  });

  test('Settings turn the notices off', async () => {
    await page.getByRole('button', { name: 'Settings' }).click();
    const box = dialog().getByLabel(/Notify me when a backup ends/);
    assert.equal(await box.isChecked(), true);
    await box.uncheck();
    await dialog().getByRole('button', { name: 'Done' }).click();
    // Kept by the back end, so a reload shows it too.
    await page.reload();
    await page.getByRole('button', { name: 'Settings' }).click();
    assert.equal(await dialog().getByLabel(/Notify me when a backup ends/).isChecked(), false);
    assert.equal(await dialog().getByLabel('Play a sound when a backup ends').isChecked(), true);
    await dialog().getByRole('button', { name: 'Done' }).click();

    await page.evaluate(() => (window.__notices.length = 0));
    await e2e.openEvent(page, 'Gala Dinner');
    await page.getByRole('heading', { name: /Gala Dinner/ }).waitFor();
    await backUp('NIKON_Z6', 2);
    await toast('Backup finished: 4 copies verified').waitFor({ timeout: 60000 });
    await dialog().getByText('It is safe to eject and format.', { exact: false }).waitFor();
    // Where the notice would be shown, the host's log says it was not.
    const log = path.join(h.home, '.local/state/Quillstow/quillstow.log');
    const left = 'notice not shown, notifications are turned off: Backup finished: NIKON_Z6';
    await e2e.waitUntil(() => fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes(left), 'the log names the notice left out');
    assert.deepEqual(await notices(), []);
  });

  test('the event screen, for the README', async () => {
    await page.setViewportSize({ width: 1200, height: 820 });
    await dialog().getByRole('button', { name: 'Later' }).click();
    await page.locator('.card-tile', { hasText: 'NIKON_Z6' }).waitFor();
    // Once the toasts of the backups have gone.
    await page.waitForFunction(() => !document.querySelector('.toast'), null, { timeout: 15000 });
    await e2e.shot(page, 'event-finished');
    if (process.env.QS_DOCS_SHOT) {
      const docs = path.join(e2e.root, 'docs');
      fs.mkdirSync(docs, { recursive: true });
      await page.screenshot({ path: path.join(docs, 'event-screen.png') });
    }
    await page.setViewportSize({ width: 900, height: 600 });
  });
});
