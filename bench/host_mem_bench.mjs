// The web host's own memory while the page's calls run a backup and verify
// it: `quillstow --serve` is started under a temporary HOME and volumes
// folder, driven through its HTTP API with its token exactly as the page
// calls it (UseDrive, CreateEvent, StartBackup, VerifyLocation, the event
// stream open throughout), and that process's resident memory (VmRSS,
// VmHWM) and thread count are read from /proc while it works. A process
// that only runs the backup would miss what the host keeps: the events it
// queued, the page's state, the allocator's arenas of its many threads.
//
// Run: node bench/host_mem_bench.mjs [--files N] [--size BYTES] [--rounds N]
//        [--verify-rounds N] [--dir FOLDER] [--bin PATH] [--trace]
//        [--env NAME=VALUE ...]
//   --files: files on the card (default 10000), in camera folders of 1,000;
//   --size: the largest file (default 16384; sizes spread from a quarter of
//     it), bytes unique to each file;
//   --rounds: backups, each to a fresh host and catalogue (default 1);
//   --verify-rounds: rounds of "Verify all copies" of every drive after
//     each backup (default 4);
//   --dir: where the card and drives go (default the system's temporary
//     folder); --bin: the program (default build/src/quillstow);
//   --env: set for the host only, e.g. MALLOC_ARENA_MAX=2 to compare;
//   --trace: print every sample; --hold S: keep the host S seconds after
//     the round (its pid printed), to look at it with gdb or /proc.
// Prints each memory goal with its figure per round and the medians.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = { files: 10000, size: 16384, rounds: 1, verifyRounds: 4, dir: os.tmpdir(), bin: path.join(here, '../build/src/quillstow'), trace: false, hold: 0, env: {} };
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  const next = () => args[++i];
  if (a === '--files') opt.files = Number(next());
  else if (a === '--size') opt.size = Number(next());
  else if (a === '--rounds') opt.rounds = Number(next());
  else if (a === '--verify-rounds') opt.verifyRounds = Number(next());
  else if (a === '--dir') opt.dir = next();
  else if (a === '--bin') opt.bin = path.resolve(next());
  else if (a === '--trace') opt.trace = true;
  else if (a === '--hold') opt.hold = Number(next());
  else if (a === '--env') {
    const [k, ...v] = next().split('=');
    opt.env[k] = v.join('=');
  } else {
    console.error(`unknown option ${a}`);
    process.exit(2);
  }
}
const kDrives = 3;
const MiB = 1024 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0) * 1024;
  return { rss: kb('VmRSS'), hwm: kb('VmHWM'), threads: fs.readdirSync(`/proc/${pid}/task`).length };
}

// Camera folders of 1,000 files; each file's bytes its own.
function makeCard(dir, files, size) {
  const pool = crypto.randomBytes(size + 4096);
  for (let i = 0; i < files; i++) {
    const sub = path.join(dir, 'DCIM', `${100 + Math.floor(i / 1000)}TEST`);
    if (i % 1000 === 0) fs.mkdirSync(sub, { recursive: true });
    const n = Math.floor(size / 4 + ((i * 7919) % Math.max(1, (size * 3) / 4)));
    const buf = Buffer.from(pool.subarray(i % 4096, (i % 4096) + n));
    buf.writeUInt32LE(i, 0);
    fs.writeFileSync(path.join(sub, `IMG_${String(i % 10000).padStart(4, '0')}.JPG`), buf);
  }
}

function startHost(home, vols) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, HOME: home, QUILLSTOW_VOLUMES: vols, USER: 'bench', ...opt.env };
    for (const k of ['XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME', 'DISPLAY', 'WAYLAND_DISPLAY']) delete env[k];
    const p = spawn(opt.bin, ['--serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (d) => {
      out += d;
      const m = /Quillstow web UI: (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]{64})\n/.exec(out);
      if (m) resolve({ proc: p, origin: m[1], token: m[2] });
    });
    p.stderr.on('data', () => undefined);
    p.on('exit', (code) => reject(new Error(`web host exited with ${code}: ${out}`)));
  });
}

