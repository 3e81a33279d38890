// End-to-end run of the page against the real web host (npm run e2e in
// frontend/, after building build/src/quillstow), as a user would:
// a temporary HOME and volumes folder, folders standing in for drives and
// cards, and Debian's Chromium driven through playwright-core.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import * as e2e from './lib.mjs';

let h, tmp, home, vols, browser, ctx, page, baseURL, origin, token;

const makeCard = (name, files) => e2e.makeCard(vols, name, files);
// Every screen and dialog photographed is also checked for accessibility.
const shot = async (name) => {
  await e2e.shot(page, name);
  await e2e.checkA11y(page, name);
  await e2e.fitsTheWindow(page, name);
};
const toast = (text) => page.locator('.toast', { hasText: text });
const dialog = () => page.getByRole('dialog').last();
// A backup that leaves its card safe to format offers the card for ejecting.
const laterForSafeCard = async (name) => {
  await dialog().getByText('SD card inserted: ' + name).waitFor();
  await dialog().getByText('It is safe to eject and format.', { exact: false }).waitFor();
  await dialog().getByRole('button', { name: 'Later' }).click();
};

before(async () => {
  h = await e2e.openHarness({
    // What an earlier version left in the browser.
    prepare: (c, x) => c.addCookies([{ name: 'quillstow_token', value: x.token, url: x.origin + '/', httpOnly: true }]),
  });
  ({ tmp, home, vols, browser, ctx, page, baseURL, origin, token } = h);
});

after(async () => {
  await h?.close();
});

