// Failure toasts that clear with their condition, and a card pulled in the
// middle of its backup, on real mounts: an ext4 loop drive pulled and
// plugged in again while a backup writes to it, and an exFAT loop card read
// at a set pace through the tests' FUSE file system, so each backup is still
// running when something is pulled, however fast the machine.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './lib.mjs';

const why = e2e.loopWhyNot() || e2e.fuseWhyNot();
// About 9 MB per card at 1 MB/s: several seconds of copying on any machine.
const pace = 1_000_000;

let h, page, vols, driveA, eosLoop, canon, eos;
const toast = (text) => page.locator('.toast', { hasText: text });
const dialog = () => page.getByRole('dialog').last();

// Figures of the running backups as the host sends them.
async function filesDone() {
  return page.evaluate(() => Math.max(0, ...(window.seen ?? []).flat().map((p) => p.filesDone)));
}

// Whether the toasts lie in the open dialog's box, and its scroll height
// with the toasts shown and after they are dismissed.
async function dialogWithToasts() {
  return page.evaluate(() => {
    const d = [...document.querySelectorAll('[role=dialog]')].pop();
    const inside = d.querySelectorAll('.toast').length;
    const shown = d.scrollHeight;
    const toasts = [...document.querySelectorAll('.toast')].map((t) => t.getBoundingClientRect());
    const buttons = [...d.querySelectorAll('.footer button')].map((b) => b.getBoundingClientRect());
    const overlaps = toasts.some((t) => buttons.some((b) => t.left < b.right && b.left < t.right && t.top < b.bottom && b.top < t.bottom));
    return { inside, shown, overlaps, count: toasts.length };
  });
}

// Dismisses every toast (some may go by themselves meanwhile).
async function dismissAll() {
  await e2e.waitUntil(async () => {
    const close = page.locator('.toast-close').first();
    if ((await close.count()) === 0) return true;
    await close.click({ timeout: 1000 }).catch(() => undefined);
    return false;
  }, 'every toast dismissed');
}

before(async () => {
  if (why) return;
  h = await e2e.openHarness();
  ({ page, vols } = h);
  driveA = e2e.loopMount(path.join(h.tmp, 'drive-a.img'), path.join(vols, 'DriveA'), { label: 'DriveA', sizeMB: 128 });
  fs.mkdirSync(path.join(vols, 'DriveB'));
  await page.evaluate(() => {
    window.seen = [];
    window.quillstow.on('ingests:progress', (p) => window.seen.push(p || []));
  });
});

after(async () => {
  canon?.unmount();
  eos?.unmount();
  eosLoop?.remove();
  driveA?.remove();
  await h?.close();
});

