// Measurement, not a test: how long the record list takes to show the results of a keystroke in
// the search box, in Chromium, against the test host over a vault of 10,000 (or 100,000) login
// records. It never fails on timing; it prints median and worst per kind of search.
//
//   npm run bench:search         (after `npm run build:testhost` and the C++ build)
//   npm run bench:search-100k    (the same over 100,000 records)
//
// QF_TEST_HOST names the test host (default: ../build/dev/tools/quillfern-test-host; the seed tool
// is taken from beside it); QF_BENCH_RECORDS changes the number of records, QF_BENCH_ROUNDS the
// number of rounds. Seeding 100,000 records takes minutes: QF_BENCH_DATA_DIR names a data folder to
// keep, seeded on the first run (with the passphrase below) and reused as it is afterwards.
//
// Each keystroke is timed inside the page with performance.now(): from the keydown event's time
// stamp to the first moment the list shows the expected result (its height for the number of
// matches and the expected rows at the top, or the "nothing matched" state), "committed", and to
// the end of the frame that shows it (a task posted from the next animation frame runs once that
// frame has been rendered), "painted". The expected result is read from the core before each key.
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, launchHost, seedVault, unlockInPage } from '../e2e/harness.mjs';

const ui = fileURLToPath(new URL('..', import.meta.url));
const tools = resolve(ui, '../build/dev/tools');
const hostPath = process.env.QF_TEST_HOST ?? join(tools, 'quillfern-test-host');
const RECORDS = Number(process.env.QF_BENCH_RECORDS ?? 10_000);
const ROUNDS = Number(process.env.QF_BENCH_ROUNDS ?? 5);
const PASSPHRASE = 'correct horse battery';

// Per round: a service name typed letter by letter (many matches narrowing down), a record
// number (few matches), a word nothing contains, each followed by clearing the box (the list of
// every record is then still in the query cache, so it shows at once while it is read again).
const SERVICES = ['bluemail', 'cedarbank', 'swifttravel', 'oakmusic', 'ironpay', 'goldenbooks', 'lakehealth'];
const NUMBERS = ['9999', '4821', '1377', '7050', '2606', '8113', '5342'];
const NONSENSE = ['zzqx', 'qxzv', 'vzqj', 'jqxz', 'xjvq', 'zvjx', 'qjzv'];

const activeFilter = (query) => ({
  query: query === '' ? null : query,
  recordType: null,
  folderId: null,
  tagId: null,
  favouritesOnly: false,
  scope: 'active',
});

let base;
async function expected(query) {
  // More than a screenful of rows, so a result that differs only further down is told apart too.
  const r = await fetch(`${base}/invoke`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd: 'records_list', args: { filter: activeFilter(query), window: { offset: 0, count: 40 } } }),
  });
  const answer = (await r.json()).ok;
  // A host from before list windows answers the whole list.
  const [count, top] = Array.isArray(answer) ? [answer.length, answer.slice(0, 40)] : [answer.total, answer.items];
  return { count, ids: top.map((x) => x.id) };
}

const sameOnScreen = (a, b) => a.count === b.count && a.ids.join() === b.ids.join();