describe('the page against the real web host', { concurrency: false }, () => {
  test('the event list shows the example events', async () => {
    await page.getByText('— Wedding (example)').first().waitFor();
    await page.getByText('— Studio portraits (example)').first().waitFor();
    await shot('events');
  });

  test('the token stays in the tab: out of the address bar and out of cookies', async () => {
    assert.equal(page.url(), origin + '/');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('quillstow.token')), token);
    assert.deepEqual(await ctx.cookies(), [], 'the old cookie is cleared, no new one set');
    // A reload finds the token in the tab's storage.
    await page.reload();
    await page.getByText('— Wedding (example)').first().waitFor();
    // An old link with the token in its query still opens the page, once.
    const old = await ctx.newPage();
    await old.goto(origin + '/?token=' + token);
    await old.getByText('— Wedding (example)').first().waitFor();
    assert.equal(old.url(), origin + '/');
    await old.close();
    assert.deepEqual(await ctx.cookies(), []);
  });

  test('adds two drive locations, one through the folder dialog', async () => {
    fs.mkdirSync(path.join(vols, 'DriveA'));
    fs.mkdirSync(path.join(vols, 'DriveB'));
    await page.getByRole('button', { name: /^Locations/ }).click();
    await page.getByRole('button', { name: '+ Add drive location' }).click();
    await dialog().getByText('Add a backup location').waitFor();
    await e2e.checkA11y(page, 'add-drive dialog');
    await page.getByRole('button', { name: 'Choose folder…' }).click();
    const path_ = page.getByLabel('Folder path');
    await path_.waitFor();
    await e2e.checkA11y(page, 'folder dialog');
    assert.equal(await path_.inputValue(), vols);
    await path_.fill(path.join(vols, 'DriveA'));
    await page.getByRole('button', { name: 'Choose', exact: true }).click();
    await page.getByLabel('Folder label').fill('Drive A');
    await page.getByRole('button', { name: 'Add folder' }).click();
    await toast('Location "Drive A" added').waitFor();

    // The dialog stays open for the next drive.
    await page.getByLabel('Label for DriveB').fill('Drive B');
    await page.locator('.drive-row', { hasText: 'DriveB' }).getByRole('button', { name: 'Use this drive' }).click();
    await toast('Location "Drive B" added').waitFor();
    await dialog().getByRole('button', { name: 'Close' }).click();
    await page.locator('.loc-panel', { hasText: 'Drive B' }).getByText('Online').waitFor();
    await shot('locations');
  });

  test('creates an event', async () => {
    await page.getByRole('button', { name: /^Events/ }).click();
    await page.getByRole('button', { name: '+ New Event Backup' }).click();
    await page.getByPlaceholder('Ana & Bruno — Wedding').fill('Gala Dinner');
    await e2e.checkA11y(page, 'new event dialog');
    await page.getByRole('button', { name: 'Create event' }).click();
    await toast('Event "Gala Dinner" created. Insert a card to back it up.').waitFor();
    await page.getByRole('heading', { name: /Gala Dinner/ }).waitFor();
    await page.getByText('No camera card inserted.').waitFor();
  });

  test('a new card opens its dialog by itself and is backed up with Auto and an owner', async () => {
    makeCard('CARD1', 4);
    await dialog().getByText('SD card inserted: CARD1').waitFor();
    await dialog().getByText('Not backed up yet').waitFor();
    const start = dialog().getByRole('button', { name: /^Back up / });
    assert.equal(await start.isDisabled(), true, 'owner is required first');
    assert.equal(await start.getAttribute('title'), "Enter the card's owner first");
    await dialog().getByPlaceholder('e.g. Ana (second shooter)').fill('Ana');
    await shot('card-dialog');
    await start.click();
    await toast('Backing up').waitFor();
    await toast('Backup finished: 8 copies verified').waitFor({ timeout: 60000 });
    await laterForSafeCard('CARD1');
    await page.locator('.card-tile', { hasText: 'Backed up' }).waitFor();
    await page.locator('.card-tile').getByText('Owner: Ana').waitFor();
    await page.getByText('All cards backed up and verified.').waitFor();
    await shot('event');
  });

  test('closes the event after the final check', async () => {
    await page.getByRole('button', { name: 'All cards read — Close Event' }).click();
    await page.getByText(/^All good: 8 copies re-verified in .+\. Every file has 2\+ verified copies\.$/).waitFor({ timeout: 60000 });
    await shot('closing');
    await page.getByRole('button', { name: 'Confirm Close' }).click();
    await toast('Event closed').waitFor();
    await page.getByText(/^Closed .+\. This event no longer accepts backups\.$/).waitFor();
  });

  test('exports the CSV report through the save dialog', async () => {
    await page.getByRole('button', { name: 'Export CSV' }).click();
    const box = page.getByLabel('Save as');
    await box.waitFor();
    await e2e.checkA11y(page, 'save dialog');
    const proposed = await box.inputValue();
    assert.match(proposed, /\.csv$/);
    const target = path.join(tmp, 'report.csv');
    await box.fill(target);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await toast('Report saved to ' + target).waitFor();
    assert.ok(fs.readFileSync(target, 'utf8').includes('IMG_0001.JPG'));
  });

  // Two drives at a minimum of two: freeing one leaves one copy per file,
  // which is offered unticked and needs its own confirmation.
  test('frees space on a drive from the Locations screen, below the minimum only when confirmed', async () => {
    await page.getByRole('button', { name: /^Locations/ }).click();
    await page.locator('.loc-panel', { hasText: 'Drive A' }).getByRole('button', { name: 'Free up space…' }).click();
    await dialog().getByText('Free up space on Drive A').waitFor();
    await dialog().getByText('Below minimum', { exact: true }).waitFor();
    await dialog().getByText('4 files will have 1 copy, fewer than the 2 this event requires').waitFor();
    const remove = dialog().getByRole('button', { name: /^Delete \d+ backups? \(/ });
    const row = dialog().locator('tbody tr').first();
    assert.equal(await row.getByRole('checkbox').isChecked(), false, 'not proposed');
    assert.equal(await remove.isDisabled(), true);
    await row.getByRole('checkbox').check();
    const banner = dialog().getByTestId('below-minimum');
    await banner.getByText('will keep fewer verified copies than their event requires', { exact: false }).waitFor();
    assert.equal(await remove.isDisabled(), true, 'the minimum is confirmed on its own');
    await shot('space');
    await banner.getByRole('checkbox').check();
    await dialog().getByRole('button', { name: /^Delete 1 backup \(/ }).click();
    await toast(/^Freed .+ on Drive A: 1 backup removed$/).waitFor();

    await page.getByRole('button', { name: /^Events/ }).click();
    await page.locator('.event-tile, tbody tr', { hasText: 'Gala Dinner' }).first().click();
    await page.getByRole('heading', { name: /Gala Dinner/ }).waitFor();
    const tile = page.locator('.card-tile');
    await tile.getByText('Not safe to format yet: 4 files have fewer than 2 verified copies').waitFor();
    await tile.getByText('Freed: 1 verified copy left per file, on Drive B').waitFor();
    await shot('event-freed');
    await page.getByRole('button', { name: /^Locations/ }).click();
  });

  test('acknowledges a difference after a copy was deleted on the drive', async () => {
    const files = [];
    const walk = (d) => {
      for (const e of fs.readdirSync(d, { withFileTypes: true })) {
        const p = path.join(d, e.name);
        if (e.isDirectory() && e.name !== '.quillstow') walk(p);
        else if (e.isFile() && e.name.endsWith('.JPG')) files.push(p);
      }
    };
    walk(path.join(vols, 'DriveB'));
    assert.ok(files.length > 0);
    fs.rmSync(files[0]);
    const panel = page.locator('.loc-panel', { hasText: 'Drive B' });
    await panel.getByRole('button', { name: 'Quick check (names and sizes)' }).click();
    await toast('1 difference to review on Drive B').waitFor();
    const row = page.locator('tr', { hasText: 'File missing' });
    await row.waitFor();
    await shot('differences');
    await row.getByPlaceholder('Note (optional)').fill('deleted by hand');
    await row.getByRole('button', { name: 'Acknowledge' }).click();
    await page.getByText('Nothing to review.').waitFor();
  });

  test('a damaged marker is refused for a new location and repaired; checks remove temporary files', async () => {
    const root = path.join(vols, 'DriveB', 'Quillstow');
    const marker = path.join(root, '.quillstow', 'location.json');
    const intact = fs.readFileSync(marker, 'utf8');
    fs.writeFileSync(marker, intact.slice(0, 15)); // truncated, as by a pulled cable
    // What a copy interrupted by the pull left behind, beside the copies.
    const dirs = [];
    const walk = (d) => {
      for (const e of fs.readdirSync(d, { withFileTypes: true })) {
        if (!e.isDirectory() || e.name === '.quillstow') continue;
        const p = path.join(d, e.name);
        if (fs.readdirSync(p).some((n) => n.endsWith('.JPG'))) dirs.push(p);
        walk(p);
      }
    };
    walk(root);
    assert.ok(dirs.length > 0);
    const leftover = path.join(dirs[0], 'IMG_0009.JPG.part');
    fs.writeFileSync(leftover, 'half a photo');

    await page.getByRole('button', { name: /^Events/ }).click();
    await page.getByRole('button', { name: /^Locations/ }).click();
    const panel = page.locator('.loc-panel', { hasText: 'Drive B' });
    await panel.getByText('marker damaged or unreadable (is this the right drive?)').waitFor();
    await shot('marker-damaged');

    await page.getByRole('button', { name: '+ Add drive location' }).click();
    await page.locator('.drive-row', { hasText: 'DriveB' }).getByRole('button', { name: 'Use this drive' }).click();
    await dialog()
      .getByText(
        'this folder belongs to the location "Drive B", whose marker is damaged; repair its marker on the Locations screen instead',
      )
      .waitFor();
    await dialog().getByRole('button', { name: 'Close' }).click();

    await panel.getByRole('button', { name: 'Repair marker' }).click();
    await dialog().getByText('Repair the marker of "Drive B"?').waitFor();
    await shot('marker-repair');
    await dialog().getByRole('button', { name: 'Repair marker' }).click();
    await toast('Marker of "Drive B" repaired').waitFor();
    // Connected and checked as if just plugged in; the check clears the leftover.
    await toast('1 unfinished temporary file removed from a backup drive').waitFor();
    await panel.getByText('Online').waitFor();
    assert.equal(await panel.getByRole('button', { name: 'Repair marker' }).count(), 0);
    assert.equal(fs.readFileSync(marker, 'utf8'), intact);
    assert.equal(fs.existsSync(leftover), false);
    await shot('marker-repaired');

    fs.writeFileSync(leftover, 'half a photo, again');
    await panel.getByRole('button', { name: 'Quick check (names and sizes)' }).click();
    await toast(/ on Drive B · 1 unfinished temporary file removed$/).waitFor();
    assert.equal(fs.existsSync(leftover), false);
  });

  test('the audit chain is intact and checked against the anchors on the drives and in the log', async () => {
    await page.getByRole('button', { name: 'Audit log' }).click();
    await page.getByText('Audit chain intact: no entry has been changed or removed.').waitFor();
    const anchors = page.locator('.anchors tbody tr');
    await anchors.filter({ hasText: 'Log file quillstow.log' }).waitFor();
    const rows = await anchors.allTextContents();
    for (const where of ['Drive A', 'Drive B', 'Log file quillstow.log']) {
      assert.ok(rows.some((r) => r.startsWith(where) && r.endsWith('Matches')), `${where} in ${rows.join(' | ')}`);
    }
    await shot('audit');
  });

  test('a chain cut by someone holding the catalogue file is told by the drives', async () => {
    const anchor = JSON.parse(fs.readFileSync(path.join(vols, 'DriveA', '.quillstow', 'audit-anchor.json'), 'utf8'));
    const db = path.join(home, '.local', 'share', 'Quillstow', 'quillstow.db');
    execFileSync('sqlite3', [db, `DROP TRIGGER audit_log_no_delete; DELETE FROM audit_log WHERE seq >= ${anchor.seq - 1};`]);
    await page.getByRole('button', { name: /^Events/ }).click();
    await page.getByRole('button', { name: 'Audit log' }).click();
    await page
      .getByText(`Audit chain broken: the audit log ends at entry ${anchor.seq - 2}, but Drive A recorded entry ${anchor.seq}`)
      .waitFor();
    const cut = page.locator('.anchors tbody tr', { hasText: 'Drive B' });
    await cut.getByText('Differs').waitFor();
    await shot('audit-cut');
  });

  test('deletes the event only for its exact name', async () => {
    await page.getByRole('button', { name: /^Events/ }).click();
    await e2e.openEvent(page, 'Gala Dinner');
    await page.getByRole('button', { name: 'Delete event…' }).click();
    await page.getByText('Delete “Gala Dinner”?').waitFor();
    await e2e.checkA11y(page, 'delete panel');
    const confirm = page.getByPlaceholder('Gala Dinner');
    const del = page.getByRole('button', { name: 'Delete event', exact: true });
    await confirm.fill('gala dinner');
    assert.equal(await del.isDisabled(), true);
    await confirm.fill('Gala Dinner');
    await del.click();
    await toast('Event “Gala Dinner” deleted').waitFor();
    await page.getByRole('heading', { name: 'Events' }).waitFor();
  });
});