class Host {
  constructor(h) {
    Object.assign(this, h);
    this.events = [];
    this.waiters = [];
  }
  async call(name, ...a) {
    const res = await fetch(`${this.origin}/api/call/${name}`, {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + this.token, 'Content-Type': 'application/json' },
      body: JSON.stringify(a),
    });
    const text = await res.text();
    if (res.status !== 200) throw new Error(`${name}: ${res.status} ${text}`);
    return text === '' ? null : JSON.parse(text);
  }
  // The page's event stream, kept open as the page keeps it.
  async listen() {
    const res = await fetch(`${this.origin}/api/events`, { headers: { Authorization: 'Bearer ' + this.token } });
    const decoder = new TextDecoder();
    let buf = '';
    (async () => {
      for await (const chunk of res.body) {
        buf += decoder.decode(chunk, { stream: true });
        let end;
        while ((end = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, end);
          buf = buf.slice(end + 2);
          const name = /^event: (.*)$/m.exec(block)?.[1];
          if (!name) continue;
          // Only the names and the few payloads waited for are kept.
          const data = name === 'ingest:finished' ? [...block.matchAll(/^data: ?(.*)$/gm)].map((m) => m[1]).join('\n') : '';
          this.events.push({ name, payload: data === '' ? null : JSON.parse(data) });
          this.waiters.splice(0).forEach((w) => w());
        }
      }
    })().catch(() => undefined);
  }
  async until(what, cond, timeoutMs) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const v = await cond();
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(100);
    }
  }
}

// Samples the host every 50 ms while fn runs; returns fn's value and the
// highest VmRSS and thread count seen.
async function sampled(pid, label, fn) {
  let peak = status(pid);
  let stop = false;
  const loop = (async () => {
    while (!stop) {
      const s = status(pid);
      if (s.rss > peak.rss) peak = { ...peak, rss: s.rss };
      if (s.threads > peak.threads) peak = { ...peak, threads: s.threads };
      if (opt.trace) console.log(`  ${label} rss ${(s.rss / MiB).toFixed(1)} MiB, ${s.threads} threads`);
      await sleep(50);
    }
  })();
  const value = await fn();
  stop = true;
  await loop;
  return { value, peak };
}

