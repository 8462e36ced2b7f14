// Measurement, not a test: how long the record list takes to show the results of a keystroke in
// the search box, in Chromium, against the test host over a vault of 10,000 (or 100,000) login
// records. It never fails on timing; it prints median and worst per kind of search, each also as a
// ratio against two references measured in the same page and run: one animation frame (the
// median interval between requestAnimationFrame callbacks) and the bare command round trip (the
// median time of `vault_status` fetched from the page through the test host).
//
//   npm run bench:search         (after `npm run build:testhost` and the C++ build)
//   npm run bench:search-100k    (the same over 100,000 records)
//   QF_BENCH_SMOKE=1 npm run bench:search   (1,000 records, one short round: that it runs, not a figure)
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
// frame has been rendered), "painted". The expected result is read from the core before each key,
// with the window the list asks for, and that request's time is printed as "host" (the test host's
// answer to the same request, from outside the page, after the request of the key before). The page's own request for the key is split
// into the time from the key to the request ("to request"), the request until its answer is read
// ("request"), and from the answer to the list showing it ("to list").
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, launchHost, seedVault, unlockInPage } from '../e2e/harness.mjs';

const ui = fileURLToPath(new URL('..', import.meta.url));
const tools = resolve(ui, '../build/dev/tools');
const hostPath = process.env.QF_TEST_HOST ?? join(tools, 'quillfern-test-host');
const SMOKE = !['', '0', undefined].includes(process.env.QF_BENCH_SMOKE);
const RECORDS = Number(process.env.QF_BENCH_RECORDS ?? (SMOKE ? 1_000 : 10_000));
const ROUNDS = Number(process.env.QF_BENCH_ROUNDS ?? (SMOKE ? 1 : 5));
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

// The window the list reads at the top of the list (the rows of the screen and a block of 40 more
// above and below, in whole blocks): the same request as the page's, for the "host" time.
const PAGE_WINDOW = 120;

let base;
async function expected(query) {
  const started = performance.now();
  const r = await fetch(`${base}/invoke`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd: 'records_list', args: { filter: activeFilter(query), window: { offset: 0, count: PAGE_WINDOW } } }),
  });
  const answer = (await r.json()).ok;
  const host = performance.now() - started;
  // More than a screenful of rows, so a result that differs only further down is told apart too.
  // A host from before list windows answers the whole list.
  const [count, top] = Array.isArray(answer) ? [answer.length, answer.slice(0, 40)] : [answer.total, answer.items.slice(0, 40)];
  return { query, count, ids: top.map((x) => x.id), host };
}

const sameOnScreen = (a, b) => a.count === b.count && a.ids.join() === b.ids.join();

// Installed once in the page: `__qfArm(expect)` starts watching for the next keydown in the search
// box and resolves with its timings once the list shows `expect`.
function installProbe() {
  const search = document.getElementById('global-search');
  let armed = null;
  // The page's requests to the host, with when each was sent and when its answer had been read.
  const requests = [];
  const pageFetch = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const entry = { body: typeof init?.body === 'string' ? init.body : '', sent: performance.now(), read: null };
    requests.push(entry);
    if (requests.length > 200) requests.splice(0, 100);
    const response = await pageFetch(input, init);
    const json = response.json.bind(response);
    response.json = async () => {
      const value = await json();
      entry.read = performance.now();
      return value;
    };
    return response;
  };
  // The page's last request for the list of `query` sent after `since`, if one was.
  const listRequest = (query, since) => {
    for (let i = requests.length - 1; i >= 0; i -= 1) {
      const r = requests[i];
      if (r.sent < since) break;
      try {
        const { cmd, args } = JSON.parse(r.body);
        if (cmd === 'records_list' && args.window && (args.filter.query ?? null) === query) return r;
      } catch {
        // Not a command.
      }
    }
    return null;
  };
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
        const painted = performance.now();
        const request = listRequest(probe.expect.query, probe.start);
        probe.resolve({
          committed: probe.committed - probe.start,
          painted: painted - probe.start,
          // Null when the list was shown without a request of its own (from the cache).
          toRequest: request ? request.sent - probe.start : null,
          request: request && request.read !== null ? request.read - request.sent : null,
          toList: request && request.read !== null ? probe.committed - request.read : null,
        });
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

