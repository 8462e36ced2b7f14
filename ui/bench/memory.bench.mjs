// Measurement, not a test: the test host's resident memory with a vault unlocked, before and after
// many broad searches (windowed as the record list asks, and whole lists as older callers ask), and
// after locking. It never fails on a figure; it prints the resident set (VmRSS) once each stage has
// settled and the peak of each stage (VmHWM, reset between stages).
//
//   npm run bench:memory        (after the C++ build)
//
// QF_TEST_HOST names the test host (default: ../build/dev/tools/quillfern-test-host; the seed tool
// is taken from beside it). QF_BENCH_DATA_DIR names a data folder made once by
//   quillfern-seed-vault --data-dir DIR --passphrase 'correct horse battery' --records N
// and reused as it is; without it a vault of QF_BENCH_RECORDS (default 10,000) records is seeded
// into a temporary folder. QF_BENCH_SEARCHES sets the number of searches of each kind (default 20).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { seedVault } from '../e2e/harness.mjs';

const ui = fileURLToPath(new URL('..', import.meta.url));
const hostPath = process.env.QF_TEST_HOST ?? join(resolve(ui, '../build/dev/tools'), 'quillfern-test-host');
const RECORDS = Number(process.env.QF_BENCH_RECORDS ?? 10_000);
const SEARCHES = Number(process.env.QF_BENCH_SEARCHES ?? 20);
const PASSPHRASE = process.env.QF_BENCH_PASSPHRASE ?? 'correct horse battery';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mib = (kib) => (kib / 1024).toFixed(1);

function status(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? NaN);
  return { rss: kib('VmRSS'), hwm: kib('VmHWM') };
}
// Starts a new peak: writing 5 to clear_refs resets VmHWM to the current resident set.
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, '5');

const filter = (query) => ({ query, recordType: null, folderId: null, tagId: null, favouritesOnly: false, scope: 'active' });

async function main() {
  const given = process.env.QF_BENCH_DATA_DIR;
  const dataDir = given ?? mkdtempSync(join(tmpdir(), 'qf-bench-memory-'));
  if (!given) seedVault(hostPath, dataDir, PASSPHRASE, RECORDS);
  const host = spawn(hostPath, ['--data-dir', dataDir, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const base = await new Promise((resolvePromise, reject) => {
      let out = '';
      host.stdout.on('data', (chunk) => {
        out += chunk;
        const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
        if (m) resolvePromise(m[1]);
      });
      host.on('exit', (code) => reject(new Error(`test host exited with ${code}`)));
    });
    const invoke = async (cmd, args = {}) => {
      const r = await fetch(`${base}/invoke`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd, args }),
      });
      const text = await r.text();
      const reply = JSON.parse(text);
      if (!('ok' in reply)) throw new Error(`${cmd}: ${text.slice(0, 300)}`);
      return { value: reply.ok, bytes: text.length };
    };
    const rows = [];
    const stage = async (name, work) => {
      resetPeak(host.pid);
      const started = performance.now();
      const note = (await work?.()) ?? '';
      const ms = performance.now() - started;
      await sleep(1000);
      const s = status(host.pid);
      rows.push({ name, rss: s.rss, peak: s.hwm, ms, note });
    };

    await stage('started');
    await invoke('vault_bootstrap');
    await stage('unlocked', async () => {
      await invoke('vault_unlock', { request: { passphrase: PASSPHRASE } });
    });
    const total = (await invoke('records_list', { filter: filter(null), window: { offset: 0, count: 0 } })).value;
    const count = Array.isArray(total) ? total.length : total.total;
    // Broad queries: every record, and single letters that most titles or user names contain.
    const broad = [null, 'a', 'e', 'o', 'i', 'n', 'l', 'm'];
    await stage(`${SEARCHES} broad searches, windows of 80`, async () => {
      for (let i = 0; i < SEARCHES; i += 1) {
        await invoke('records_list', { filter: filter(broad[i % broad.length]), window: { offset: (i * 400) % count, count: 80 } });
      }
    });
    let largest = 0;
    await stage(`${SEARCHES} broad searches, whole lists`, async () => {
      for (let i = 0; i < SEARCHES; i += 1) {
        const { bytes } = await invoke('records_list', { filter: filter(broad[i % broad.length]) });
        largest = Math.max(largest, bytes);
      }
      return `largest answer ${(largest / 1e6).toFixed(1)} MB`;
    });
    await stage(`${SEARCHES} broad searches, windows of 80 (again)`, async () => {
      for (let i = 0; i < SEARCHES; i += 1) {
        await invoke('records_list', { filter: filter(broad[i % broad.length]), window: { offset: 0, count: 80 } });
      }
    });
    await stage('locked', async () => {
      await invoke('vault_lock');
    });

    console.log(`test host memory, ${count} records (MiB; resident once settled, peak during the stage)`);
    console.log('stage'.padEnd(46), 'resident'.padStart(9), 'peak'.padStart(9), 'time ms'.padStart(9), ' note');
    for (const r of rows) {
      console.log(r.name.padEnd(46), mib(r.rss).padStart(9), mib(r.peak).padStart(9), r.ms.toFixed(0).padStart(9), ` ${r.note}`);
    }
  } finally {
    host.kill('SIGTERM');
    if (!given) rmSync(dataDir, { recursive: true, force: true });
  }
}

await main();