// Installed once in the page: `__qfArm(expect)` starts watching for the next keydown in the search
// box and resolves with its timings once the list shows `expect`.
function installProbe() {
  const search = document.getElementById('global-search');
  let armed = null;
  // The list shows `count` matches (its full height) with the expected rows at the top.
  const shows = ({ count, ids }) => {
    if (count === 0) return document.querySelector('.records-list-pane')?.textContent?.includes('Nothing matched that search.') ?? false;
    const list = document.querySelector('.records-list-pane .record-list');
    const spacer = list?.firstElementChild;
    // Read as a number: Chromium writes a height of a million pixels or more as 6e+06px.
    if (!spacer || Number.parseFloat(spacer.style.height) !== count * 60) return false;
    const rows = [...list.querySelectorAll('[role=option]')].map((row) => row.id);
    return rows.length > 0 && rows.every((id, i) => id === `record-${ids[i]}`);
  };
  const check = () => {
    if (!armed || armed.start === null || armed.committed !== null || !shows(armed.expect)) return;
    const probe = armed;
    probe.committed = performance.now();
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        armed = null;
        probe.resolve({ committed: probe.committed - probe.start, painted: performance.now() - probe.start });
      };
      channel.port2.postMessage(null);
    });
  };
  new MutationObserver(check).observe(document.querySelector('.records-list-pane'), {
    subtree: true,
    childList: true,
    attributes: true,
    characterData: true,
  });
  search.addEventListener(
    'keydown',
    (e) => {
      if (armed && armed.start === null) {
        armed.start = e.timeStamp;
        // A result already on screen (a cached list) counts from the first frame after the key.
        queueMicrotask(check);
        setTimeout(check, 0);
      }
    },
    true,
  );
  window.__qfArm = (expect) =>
    new Promise((resolvePromise) => {
      armed = { expect, start: null, committed: null, resolve: resolvePromise };
    });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function main() {
  const kept = process.env.QF_BENCH_DATA_DIR;
  const dataDir = kept ?? mkdtempSync(join(tmpdir(), 'qf-bench-search-'));
  let host;
  let browser;
  try {
    if (kept && existsSync(join(kept, 'vaults'))) {
      console.log(`reusing the vault in ${kept}`);
    } else {
      if (kept) mkdirSync(kept, { recursive: true });
      const started = Date.now();
      seedVault(hostPath, dataDir, PASSPHRASE, RECORDS);
      console.log(`seeded ${RECORDS} records in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    }
    const launched = launchHost(hostPath, dataDir);
    host = launched.process;
    base = await launched.base;
    browser = await launchBrowser();
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.setDefaultTimeout(60_000);
    page.on('crash', () => console.log('the page crashed'));
    await page.goto(`${base}/`);
    await unlockInPage(page, PASSPHRASE);
    await page.evaluate(installProbe);
    const search = page.getByLabel('Search items');
    await search.focus();

    const samples = new Map();
    const add = (kind, timing) => {
      if (!samples.has(kind)) samples.set(kind, []);
      samples.get(kind).push(timing);
    };
    // One key, timed; the box then holds `after`. A key whose result looks the same as the one on screen (another letter of a word nothing
    // matches) cannot be timed from the screen: it is pressed but not counted.
    let onScreen = await expected('');
    const onScreenTotal = onScreen.count;
    let untimed = 0;
    const key = async (kind, press, after) => {
      const expect = await expected(after);
      const unchanged = sameOnScreen(expect, onScreen);
      onScreen = expect;
      if (unchanged) {
        untimed += 1;
        await page.keyboard.press(press);
        await page.waitForFunction((v) => document.getElementById('global-search').value === v, after);
        await page.waitForTimeout(300);
        return;
      }
      const timing = page.evaluate((e) => window.__qfArm(e), expect);
      // A failure before the wait below is the one to report, not the probe's cancellation.
      timing.catch(() => {});
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      await page.keyboard.press(press);
      const t = await timing;
      add(kind, { ...t, count: expect.count });
      // Let the previous answer's work settle before the next key, as between a typist's keys.
      await page.waitForTimeout(150);
    };
    // Types `term` from its letter `from` on, each key timed; the box already holds the letters before.
    const typeTerm = async (kind, term, from = 0) => {
      for (let i = from + 1; i <= term.length; i += 1) await key(kind, term[i - 1], term.slice(0, i));
    };
    const clear = async () => {
      await page.keyboard.press('Control+A');
      await key('clear (every record, shown from the cache)', 'Backspace', '');
    };

    for (let round = 0; round < ROUNDS; round += 1) {
      const service = SERVICES[round % SERVICES.length];
      await key('first letter (many matches)', service[0], service[0]);
      await typeTerm('service name, later letters (narrowing)', service, 1);
      await clear();
      await typeTerm('record number (few matches)', NUMBERS[round % NUMBERS.length]);
      await clear();
      await typeTerm('nonsense word (down to no match)', NONSENSE[round % NONSENSE.length]);
      await clear();
    }

    console.log(`\nkeystroke → updated list, ${onScreenTotal} records, ${ROUNDS} rounds (ms, in-page performance.now())`);
    console.log('kind'.padEnd(44), 'n'.padStart(4), 'matches'.padStart(13), 'committed med/worst'.padStart(22), 'painted med/worst'.padStart(20));
    const all = [];
    for (const [kind, xs] of samples) {
      all.push(...xs);
      const counts = xs.map((x) => x.count);
      const c = xs.map((x) => x.committed);
      const p = xs.map((x) => x.painted);
      console.log(
        kind.padEnd(44),
        String(xs.length).padStart(4),
        `${Math.min(...counts)}-${Math.max(...counts)}`.padStart(13),
        `${median(c).toFixed(1)} / ${Math.max(...c).toFixed(1)}`.padStart(22),
        `${median(p).toFixed(1)} / ${Math.max(...p).toFixed(1)}`.padStart(20),
      );
    }
    const p = all.map((x) => x.painted);
    if (untimed > 0) console.log(`(${untimed} keys left the list as it was and are not counted)`);
    console.log(`all keystrokes: painted median ${median(p).toFixed(1)} ms, worst ${Math.max(...p).toFixed(1)} ms (target: under 50 ms)`);
  } finally {
    await browser?.close();
    host?.kill('SIGTERM');
    if (!kept) rmSync(dataDir, { recursive: true, force: true });
  }
}

await main();
