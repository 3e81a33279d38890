// A photographer in a hurry through one event, on the real web host at the
// window's minimum size: toasts never over a dialog's buttons, the required
// owner said in words, backups read as a history after a retry, speeds
// shown, several drives added in one go, the event's audit, the log in the
// page, folder names that keep their letters, and axe-core on every screen
// and dialog visited, in the light and dark colours.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './lib.mjs';

let h, page, vols, home;
// Drive A is a file system of its own where mounting is allowed, so its free
// space holds still while the screens are compared (the machine's disk is
// shared with others who write to it).
let ownDisk = false;
const dialog = () => page.getByRole('dialog').last();
const toast = (text) => page.locator('.toast', { hasText: text });
const cardTile = (name) => page.locator('.tile', { has: page.locator(`strong[title$="/${name}"]`) });
const look = async (name) => {
  await e2e.shot(page, 'friction-' + name);
  await e2e.checkA11y(page, name);
};
const fitsTheWindow = (what) => e2e.fitsTheWindow(page, what);
const rename = (from, to) => fs.renameSync(path.join(vols, from), path.join(h.tmp, to));
const back = (from, to) => fs.renameSync(path.join(h.tmp, from), path.join(vols, to));

before(async () => {
  h = await e2e.openHarness();
  ({ page, vols, home } = h);
  fs.mkdirSync(path.join(vols, 'DriveA'));
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64m', 'tmpfs', path.join(vols, 'DriveA')], { stdio: 'pipe' });
    ownDisk = true;
  } catch (e) {
    console.log('Drive A stays a plain folder: mounting a tmpfs is not permitted here:', String(e.stderr || e));
  }
});

after(async () => {
  // Lazily, before the harness removes the folders: the host may still hold it.
  if (ownDisk) execFileSync('umount', ['-l', path.join(vols, 'DriveA')]);
  await h?.close();
});