// The references, measured in the page: the median interval of `frames` animation frames, and the
// median time of `trips` bare command round trips through the test host.
function measureReferences({ frames, trips }) {
  return new Promise((resolvePromise) => {
    const stamps = [];
    const frame = (t) => {
      stamps.push(t);
      if (stamps.length <= frames) {
        requestAnimationFrame(frame);
        return;
      }
      const gaps = stamps.slice(1).map((x, i) => x - stamps[i]);
      (async () => {
        const times = [];
        for (let i = 0; i < trips; i += 1) {
          const started = performance.now();
          const r = await fetch('/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"cmd":"vault_status","args":{}}' });
          await r.json();
          times.push(performance.now() - started);
        }
        resolvePromise({ gaps, times });
      })();
    };
    requestAnimationFrame(frame);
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

    // The references, before and after the keys, so that a change of load during the run shows.
    const references = [await page.evaluate(measureReferences, { frames: 60, trips: 20 })];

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
      const expect = await expected(after === '' ? null : after);
      // The host narrows a query that extends its last one; asking for the list on screen again
      // leaves it where the typing left it, so that the page's request is answered as it would be
      // without the benchmark's own requests.
      await expected(onScreen.query);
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
      add(kind, { ...t, count: expect.count, host: expect.host });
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
    // A smoke run types shorter words: it shows that every kind of key still runs through.
    const cut = (word) => (SMOKE ? word.slice(0, 3) : word);

    for (let round = 0; round < ROUNDS; round += 1) {
      const service = cut(SERVICES[round % SERVICES.length]);
      await key('first letter (many matches)', service[0], service[0]);
      await typeTerm('service name, later letters (narrowing)', service, 1);
      await clear();
      await typeTerm('record number (few matches)', cut(NUMBERS[round % NUMBERS.length]));
      await clear();
      await typeTerm('nonsense word (down to no match)', cut(NONSENSE[round % NONSENSE.length]));
      await clear();
    }
    references.push(await page.evaluate(measureReferences, { frames: 60, trips: 20 }));

    const frame = median(references.flatMap((r) => r.gaps));
    const trip = median(references.flatMap((r) => r.times));
    const ms = (x) => (x === null ? '-' : x.toFixed(1));
    const medianOf = (xs) => {
      const known = xs.filter((x) => x !== null);
      return known.length === 0 ? null : median(known);
    };
    console.log(`\nkeystroke → updated list, ${onScreenTotal} records, ${ROUNDS} rounds${SMOKE ? ' (smoke run)' : ''}`);
    console.log(
      `references in this run: one frame ${frame.toFixed(1)} ms (before ${median(references[0].gaps).toFixed(1)}, after ${median(references[1].gaps).toFixed(1)});` +
        ` bare command round trip ${trip.toFixed(2)} ms (before ${median(references[0].times).toFixed(2)}, after ${median(references[1].times).toFixed(2)})`,
    );
    console.log('times in ms (in-page performance.now()); "frames" = painted / one frame; parts are medians');
    console.log(
      'kind'.padEnd(44),
      'n'.padStart(3),
      'matches'.padStart(13),
      'committed med/worst'.padStart(20),
      'painted med/worst'.padStart(18),
      'frames med/worst'.padStart(17),
      'host'.padStart(6),
      'to request'.padStart(11),
      'request'.padStart(8),
      'to list'.padStart(8),
    );
    const all = [];
    for (const [kind, xs] of samples) {
      all.push(...xs);
      const counts = xs.map((x) => x.count);
      const c = xs.map((x) => x.committed);
      const p = xs.map((x) => x.painted);
      console.log(
        kind.padEnd(44),
        String(xs.length).padStart(3),
        `${Math.min(...counts)}-${Math.max(...counts)}`.padStart(13),
        `${ms(median(c))} / ${ms(Math.max(...c))}`.padStart(20),
        `${ms(median(p))} / ${ms(Math.max(...p))}`.padStart(18),
        `${(median(p) / frame).toFixed(2)} / ${(Math.max(...p) / frame).toFixed(2)}`.padStart(17),
        ms(median(xs.map((x) => x.host))).padStart(6),
        ms(medianOf(xs.map((x) => x.toRequest))).padStart(11),
        ms(medianOf(xs.map((x) => x.request))).padStart(8),
        ms(medianOf(xs.map((x) => x.toList))).padStart(8),
      );
    }
    const p = all.map((x) => x.painted);
    const over = p.filter((x) => x > 3 * frame).length;
    if (untimed > 0) console.log(`(${untimed} keys left the list as it was and are not counted)`);
    console.log(
      `all keystrokes: painted median ${ms(median(p))} ms (${(median(p) / frame).toFixed(2)} frames, ${(median(p) / trip).toFixed(1)} round trips),` +
        ` worst ${ms(Math.max(...p))} ms (${(Math.max(...p) / frame).toFixed(2)} frames, ${(Math.max(...p) / trip).toFixed(1)} round trips);` +
        ` ${over} of ${p.length} keys took more than three frames`,
    );
  } finally {
    await browser?.close();
    host?.kill('SIGTERM');
    if (!kept) rmSync(dataDir, { recursive: true, force: true });
  }
}

await main();