describe('toasts that clear, and a card pulled mid-backup', { concurrency: false, skip: why || false }, () => {
  test('a toast shown while a dialog is open floats over it: the dialog does not scroll for it', async () => {
    await page.getByRole('button', { name: /^Locations/ }).click();
    await page.getByRole('button', { name: '+ Add drive location' }).click();
    for (const [folder, label] of [
      ['DriveA', 'Drive A'],
      ['DriveB', 'Drive B'],
    ]) {
      const row = dialog().locator('.drive-row', { hasText: folder });
      await row.getByLabel(`Label for ${folder}`).fill(label);
      await row.getByRole('button', { name: 'Use this drive' }).click();
      await toast(`Location "${label}" added`).waitFor();
    }
    const shown = await dialogWithToasts();
    // The two added, and perhaps the drives' own arrival told meanwhile.
    assert.ok(shown.count >= 2, `toasts shown: ${shown.count}`);
    assert.equal(shown.inside, 0, 'no toast in the dialog');
    assert.equal(shown.overlaps, false, 'no toast over the dialog buttons');
    await dismissAll();
    assert.equal((await dialogWithToasts()).shown, shown.shown, 'the dialog scroll height does not depend on the toasts');
    await dialog().getByRole('button', { name: 'Close' }).click();

    await page.getByRole('button', { name: /^Events/ }).click();
    await page.getByRole('button', { name: '+ New Event Backup' }).click();
    await page.getByPlaceholder('Ana & Bruno — Wedding').fill('Toast Night');
    await page.getByRole('button', { name: 'Create event' }).click();
    await page.getByRole('heading', { name: /Toast Night/ }).waitFor();
  });

  test('a drive pulled while a backup writes to it: its failure toast turns into its return, then goes', async () => {
    const backing = path.join(h.tmp, 'canon-backing');
    e2e.fillCard(backing, 'CANON_A', 40);
    canon = await e2e.mountPaced(backing, path.join(vols, 'CANON_A'), pace);
    await dialog().getByText('SD card inserted: CANON_A').waitFor({ timeout: 60000 });
    await dialog().getByPlaceholder('e.g. Ana (second shooter)').fill('Ana', { timeout: 60000 });
    await dialog().getByRole('button', { name: /^Back up / }).click({ timeout: 60000 });
    // The host says it writes to Drive A.
    await e2e.waitUntil(
      () => page.evaluate(() => window.seen.flat().some((p) => p.phase === 'copying' && (p.locations || []).some((l) => l.label === 'Drive A'))),
      'the backup writing to Drive A',
    );
    driveA.pull();
    const failure = toast('Drive A was disconnected during a backup: plug it in again');
    await failure.waitFor();
    assert.match((await failure.getAttribute('class')) ?? '', /toast-error/);
    driveA.plug();
    // In the same place: the failure is gone, its return is said, then that goes too.
    await toast('Drive A is back').waitFor();
    assert.equal(await failure.count(), 0);
    await toast('Drive A is back').waitFor({ state: 'detached', timeout: 15000 });
    await toast(/^Backup finished/).waitFor({ timeout: 60000 });
    await page.locator('.card-tile', { hasText: 'Copying' }).waitFor({ state: 'detached' });
    // Taken out: a drive back in time may have got all its copies after all,
    // and the card's safe-to-format offer is not this test's.
    canon.unmount();
    canon = null;
    await page.locator('.header-right').getByText('0 cards inserted').waitFor();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await dismissAll();
  });

  test('a card pulled mid-backup: one plain sentence for the card, none per file, and its toast clears when it is back', async () => {
    // Both drives there, whatever the test before left.
    driveA.plug();
    await page.locator('.tile', { hasText: 'Drive A' }).getByText('Online').waitFor({ timeout: 30000 });
    await dismissAll();
    const loopDir = path.join(h.tmp, 'eos-loop');
    eosLoop = e2e.loopMount(path.join(h.tmp, 'eos.img'), loopDir, {
      type: 'exfat',
      label: 'EOS_R6',
      sizeMB: 64,
      fill: (dir) => e2e.fillCard(dir, 'EOS_R6', 40),
    });
    eos = await e2e.mountPaced(loopDir, path.join(vols, 'EOS_R6'), pace);
    await dialog().getByText('SD card inserted: EOS_R6').waitFor({ timeout: 60000 });
    await dialog().getByPlaceholder('e.g. Ana (second shooter)').fill('Bruno', { timeout: 60000 });
    await page.evaluate(() => (window.seen = []));
    await dialog().getByRole('button', { name: /^Back up / }).click({ timeout: 60000 });
    await e2e.waitUntil(async () => (await filesDone()) >= 2, 'two files of EOS_R6 copied');
    eos.unmount();
    eosLoop.pull();

    const sentence = /^EOS_R6 was removed during the backup: insert it again to finish \((\d+) files left\)$/;
    const pulled = page.locator('.toast .toast-text', { hasText: sentence });
    await pulled.waitFor({ timeout: 30000 });
    const left = Number(sentence.exec(await pulled.textContent())[1]);
    assert.ok(left > 0 && left < 40, `files left: ${left}`);
    // On the event screen: one line for the card, in words, and no system words.
    const banner = page.locator('.banner', { hasText: 'Needs attention' });
    await banner.getByText(`EOS_R6 was removed during the backup: insert it again to finish (${left} files left)`).waitFor();
    // (Another line may be CANON_A's, whose copies may have failed on the drive pulled before.)
    assert.equal(await banner.locator('li', { hasText: 'EOS_R6' }).count(), 1, await banner.innerText());
    const screen = await page.locator('main').innerText();
    assert.doesNotMatch(screen, /No such file|Transport endpoint|Input\/output|open \//);
    const tile = page.locator('.card-tile', { hasText: 'EOS_R6' });
    assert.doesNotMatch(await tile.innerText(), /failed cop/);

    // Inserted again: the toast says so in place while the card dialog is
    // open, floating over it.
    eosLoop.plug();
    eos = await e2e.mountPaced(loopDir, path.join(vols, 'EOS_R6'), pace);
    await dialog().getByText('SD card inserted: EOS_R6').waitFor({ timeout: 60000 });
    await toast('EOS_R6 is back: back it up to copy the files left').waitFor();
    assert.equal(await pulled.count(), 0);
    const shown = await dialogWithToasts();
    assert.equal(shown.inside, 0, 'no toast in the card dialog');
    assert.equal(shown.overlaps, false, 'no toast over the card dialog buttons');
    await dialog().getByRole('button', { name: 'Later' }).click();
  });
});
