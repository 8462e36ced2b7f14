// Browser test of what a new user meets first (test build, test host, real core): a pasted OpenSSH
// private key kept byte for byte, the copy of a one-time code, the list's second line, a file that
// cannot be attached, the layout at 1280x800 and at 800x600, and the contrast of every text shown.
//
//   QF_TEST_HOST=path/to/quillfern-test-host node --test e2e/newuser.e2e.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { WAIT, act, hostFetch, invokeHost, launchBrowser, launchHost, settled } from './harness.mjs';

const ui = fileURLToPath(new URL('..', import.meta.url));
const shots = join(ui, 'test-results');
const hostPath = process.env.QF_TEST_HOST;
const PASSPHRASE = 'correct horse battery';
const ACTIVE = { query: null, recordType: null, folderId: null, tagId: null, favouritesOnly: false, scope: 'active' };

let host;
let base;
let dataDir;
let browser;
let context;
let page;
let privateKey;

const invoke = (cmd, args) => invokeHost(base, cmd, args);
const hostClipboard = async () => (await (await hostFetch(`${base}/test/clipboard`)).json()).text;
const shot = (name) => page.screenshot({ path: join(shots, `newuser-${name}.png`) });
const button = (name) => page.getByRole('button', { name, exact: true });
const detail = () => page.locator('.records-detail-pane');
const field = (label, value, fieldType = 'text', isSensitive = false, sortOrder = 0) => ({
  id: null, fieldType, label, value, isSensitive, sortOrder,
});

async function openRecord(title) {
  await page.getByRole('option', { name: new RegExp(title) }).click();
  await detail().getByRole('heading', { name: title, exact: true }).waitFor();
}

before(async () => {
  assert.ok(hostPath, 'QF_TEST_HOST names the test host program');
  mkdirSync(shots, { recursive: true });
  dataDir = mkdtempSync(join(tmpdir(), 'qf-e2e-newuser-'));
  // A real OpenSSH private key, made for this run.
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'deploy@example', '-f', join(dataDir, 'id_test')]);
  privateKey = readFileSync(join(dataDir, 'id_test'), 'utf8');
  assert.match(privateKey, /^-----BEGIN OPENSSH PRIVATE KEY-----\n[\s\S]+\n-----END OPENSSH PRIVATE KEY-----\n$/);
  const launched = launchHost(hostPath, join(dataDir, 'host'));
  host = launched.process;
  base = await launched.base;
  const created = await invoke('vault_create', { request: { displayName: 'Home', passphrase: PASSPHRASE, parentDir: null } });
  assert.equal(created.ok?.state, 'unlocked', JSON.stringify(created));
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  page = await context.newPage();
  page.setDefaultTimeout(WAIT);
  await page.goto(`${base}/`);
  await page.getByText('Unlocked', { exact: true }).waitFor();
});

