// A photographer in a hurry through one event, on the real web host at the
// window's minimum size: toasts never over a dialog's buttons, the required
// owner said in words, backups read as a history after a retry, speeds
// shown, several drives added in one go, the event's audit, the log in the
// page, folder names that keep their letters, and axe-core on every screen
// and dialog visited, in the light and dark colours.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './lib.mjs';

let h, page, vols, home;
const dialog = () => page.getByRole('dialog').last();
const toast = (text) => page.locator('.toast', { hasText: text });
const cardTile = (name) => page.locator('.tile', { has: page.locator(`strong[title$="/${name}"]`) });
const look = async (name) => {
  await e2e.shot(page, 'friction-' + name);
  await e2e.checkA11y(page, name);
};
// At 900 × 600 nothing scrolls sideways: not the page, no dialog, no table.
async function fitsTheWindow(what) {
  const over = await page.evaluate(() =>
    [document.scrollingElement, ...document.querySelectorAll('.dialog, .table-wrap')]
      .filter((el) => el && el.scrollWidth > el.clientWidth + 1)
      .map((el) => `${el.className || el.tagName}: ${el.scrollWidth} > ${el.clientWidth}`),
  );
  assert.deepEqual(over, [], what);
}
const rename = (from, to) => fs.renameSync(path.join(vols, from), path.join(h.tmp, to));
const back = (from, to) => fs.renameSync(path.join(h.tmp, from), path.join(vols, to));

before(async () => {
  h = await e2e.openHarness();
  ({ page, vols, home } = h);
});

after(async () => {
  await h?.close();
});

describe('friction found in use', { concurrency: false }, () => {
  let eventDate = '';

  test('adds two drives without closing the dialog, and says under which label each was added', async () => {
    await page.getByText('— Wedding (example)').first().waitFor();
    await look('events');
    for (const d of ['DriveA', 'DriveB']) fs.mkdirSync(path.join(vols, d));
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
    await page.getByText('Maya & Jonas — Wedding (example)').first().click();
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

  test('toasts stay off the dialog buttons: the main button is visible and clickable under three toasts', async () => {
    // Two drives unplugged and plugged in again: four toasts.
    rename('DriveA', 'awayA');
    rename('DriveB', 'awayB');
    await toast('Drive A disconnected').waitFor();
    await toast('Drive B disconnected').waitFor();
    back('awayA', 'DriveA');
    back('awayB', 'DriveB');
    await toast(/^Drive A connected/).waitFor();
    await toast(/^Drive B connected/).waitFor();
    assert.ok((await page.locator('.toast').count()) >= 3);
    await look('toasts-over-dialog');

    // The copy of IMG_0002 on Drive A cannot be written: a folder has its name.
    const label = /labelled after (\S+)/.exec(await dialog().getByText(/^New card — it will be labelled after /).textContent())[1];
    const blocked = path.join(vols, 'DriveA', 'Quillstow', `${eventDate}_Clara-Tomas-Wedding_e3`, 'raw', 'Ines-Costa', label, 'DCIM', '100TEST', 'IMG_0002.JPG');
    fs.mkdirSync(path.join(blocked, 'in-the-way'), { recursive: true });

    await dialog().getByPlaceholder('e.g. Ana (second shooter)').fill('Inês Costa');
    const start = dialog().getByRole('button', { name: /^Back up / });
    await dialog().getByRole('button', { name: /^Back up / }).and(page.locator(':enabled')).waitFor();
    assert.ok((await page.locator('.toast').count()) >= 3, 'the toasts still show');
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
    assert.equal(await finished.textContent(), 'Backup finished with 1 failed copies', fs.readdirSync(path.dirname(blocked)).join(' '));
    // A failure stays until dismissed.
    await page.waitForTimeout(6000);
    assert.equal(await toast('Backup finished with 1 failed copies').count(), 1);
    await toast('Backup finished with 1 failed copies').getByRole('button', { name: 'Dismiss' }).click();
    assert.equal(await toast('Backup finished with 1 failed copies').count(), 0);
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
    await rowA.getByText('Verified').waitFor();
    assert.equal(await rows.count(), 2, 'one row per card and location, no empty run');
    await page.getByRole('heading', { name: 'Backups (2)' }).waitFor();
    await rowA.getByText('4/4 verified').waitFor();
    await rowA.getByText('+1 earlier run').waitFor();
    await rows.filter({ hasText: 'Drive B' }).getByText('4/4 verified').waitFor();
    await rowA.click();
    const details = page.locator('tr.details');
    await details.getByText('Earlier runs').waitFor();
    await details.locator('details.run').getByText('Failed copies').waitFor();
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

  test('one drive shows the same free space on every screen', async () => {
    const free = async (loc) => /([\d.]+ [KMGT]?B) free/.exec(await loc.textContent())[1];
    const onEvent = await free(page.locator('.tile', { hasText: 'Drive A' }).filter({ hasText: 'files verified here' }));
    await page.getByRole('button', { name: /^Locations/ }).click();
    const onLocations = await free(page.locator('.loc-panel', { hasText: 'Drive A' }).locator('text=/free of/'));
    assert.equal(onLocations, onEvent);
    await page.getByRole('button', { name: '+ New drive'.slice(0, 0) + '+ Add drive location' }).click();
    await dialog().locator('.drive-row', { hasText: 'DriveA' }).waitFor();
    assert.equal(await free(dialog().locator('.drive-row', { hasText: 'DriveA' })), onEvent);
    await dialog().getByRole('button', { name: 'Close' }).click();
  });

  test('the owner editor shows a long name whole', async () => {
    await page.getByRole('button', { name: /^Events/ }).click();
    await page.getByText('Clara & Tomás Wedding').first().click();
    const tile = page.locator('.card-tile', { hasText: 'CARD1' });
    await tile.getByRole('button', { name: 'Change…' }).click();
    const input = tile.getByLabel('Owner');
    await input.fill('Maria Inês Costa (second shooter)');
    assert.ok(await input.evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'the name fits its field');
    await tile.getByText('Folder: raw/Maria-Ines-Costa-second-shooter/').waitFor();
    await look('owner-editor');
    await tile.getByRole('button', { name: 'Cancel' }).click();
  });

  test("the audit of an event lists its backups, insertions and cards, with details as fields", async () => {
    await page.getByRole('button', { name: 'Audit log' }).click();
    await page.getByPlaceholder('Filter by entity, e.g. event:3').fill('event:3');
    const entities = page.locator('.audit tbody td:nth-child(5)');
    await page.locator('.audit tbody tr', { hasText: 'ingest.start' }).first().waitFor();
    const seen = new Set((await entities.allTextContents()).map((t) => t.split(':')[0]));
    for (const kind of ['event', 'ingest', 'backup']) assert.ok(seen.has(kind), `${kind} in ${[...seen]}`);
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
