import { launchHost } from '../e2e/harness.mjs';
const launched = launchHost('../build/dev/tools/quillfern-test-host', process.env.DIR);
const base = await launched.base;
const inv = async (cmd, args) => { const t = performance.now(); const r = await fetch(`${base}/invoke`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd, args }) }); const text = await r.text(); return [performance.now() - t, text.length]; };
await inv('vault_bootstrap', {});
await inv('vault_unlock', { request: { passphrase: 'correct horse battery' } });
const f = (q) => ({ query: q, recordType: null, folderId: null, tagId: null, favouritesOnly: false, scope: 'active' });
const med = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
console.log('pid', launched.process.pid);
if (process.env.WAIT) await new Promise((r) => setTimeout(r, Number(process.env.WAIT)));
for (const [name, cmd, args] of [['status', 'vault_status', {}], ['all 120', 'records_list', { filter: f(null), window: { offset: 0, count: 120 } }], ['b 120', 'records_list', { filter: f('b'), window: { offset: 0, count: 120 } }], ['b 30', 'records_list', { filter: f('b'), window: { offset: 0, count: 30 } }], ['b 0', 'records_list', { filter: f('b'), window: { offset: 0, count: 0 } }], ['blue 120', 'records_list', { filter: f('blue'), window: { offset: 0, count: 120 } }], ['4821 120', 'records_list', { filter: f('4821'), window: { offset: 0, count: 120 } }], ['zzq', 'records_list', { filter: f('zzq'), window: { offset: 0, count: 120 } }]]) {
  const ts = []; let len = 0;
  for (let i = 0; i < Number(process.env.N ?? 20); i++) { const [t, l] = await inv(cmd, args); ts.push(t); len = l; }
  console.log(name.padEnd(10), 'median', med(ts).toFixed(2), 'min', Math.min(...ts).toFixed(2), 'bytes', len);
}
launched.process.kill('SIGTERM');