describe('another server on this machine', { concurrency: false }, () => {
  test('visited after the page was used, it receives no token', async () => {
    const seen = [];
    const other = http.createServer((req, res) => {
      seen.push({ url: req.url, headers: req.rawHeaders.join('\n') });
      res.end('<title>other</title>');
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    const port = other.address().port;
    try {
      const visit = await ctx.newPage();
      for (const host of ['127.0.0.1', 'localhost']) await visit.goto(`http://${host}:${port}/`);
      await visit.close();
      // Even a request the page itself sends there with credentials.
      await page.evaluate((url) => fetch(url, { mode: 'no-cors', credentials: 'include' }), `http://127.0.0.1:${port}/x`);
      assert.ok(seen.length >= 3, JSON.stringify(seen));
      for (const r of seen) {
        assert.ok(!r.headers.includes(token) && !r.url.includes(token), r.headers);
        assert.ok(!/^cookie$/im.test(r.headers), r.headers);
      }
    } finally {
      await new Promise((resolve) => other.close(resolve));
    }
  });
});

describe('cards coming and going', { concurrency: false }, () => {
  test('two cards inserted at once open one dialog, then the other', async () => {
    await page.getByRole('button', { name: '+ New Event Backup' }).click();
    await page.getByPlaceholder('Ana & Bruno — Wedding').fill('Two Cards');
    await page.getByRole('button', { name: 'Create event' }).click();
    await page.getByRole('heading', { name: /Two Cards/ }).waitFor();
    makeCard('CARD2', 1);
    makeCard('CARD3', 1);
    const title = page.getByText(/^SD card inserted: CARD[23]$/);
    await title.waitFor();
    assert.equal(await page.getByRole('dialog').count(), 1);
    const first = (await title.textContent()).trim().slice(-5);
    await page.getByRole('button', { name: 'Later' }).click();
    const other = first === 'CARD2' ? 'CARD3' : 'CARD2';
    await page.getByText('SD card inserted: ' + other).waitFor();
    await page.getByRole('button', { name: 'Later' }).click();
  });

  test('a card removed while its dialog is open closes the dialog', async () => {
    makeCard('CARD4', 1);
    await page.getByText('SD card inserted: CARD4').waitFor();
    fs.rmSync(path.join(vols, 'CARD4'), { recursive: true });
    await page.getByText('SD card inserted: CARD4').waitFor({ state: 'detached' });
  });

  test('closing with an inserted card not backed up asks first', async () => {
    // CARD1 (from the deleted event) and CARD2 are backed up here; CARD3 is not.
    for (const [name, copies] of [['CARD1', 8], ['CARD2', 2]]) {
      await page.locator('.tile', { has: page.locator(`strong[title$="/${name}"]`) }).getByRole('button', { name: /^Back up / }).click();
      await dialog().getByText('SD card inserted: ' + name).waitFor();
      const start = dialog().getByRole('button', { name: /^Back up / });
      await start.waitFor();
      const owner = dialog().getByPlaceholder('e.g. Ana (second shooter)');
      if (await owner.count()) await owner.fill('Bruno');
      await start.click();
      await toast(`Backup finished: ${copies} copies verified`).waitFor({ timeout: 60000 });
      await laterForSafeCard(name);
    }
    await page.getByText('CARD3 is inserted but not backed up yet.').waitFor();

    await page.getByRole('button', { name: 'All cards read — Close Event' }).click();
    await page.getByText('CARD3 is inserted but not backed up. Close the event anyway?').waitFor();
    await page.getByRole('button', { name: 'Back up CARD3' }).click();
    await dialog().getByText('SD card inserted: CARD3').waitFor();
    await page.getByRole('button', { name: 'Later' }).click();
    await page.getByRole('heading', { name: /Two Cards/ }).getByText('open').waitFor();
  });
});

describe('a catalogue of 100 events', { concurrency: false }, () => {
  test('lists them all and reports how long rendering took', async () => {
    await page.getByRole('button', { name: /^Events/ }).click();
    await page.evaluate(async () => {
      const rt = window.quillstow;
      const [loc] = await rt.call('ListLocations');
      for (let i = 1; i <= 100; i++) await rt.call('CreateEvent', `Bulk event ${i}`, '2026-06-01', 1, [loc.id]);
    });
    await page.getByRole('button', { name: 'Audit log' }).click();
    await page.evaluate(() => {
      const rt = window.quillstow;
      const orig = rt.call;
      window.__listArrived = 0;
      rt.call = (name, ...args) =>
        orig.call(rt, name, ...args).then((r) => {
          if (name === 'ListEvents' && !window.__listArrived) window.__listArrived = performance.now();
          return r;
        });
    });
    await page.getByRole('button', { name: /^Events/ }).click();
    const ms = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const tick = () => {
            if (document.querySelectorAll('.event-tile').length >= 100) resolve(performance.now() - window.__listArrived);
            else requestAnimationFrame(tick);
          };
          tick();
        }),
    );
    assert.ok((await page.locator('.event-tile').count()) >= 100);
    console.log(`event list of ${await page.locator('.event-tile').count()} events rendered ${ms.toFixed(0)} ms after its data arrived`);
  });
});