async function round(n) {
  const tmp = fs.mkdtempSync(path.join(opt.dir, 'qs-hostmem-'));
  const home = path.join(tmp, 'home');
  const vols = path.join(tmp, 'vols');
  fs.mkdirSync(home);
  fs.mkdirSync(vols);
  let host;
  try {
    makeCard(path.join(vols, 'CARD'), opt.files, opt.size);
    for (let d = 1; d <= kDrives; d++) fs.mkdirSync(path.join(vols, `D${d}`));
    host = new Host(await startHost(home, vols));
    const pid = host.proc.pid;
    await host.listen();
    const ids = [];
    for (let d = 1; d <= kDrives; d++) ids.push((await host.call('UseDrive', path.join(vols, `D${d}`), `D${d}`)).id);
    const ev = await host.call('CreateEvent', 'Memory', '2026-06-01', kDrives, ids);
    // Idle: the page's start-up calls answered, nothing running.
    await host.call('ListEvents');
    await host.call('GetEventOverview', ev.id);
    await sleep(2000);
    const idle = status(pid);
    const card = path.join(vols, 'CARD');
    await host.call('InspectCard', ev.id, card);
    const t0 = Date.now();
    const run = await sampled(pid, 'backup', async () => {
      const from = host.events.length;
      const ingestId = await host.call('StartBackup', ev.id, card, false, ids, true, 'Bench');
      await host.until('the backup to end', () => host.events.slice(from).some((e) => e.name === 'ingest:finished' && e.payload?.ingestId === ingestId), 3_600_000);
      await host.call('GetEventOverview', ev.id);
      await host.call('ListBackups', ev.id);
    });
    const seconds = (Date.now() - t0) / 1000;
    await sleep(10_000);
    const after = status(pid);
    const verify = [];
    for (let v = 0; v < opt.verifyRounds; v++) {
      const r = await sampled(pid, `verify ${v + 1}`, async () => {
        for (const id of ids) await host.call('VerifyLocation', id, ev.id);
        await host.until('the verifications to end', async () => (await host.call('LocationJobs') ?? []).every((j) => j.done), 3_600_000);
      });
      await sleep(2000);
      verify.push({ peak: r.peak, after: status(pid) });
    }
    const res = {
      idle,
      seconds,
      peak: run.peak,
      after,
      verify,
      verifyGrowth: verify.length > 0 ? verify[verify.length - 1].after.rss - after.rss : 0,
      threadsBack: after.threads <= idle.threads && verify.every((v) => v.after.threads <= idle.threads),
    };
    const m = (b) => (b / MiB).toFixed(1);
    console.log(
      `round ${n}: ${opt.files} files in ${seconds.toFixed(1)} s; idle ${m(idle.rss)} MiB (${idle.threads} threads), ` +
        `peak ${m(run.peak.rss)} (+${m(run.peak.rss - idle.rss)}, ${run.peak.threads} threads), ` +
        `10 s after ${m(after.rss)} (+${m(after.rss - idle.rss)}, ${after.threads} threads); verify rounds: ` +
        verify.map((v) => `${m(v.after.rss)}/${v.after.threads}t (peak ${m(v.peak.rss)})`).join(' ') +
        `; VmHWM ${m(status(pid).hwm)}`,
    );
    if (opt.hold > 0) {
      console.log(`host ${pid} kept ${opt.hold} s for a look`);
      await sleep(opt.hold * 1000);
    }
    return res;
  } finally {
    host?.proc.kill('SIGTERM');
    if (host) await new Promise((r) => (host.proc.exitCode !== null ? r() : host.proc.on('exit', r)));
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const results = [];
for (let r = 1; r <= opt.rounds; r++) results.push(await round(r));
const fig = (f) => {
  const xs = results.map(f);
  const lo = Math.min(...xs) / MiB;
  const hi = Math.max(...xs) / MiB;
  return `${(median(xs) / MiB).toFixed(1)} MiB` + (xs.length > 1 ? ` (${lo.toFixed(1)}–${hi.toFixed(1)})` : '');
};
const met = (ok) => (ok ? 'met' : 'no');
const mIdle = median(results.map((r) => r.idle.rss));
const mPeak = median(results.map((r) => r.peak.rss - r.idle.rss));
const mAfter = median(results.map((r) => r.after.rss - r.idle.rss));
const mVerify = median(results.map((r) => r.verifyGrowth));
console.log(`\nmedians of ${results.length} round(s), ${opt.files} files to ${kDrives} drives, load ${os.loadavg()[0].toFixed(1)}${Object.keys(opt.env).length ? ', env ' + JSON.stringify(opt.env) : ''}:`);
console.log(`  idle web host below 32 MiB:                    ${fig((r) => r.idle.rss)}: ${met(mIdle < 32 * MiB)}`);
console.log(`  peak during the backup at most 32 MiB above:   +${fig((r) => r.peak.rss - r.idle.rss)}: ${met(mPeak <= 32 * MiB)}`);
console.log(`  within 8 MiB of idle 10 s after the run:       +${fig((r) => r.after.rss - r.idle.rss)}: ${met(mAfter <= 8 * MiB)}`);
if (opt.verifyRounds > 0) console.log(`  ${opt.verifyRounds} rounds of "Verify all copies" grow < 4 MiB: +${fig((r) => r.verifyGrowth)}: ${met(mVerify < 4 * MiB)}`);
console.log(`  threads back to idle after every run:          ${results.map((r) => `${r.idle.threads}→${r.after.threads}`).join(', ')}: ${met(results.every((r) => r.threadsBack))}`);
