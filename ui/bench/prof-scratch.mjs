// scratch: not committed
import { launchBrowser, launchHost, unlockInPage } from '../e2e/harness.mjs';
import { writeFileSync } from 'node:fs';
const hostPath = '../build/dev/tools/quillfern-test-host';
const launched = launchHost(hostPath, process.env.DIR);
const base = await launched.base;
const browser = await launchBrowser();
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
page.setDefaultTimeout(60000);
await page.goto(`${base}/`);
await unlockInPage(page, 'correct horse battery');
await page.evaluate(() => {
  window.__reqs = [];
  const f = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const e = { body: init?.body, sent: performance.now() };
    window.__reqs.push(e);
    const r = await f(input, init);
    e.headers = performance.now();
    const j = r.json.bind(r);
    r.json = async () => { const v = await j(); e.read = performance.now(); return v; };
    return r;
  };
  window.__keys = [];
  document.getElementById('global-search').addEventListener('keydown', (e) => window.__keys.push({ key: e.key, t: e.timeStamp }), true);
});
const search = page.getByLabel('Search items');
await search.focus();
const trace = process.env.TRACE;
const cdp = await page.context().newCDPSession(page);
if (!trace) { await cdp.send('Profiler.enable'); await cdp.send('Profiler.setSamplingInterval', { interval: 100 }); await cdp.send('Profiler.start'); }
if (trace) await browser.startTracing(page, { path: trace, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink.user_timing', 'disabled-by-default-v8.cpu_profiler', 'loading', 'netlog'] });
for (const k of ['b', 'l', 'u', 'e']) { await page.keyboard.press(k); await page.waitForTimeout(400); }
await page.keyboard.press('Control+A'); await page.keyboard.press('Backspace'); await page.waitForTimeout(400);
for (const k of ['c', 'e', 'd']) { await page.keyboard.press(k); await page.waitForTimeout(400); }
if (trace) await browser.stopTracing();
if (!trace) { const { profile } = await cdp.send('Profiler.stop'); writeFileSync('/tmp/qf-prof/page.cpuprofile', JSON.stringify(profile)); }
const { reqs, keys } = await page.evaluate(() => ({ reqs: window.__reqs, keys: window.__keys }));
for (const k of keys) console.log('key', k.key, k.t.toFixed(1));
for (const r of reqs) { let b = r.body; try { const o = JSON.parse(b); b = o.cmd + ' ' + JSON.stringify(o.args).slice(0, 120); } catch {} console.log(r.sent.toFixed(1), (r.headers - r.sent).toFixed(1), (r.read - r.sent).toFixed(1), b); }
await browser.close();
launched.process.kill('SIGTERM');