after(async () => {
  await browser?.close();
  host?.kill('SIGTERM');
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test('a pasted OpenSSH private key is saved, revealed and copied byte for byte', async () => {
  await button('Add item').click();
  await page.keyboard.type('ssh key');
  await page.keyboard.press('Enter');
  await page.getByLabel('Title').fill('Deploy key');
  const secret = page.getByRole('group', { name: 'Field 3' }).getByLabel('Value');
  // The page's own clipboard and a real paste, as a user does it.
  await page.evaluate((text) => navigator.clipboard.writeText(text), privateKey);
  await secret.focus();
  await page.keyboard.press('Control+V');
  await shot('01-pasted-key');
  await act(page, () => button('Save').click(), { cmd: 'record_create', toast: 'Item created.' });

  const listed = (await invoke('records_list', { filter: ACTIVE })).ok.find((r) => r.title === 'Deploy key');
  const view = (await invoke('record_get', { recordId: listed.id })).ok;
  const keyField = view.fields.find((f) => f.label === 'Private key');
  assert.equal((await invoke('field_reveal', { recordId: listed.id, fieldId: keyField.id })).ok, privateKey);

  await detail().getByRole('button', { name: 'Reveal' }).first().click();
  const shown = detail().locator('.field-row-value .mono').first();
  await page.waitForFunction(() => document.querySelector('.records-detail-pane .field-row-value .mono')?.textContent?.includes('BEGIN'));
  assert.equal(await shown.textContent(), privateKey);
  const rows = detail().locator('.field-row');
  const keyRow = rows.filter({ hasText: 'Private key' });
  await act(page, () => keyRow.getByRole('button', { name: 'Copy' }).click(), { cmd: 'field_copy', toast: /^Copied\. / });
  assert.equal(await hostClipboard(), privateKey);
});

test('Copy beside a one-time code copies the code on the screen, never the secret', async () => {
  const made = await invoke('record_create', {
    draft: {
      recordType: 'login', title: 'Mail', folderId: null, favourite: false, tagIds: [],
      fields: [field('Website', 'https://mail.example', 'url', false, 0), field('Username', 'alice', 'username', false, 1),
        field('One-time password', 'JBSWY3DPEHPK3PXP', 'totp_secret', true, 2)],
    },
  });
  assert.ok(made.ok, JSON.stringify(made));
  await page.reload();
  await page.getByText('Unlocked', { exact: true }).waitFor();
  // The list's second line follows the detail's rule: the user name, though the URL comes first.
  const row = page.getByRole('option', { name: /Mail/ });
  assert.equal(await row.locator('.record-row-sub').textContent(), 'alice');
  await openRecord('Mail');
  const codeRow = detail().locator('.field-row').filter({ hasText: 'One-time password' });
  const code = codeRow.locator('.totp-code');
  await code.waitFor();
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const before = (await code.textContent()).replace(' ', '');
    await act(page, () => codeRow.getByRole('button', { name: 'Copy' }).click(), { cmd: 'field_copy', toast: /^Copied\. / });
    const copied = await hostClipboard();
    const after = (await code.textContent()).replace(' ', '');
    assert.notEqual(copied, 'JBSWY3DPEHPK3PXP');
    assert.match(copied, /^\d{6}$/);
    if (copied === before || copied === after) return;
  }
  assert.fail('the copied code never matched the code on the screen');
});

test('a file that cannot be read is named in plain words', async () => {
  await openRecord('Mail');
  await hostFetch(`${base}/test/dialog`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ answer: join(dataDir, 'no-such-scan.pdf') }) });
  await detail().getByRole('button', { name: 'Add file' }).click();
  await page.getByText('“no-such-scan.pdf” could not be found. It may have been moved, renamed or deleted.').waitFor();
  assert.equal(await page.getByText(/internal error|io:/).count(), 0);
});

// Every text node's colour against the background it is painted on (backgrounds with alpha are
// composed down to the page), and every placeholder against its input.
function lowContrastTexts() {
  const parse = (c) => {
    let m = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(c);
    if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
    m = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)$/.exec(c);
    if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : +m[4]];
    throw new Error(`colour not understood: ${c}`);
  };
  const over = (top, bottom) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a)).concat(1);
  };
  const background = (el) => {
    const layers = [];
    for (let n = el; n; n = n.parentElement) {
      const c = parse(getComputedStyle(n).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] === 1) break;
    }
    let colour = [18, 21, 27, 1];
    for (const layer of layers.reverse()) colour = over(layer, colour);
    return colour;
  };
  const luminance = ([r, g, b]) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const faded = (el) => {
    for (let n = el; n; n = n.parentElement) {
      if (n.disabled || Number(getComputedStyle(n).opacity) < 1) return true;
    }
    return false;
  };
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden' && !el.closest('.visually-hidden');
  };
  const low = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    const el = t.parentElement;
    if (!el || t.textContent.trim() === '' || !visible(el) || faded(el)) continue;
    const bg = background(el);
    const fg = over(parse(getComputedStyle(el).color), bg);
    const r = ratio(fg, bg);
    if (r < 4.5) low.push(`${t.textContent.trim().slice(0, 40)} (${el.className || el.tagName}): ${r.toFixed(2)}`);
  }
  for (const input of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
    if (!visible(input) || faded(input) || input.value !== '') continue;
    const bg = background(input);
    const r = ratio(over(parse(getComputedStyle(input, '::placeholder').color), bg), bg);
    if (r < 4.5) low.push(`placeholder "${input.placeholder}": ${r.toFixed(2)}`);
  }
  return low;
}