describe('friction found in use', { concurrency: false }, () => {
  let eventDate = '';

  test('adds two drives without closing the dialog, and says under which label each was added', async () => {
    await page.getByText('— Wedding (example)').first().waitFor();
    await look('events');
    fs.mkdirSync(path.join(vols, 'DriveB'));
    await page.getByRole('button', { name: /^Locations/ }).click();
    await page.getByRole('button', { name: '+ Add drive location' }).click();
    for (const [folder, label] of [
      ['DriveA', 'Drive A'],
      ['DriveB', 'Drive B'],
    ]) {
      const row = dialog().locator('.drive-row', { hasText: folder });
      await row.getByLabel('Label for ' + folder).fill(label);
      await row.getByRole('button', { name: 'Use this drive' }).click();
      await dialog().locator('.drive-row', { hasText: `Already added as “${label}”` }).waitFor();
    }
    await toast('Location "Drive B" added').waitFor();
    assert.equal(await page.getByRole('dialog').count(), 1, 'the dialog stayed open');
    await fitsTheWindow('add-drive dialog');
    await look('add-drive-two');
    await dialog().getByRole('button', { name: 'Close' }).click();
    await page.locator('.loc-panel', { hasText: 'Drive A' }).getByText('Online').waitFor();
    await page.locator('.loc-panel', { hasText: 'Drive B' }).getByText('Online').waitFor();
    await look('locations');
  });

  test('an event without locations offers the add where its banner points', async () => {
    await page.getByRole('button', { name: /^Events/ }).click();
    await e2e.openEvent(page, 'Maya & Jonas — Wedding (example)');
    await page.getByText(/This event has no backup drives yet\./).waitFor();
    await page.getByText('No backup locations yet. Add one here:').waitFor();
    await look('event-without-locations');
    await page.getByLabel('Add another location to this event…').selectOption({ label: 'Drive A' });
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.locator('.tile', { hasText: 'Drive A' }).getByText('Online').waitFor();
    assert.equal(await page.getByText(/This event has no backup drives yet\./).count(), 0);
  });

  test('a new event keeps the letters of its name in its folders', async () => {
    await page.getByRole('button', { name: /^Events/ }).click();
    await page.getByRole('button', { name: '+ New Event Backup' }).click();
    await page.getByPlaceholder('Ana & Bruno — Wedding').fill('Clara & Tomás Wedding');
    await look('new-event-dialog');
    await page.getByRole('button', { name: 'Create event' }).click();
    await page.getByRole('heading', { name: /Clara & Tomás Wedding/ }).waitFor();
    eventDate = /Event date: (\S+)/.exec(await page.getByText(/^Event date: /).textContent())[1];
  });

  test('the card dialog marks the owner required, says why it waits, and suggests no example owners', async () => {
    e2e.makeCard(vols, 'CARD1', 4);
    await dialog().getByText('SD card inserted: CARD1').waitFor();
    const owner = dialog().getByPlaceholder('e.g. Ana (second shooter)');
    await owner.waitFor();
    assert.equal(await owner.getAttribute('aria-required'), 'true');
    await dialog().getByText('(required)').waitFor();
    await dialog().locator('.footer-reason', { hasText: "Enter the card's owner first" }).waitFor();
    const suggestions = await dialog().locator('datalist option').evaluateAll((os) => os.map((o) => o.value));
    assert.deepEqual(suggestions, [], 'no real owner yet, and the examples are not offered');
    await fitsTheWindow('card dialog');
    await look('card-dialog');
  });

  test('toasts stay off the dialog buttons: the main button is visible and clickable under the toasts', async () => {
    // The page's timers from here on run on a clock the test moves: the
    // toasts stay while the buttons are looked at.
    await page.clock.install();
    // A drive unplugged and plugged in again, twice: one toast, which says
    // each change in place.
    for (let i = 1; i <= 2; i++) {
      rename('DriveB', 'awayB');
      await toast('Drive B disconnected').waitFor();
      back('awayB', 'DriveB');
      await toast('Drive B is back').waitFor();
    }
    assert.equal(await toast('Drive B').count(), 1, 'one toast for the drive');
    await look('toasts-over-dialog');

    // The copy of IMG_0002 on Drive A cannot be written: a folder has its name.
    // The first card of the catalogue: its label gets the card's id, 1.
    const label = /labelled after (\S+)/.exec(await dialog().getByText(/^New card — it will be labelled after /).textContent())[1] + '-c1';
    const blocked = path.join(vols, 'DriveA', 'Quillstow', `${eventDate}_Clara-Tomas-Wedding_e3`, 'raw', 'Ines-Costa', label, 'DCIM', '100TEST', 'IMG_0002.JPG');
    fs.mkdirSync(path.join(blocked, 'in-the-way'), { recursive: true });

    await dialog().getByPlaceholder('e.g. Ana (second shooter)').fill('Inês Costa');
    const start = dialog().getByRole('button', { name: /^Back up / });
    await dialog().getByRole('button', { name: /^Back up / }).and(page.locator(':enabled')).waitFor();
    assert.equal(await toast('Drive B is back').count(), 1, 'the toast still shows');
    // Nothing lies over the button: the element at its middle is the button.
    for (const b of [start, dialog().getByRole('button', { name: 'Close', exact: true }), dialog().getByRole('button', { name: 'Eject card' })]) {
      assert.ok(await b.isVisible());
      const hit = await b.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      });
      assert.ok(hit, `${await b.textContent()} is covered`);
    }
    await start.click({ trial: true });
    // A toast can be dismissed.
    const first = page.locator('.toast').first();
    const text = await first.locator('.toast-text').textContent();
    await first.getByRole('button', { name: 'Dismiss' }).click();
    await page.locator('.toast-text', { hasText: text }).first().waitFor({ state: 'detached' }).catch(() => undefined);
    await start.click();
    const finished = page.locator('.toast', { hasText: /^Backup finished/ });
    await finished.waitFor({ timeout: 60000 });
    assert.equal(await finished.textContent(), 'Backup finished with 1 failed copy', fs.readdirSync(path.join(vols, 'DriveA', 'Quillstow'), { recursive: true }).join(' '));
    // A failure stays until dismissed, long after other toasts went.
    await page.clock.fastForward(60_000);
    assert.equal(await toast('Backup finished with 1 failed copy').count(), 1);
    await toast('Backup finished with 1 failed copy').getByRole('button', { name: 'Dismiss' }).click();
    assert.equal(await toast('Backup finished with 1 failed copy').count(), 0);
    fs.rmSync(blocked, { recursive: true });
    // The card's folders keep the letters of the owner's and the event's names.
    assert.ok(fs.existsSync(path.join(path.dirname(blocked), 'IMG_0001.JPG')));
  });

  test('a retry reads as a history: one row per card and location, the latest in front, the earlier run inside', async () => {
    const rows = page.locator('tbody tr:not(.details)', { hasText: 'CARD1' });
    const rowA = rows.filter({ hasText: 'Drive A' });
    await rowA.getByText('Failed copies').waitFor();
    await rowA.getByRole('button', { name: 'Retry' }).click();
    await toast('Backup finished: 1 copies verified').waitFor({ timeout: 60000 });
    await e2e.laterForSafeCard(page);
    await rowA.getByText('Verified', { exact: true }).waitFor();
    assert.equal(await rows.count(), 2, 'one row per card and location, no empty run');
    await page.getByRole('heading', { name: 'Backups (2)' }).waitFor();
    await rowA.getByText('4/4 verified').waitFor();
    await rowA.getByText('+1 earlier run').waitFor();
    await rows.filter({ hasText: 'Drive B' }).getByText('4/4 verified').waitFor();
    await rowA.click();
    const details = page.locator('tr.details');
    await details.getByText('Earlier runs').waitFor();
    // The copy that failed there counts for the retry that copied it.
    await details.locator('details.run summary', { hasText: '3/3 verified' }).waitFor();
    await fitsTheWindow('event screen with backup details');
    await look('backups-history');
  });

  test('the speeds measured are shown on the card and in the backup details', async () => {
    const speeds = /^read [\d.]+ MB\/s · write [\d.]+ MB\/s · verify [\d.]+ MB\/s$/;
    const details = page.locator('tr.details');
    const line = details.locator('dt', { hasText: 'Speed' }).first().locator('xpath=following-sibling::dd[1]');
    assert.match(await line.textContent(), speeds);
    const tile = page.locator('.card-tile', { hasText: 'CARD1' });
    assert.match((await tile.locator('.speeds').textContent()).trim(), speeds);
  });

  test('one drive shows the same free space on every screen', async (t) => {
    if (!ownDisk) return t.skip('needs Drive A on a file system of its own');
    const free = async (loc) => /([\d.]+ [KMGT]?B) free/.exec(await loc.textContent())[1];
    const onEvent = await free(page.locator('.tile', { hasText: 'Drive A' }).filter({ hasText: 'files verified here' }));
    await page.getByRole('button', { name: /^Locations/ }).click();
    const onLocations = await free(page.locator('.loc-panel', { hasText: 'Drive A' }).locator('text=/free of/'));
    assert.equal(onLocations, onEvent);
    await page.getByRole('button', { name: '+ Add drive location' }).click();
    await dialog().locator('.drive-row', { hasText: 'DriveA' }).waitFor();
    assert.equal(await free(dialog().locator('.drive-row', { hasText: 'DriveA' })), onEvent);
    await dialog().getByRole('button', { name: 'Close' }).click();
  });

  test('the owner editor shows a long name whole', async () => {
    await page.getByRole('button', { name: /^Events/ }).click();
    await e2e.openEvent(page, 'Clara & Tomás Wedding');
    const tile = page.locator('.card-tile', { hasText: 'CARD1' });
    await tile.getByRole('button', { name: 'Change…' }).click();
    const input = tile.getByLabel('Owner');
    await input.fill('Maria Inês Costa (second shooter)');
    assert.ok(await input.evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'the name fits its field');
    await tile.getByText('Folder: raw/Maria-Ines-Costa-second-shooter/').waitFor();
    await look('owner-editor');
    // A new owner moves the card's folders, named as the event's layout names them.
    await input.fill('Inês Costa Silva');
    await tile.getByRole('button', { name: 'Save' }).click();
    await toast('CARD1-c1 now belongs to Inês Costa Silva; its folders were moved').waitFor();
    for (const d of ['DriveA', 'DriveB']) {
      const raw = path.join(vols, d, 'Quillstow', fs.readdirSync(path.join(vols, d, 'Quillstow')).find((n) => n.includes('Clara')), 'raw');
      assert.deepEqual(fs.readdirSync(raw), ['Ines-Costa-Silva'], d);
    }
  });

  test('the audit of an event lists its insertions and cards, with details as fields', async () => {
    await page.getByRole('button', { name: 'Audit log' }).click();
    await page.getByPlaceholder('Filter by name or entity, e.g. Drive A or event:3').fill('event:3');
    const entities = page.locator('.audit tbody td:nth-child(5)');
    await page.locator('.audit tbody tr', { hasText: 'ingest.start' }).first().waitFor();
    const seen = new Set((await entities.allTextContents()).map((t) => t.split(':')[0]));
    for (const kind of ['event', 'ingest', 'card']) assert.ok(seen.has(kind), `${kind} in ${[...seen]}`);
    const start = page.locator('.audit tbody tr', { hasText: 'ingest.start' }).first();
    await start.locator('dt', { hasText: 'Event id' }).waitFor();
    await start.getByRole('button', { name: 'Show raw' }).click();
    await start.getByText(/^\{"eventId":3,/).waitFor();
    await fitsTheWindow('audit');
    await look('audit-event');
  });

  test('"Show log" shows the log in the page and follows it as it grows', async () => {
    await page.getByRole('button', { name: 'Show log' }).click();
    const view = dialog().getByLabel('Log lines');
    await view.getByText(/Quillstow .+ starting/).waitFor();
    const log = path.join(home, '.local', 'state', 'Quillstow', 'quillstow.log');
    fs.appendFileSync(log, '2026/12/20 12:00:00 a line written while the log is shown\n');
    await view.getByText('a line written while the log is shown').waitFor();
    await fitsTheWindow('log dialog');
    await look('log');
    await dialog().getByRole('button', { name: 'Close' }).click();
  });
});
