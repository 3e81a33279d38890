// A card known across events, on real mounts: an exFAT card backed up to
// two ext4 drives in an event that is then closed, pulled, and plugged in
// again with the example events and a second event open. The dialog offers
// it where it is backed up, says so by name, and copies nothing by default.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as e2e from './lib.mjs';

const why = e2e.loopWhyNot();
const wedding = 'Clara & Tom — Wedding';
let h, page, card;
const drives = [];
const toast = (text) => page.locator('.toast', { hasText: text });
const dialog = () => page.getByRole('dialog').last();

// A pulled card must be seen gone by the page (its count of inserted cards,
// read with its new-card rule) before it is plugged in again, or its return
// is no new card.
async function replug() {
  card.pull();
  await page.locator('.header-right').getByText('0 cards inserted').waitFor();
  card.plug();
  await dialog().getByText('SD card inserted: EOS_R6').waitFor();
}

before(async () => {
  if (why) return;
  h = await e2e.openHarness();
  page = h.page;
});

after(async () => {
  card?.remove();
  for (const d of drives) d.remove();
  await h?.close();
});

describe('a card known across events', { skip: why || false, concurrency: false }, () => {
  test('the card is backed up to two drives and its event closed', async () => {
    drives.push(...(await e2e.loopDrivesAndEvent(h, wedding, ['DriveA', 'DriveB'], { sizeMB: 128, names: ['Drive A', 'Drive B'] })));

    card = e2e.loopMount(path.join(h.tmp, 'card.img'), path.join(h.vols, 'EOS_R6'), {
      type: 'exfat',
      label: 'EOS_R6',
      sizeMB: 32,
      fill: (dir) => e2e.fillCard(dir, 'EOS_R6', 12),
    });
    await dialog().getByText('SD card inserted: EOS_R6').waitFor();
    await dialog().getByPlaceholder('e.g. Ana (second shooter)').fill('Clara');
    await dialog().getByRole('button', { name: /^Back up / }).click();
    await toast('Backup finished: 24 copies verified').waitFor({ timeout: 60000 });
    await e2e.laterForSafeCard(page);

    await page.getByRole('button', { name: 'All cards read — Close Event' }).click();
    await page.getByText(/^All good: 24 copies re-verified/).waitFor({ timeout: 60000 });
    await page.getByRole('button', { name: 'Confirm Close' }).click();
    await toast('Event closed').waitFor();
  });

  test('plugged in again from the event list, it is offered in its closed event, safe, with nothing to copy', async () => {
    await page.getByRole('button', { name: /^Events/ }).click();
    await replug();
    const d = dialog();
    await d.getByText(`Safe to format: backed up in ${wedding}, 2 verified copies each`).waitFor();
    const chosen = await d.getByLabel('Event').evaluate((s) => s.options[s.selectedIndex].text);
    assert.match(chosen, new RegExp(`^${wedding} \\(.+\\) — closed$`));
    await d.getByText('Already backed up').waitFor();
    assert.equal(await d.getByRole('button', { name: /^Back up/ }).count(), 0, 'no copy is offered');
    assert.equal(await d.getByText(/Not safe to format/).count(), 0);
    await e2e.shot(page, 'cardacross-closed');
    await d.getByRole('button', { name: 'Later' }).click();
  });

  test('with a second event open on screen, the closed one is still the default; the open one can be chosen', async () => {
    await page.getByRole('button', { name: '+ New Event Backup' }).click();
    await page.getByPlaceholder('Ana & Bruno — Wedding').fill('Brunch');
    await page.getByRole('button', { name: 'Create event' }).click();
    await page.getByRole('heading', { name: /Brunch/ }).waitFor();
    // The inserted card's tile on the new event's screen gives the same answer.
    const tile = page.locator('.inserted-tile', { hasText: 'EOS_R6' });
    await tile.getByText(`Safe to format: backed up in ${wedding}, 2 verified copies each`).waitFor();
    assert.equal(await page.getByText(/inserted but not backed up/).count(), 0);
    // Its Back up there asks for this event on purpose.
    await tile.getByRole('button', { name: /^Back up/ }).click();
    await dialog().getByRole('button', { name: /^Back up / }).waitFor();
    assert.match(await dialog().getByLabel('Event').evaluate((s) => s.options[s.selectedIndex].text), /^Brunch /);
    await dialog().getByRole('button', { name: 'Later' }).click();

    await replug();
    const d = dialog();
    await d.getByText(`Safe to format: backed up in ${wedding}, 2 verified copies each`).waitFor();
    const select = d.getByLabel('Event');
    assert.match(await select.evaluate((s) => s.options[s.selectedIndex].text), new RegExp(`^${wedding} `));
    assert.equal(await d.getByRole('button', { name: /^Back up/ }).count(), 0);

    // Chosen on purpose, the open event may still take a copy.
    await select.selectOption({ label: await d.locator('option', { hasText: 'Brunch' }).textContent() });
    await d.getByRole('button', { name: /^Back up / }).waitFor();
    await d.getByText(`Safe to format: backed up in ${wedding}, 2 verified copies each`).waitFor();
    await d.getByRole('button', { name: 'Later' }).click();
  });
});