test('every text of the theme reads at least 4.5:1 against its background', async () => {
  await invoke('folder_create', { name: 'Taxes', parentId: null });
  await page.reload();
  await page.getByText('Unlocked', { exact: true }).waitFor();
  await openRecord('Mail');
  const screens = [
    ['list and record', async () => {}],
    ['favourites, empty', async () => page.getByRole('button', { name: 'Favourites' }).click()],
    ['type picker', async () => button('Add item').click()],
    ['editor', async () => { await page.keyboard.press('Enter'); await page.getByText('New item').waitFor(); }],
    ['generator', async () => { await page.goto(`${base}/#/generator`); await page.getByTestId('generated-value').waitFor(); await page.getByText(/Very strong|Strong|Fair|Weak/).first().waitFor(); }],
    ['health', async () => { await page.goto(`${base}/#/health`); await page.getByText('out of 100').waitFor(); }],
    ['security log', async () => { await page.goto(`${base}/#/audit`); await page.getByText(/^#1 ·/).waitFor(); }],
    ['new folder dialog', async () => { await page.getByRole('button', { name: 'New folder' }).click(); await page.getByRole('dialog').waitFor(); }],
  ];
  const found = [];
  for (const [name, go] of screens) {
    await go();
    await settled(page);
    for (const line of await page.evaluate(lowContrastTexts)) found.push(`${name}: ${line}`);
  }
  await shot('02-contrast-last');
  assert.deepEqual(found, []);
  await page.keyboard.press('Escape');
});

test('a record stays readable at 1280x800 and at 800x600', async () => {
  await page.goto(`${base}/#/`);
  await page.getByText('Unlocked', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'All items' }).click();
  await openRecord('Mail');
  await shot('03-record-1280x800');
  assert.equal(await page.getByRole('button', { name: 'Show navigation' }).isVisible(), false);

  await page.setViewportSize({ width: 800, height: 600 });
  await settled(page);
  await shot('04-record-800x600');
  const width = async (selector) => (await page.locator(selector).first().boundingBox()).width;
  assert.ok((await width('.records-detail-pane')) >= 500, `detail ${await width('.records-detail-pane')} px`);
  assert.ok((await width('.field-row-value')) >= 280, `value ${await width('.field-row-value')} px`);
  assert.equal(await page.getByRole('navigation', { name: 'Vault navigation' }).isVisible(), false);
  // Nothing sticks out past the window's right edge.
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));

  await page.getByRole('button', { name: 'Show navigation' }).click();
  await page.getByRole('navigation', { name: 'Vault navigation' }).waitFor();
  await shot('05-navigation-800x600');
  await page.getByRole('button', { name: 'Trash', exact: true }).click();
  await page.getByText('The trash is empty.').waitFor();
  assert.equal(await page.getByRole('navigation', { name: 'Vault navigation' }).isVisible(), false);
  await shot('06-trash-800x600');
  // The other screens fit the narrow window too.
  for (const [route, ready] of [['generator', () => page.getByTestId('generated-value').waitFor()],
    ['health', () => page.getByText('out of 100').waitFor()], ['audit', () => page.getByText(/^#1 ·/).waitFor()],
    ['records/new', () => page.getByPlaceholder('Search item types…').waitFor()]]) {
    await page.goto(`${base}/#/${route}`);
    await ready();
    await shot(`07-${route.replace('/', '-')}-800x600`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), route);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('on a computer without a vault, a backup restores from the first screen and opens beside its original', async () => {
  const archive = join(dataDir, 'home.qfvbackup');
  const made = await invoke('backup_create', { destPath: archive, backupPassphrase: 'backup words apart' });
  assert.ok(made.ok, JSON.stringify(made));
  const original = (await invoke('vault_status')).ok.vaultPath;
  // The original is reached by the second computer's core below; this one lets go of it first.
  await invoke('vault_lock');

  const launched = launchHost(hostPath, join(dataDir, 'second-computer'));
  const second = launched.process;
  const page2 = await context.newPage();
  try {
    const base2 = await launched.base;
    const invoke2 = async (cmd, args = {}) =>
      (await hostFetch(`${base2}/invoke`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd, args }) })).json();
    const button2 = (name) => page2.getByRole('button', { name, exact: true });
    page2.setDefaultTimeout(WAIT);
    await page2.goto(`${base2}/`);
    await hostFetch(`${base2}/test/dialog`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ answer: archive }) });
    await button2('Restore from backup').click();
    await page2.getByLabel('Backup passphrase').fill('backup words apart');
    await page2.getByLabel('Backup passphrase').press('Enter');
    await page2.getByText('Integrity verified.').waitFor();
    await page2.getByText(/^The restored vault opens with the passphrase the vault had when the backup was made/).waitFor();
    // The check hands the keyboard to the restore.
    await page2.keyboard.press('Enter');
    await page2.getByRole('heading', { name: 'Vault locked' }).waitFor();
    const copy = (await invoke2('vault_status')).ok.vaultPath;
    assert.match(copy, /\/vaults\/restored-[0-9a-f]{8}$/);
    // Locked, the copy is named by its folder; its name is sealed inside it and shows once it is open.
    const copyFolder = copy.split('/').pop();
    await page2.getByText(`Vault: ${copyFolder}`, { exact: true }).waitFor();
    await page2.getByLabel('Passphrase').fill(PASSPHRASE);
    await page2.getByLabel('Passphrase').press('Enter');
    await page2.getByText('Unlocked', { exact: true }).waitFor();
    assert.match((await invoke2('vault_status')).ok.displayName, /^Home \(restored \d{4}-\d{2}-\d{2}\)$/);

    // The original opened on this computer too: one vault id in two folders, both kept.
    assert.equal((await invoke2('vault_select', { path: original })).ok?.state, 'locked');
    assert.equal((await invoke2('vault_unlock', { request: { passphrase: PASSPHRASE } })).ok?.state, 'unlocked');
    await invoke2('vault_lock');
    await page2.reload();
    await page2.getByText(`Vault: ${original.split('/').pop()}`, { exact: true }).waitFor();
    const chooser = page2.getByRole('button', { name: 'Vault to open' });
    await chooser.focus();
    await page2.keyboard.press('ArrowDown');
    await page2.getByRole('listbox', { name: 'Vault to open' }).waitFor();
    // Each by its folder, with when it was created and last opened under it.
    const options = await page2.getByRole('option').allTextContents();
    assert.deepEqual(options.map((o) => o.replace(/Created .* · last opened .*$/, '')), [copyFolder, original.split('/').pop()]);
    await page2.keyboard.press('ArrowUp');
    await page2.keyboard.press('Enter');
    await page2.getByText(`Vault: ${copyFolder}`, { exact: true }).waitFor();
    await page2.getByLabel('Passphrase').fill(PASSPHRASE);
    await page2.getByLabel('Passphrase').press('Enter');
    await page2.getByText('Unlocked', { exact: true }).waitFor();
    assert.equal((await invoke2('vault_status')).ok.vaultPath, copy);
  } finally {
    await page2.close();
    second.kill('SIGTERM');
  }
});
