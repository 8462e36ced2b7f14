import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { EmergencyGrantView, ImportPreviewRow, VaultSettings, VaultStatus } from '../src/client/schemas';
import { grantLine, remainingText, secondsLeft } from '../src/screens/settings/grants';
import { importButtonText, PREVIEW_ROW_HEIGHT, previewWindow } from '../src/screens/settings/previewRows';
import { vaultStore } from '../src/store';
import { fake } from './fakeBridge';
import { error, status } from './fixtures';
import { expectPassphraseRule } from './passphrases';
import { renderApp, serveStatus } from './render';

const SETTINGS: VaultSettings = {
  reauthForReveal: false, reauthForExport: true, attachmentLimitMb: 100, revisionKeep: 20, revisionDays: 90,
  trashRetentionDays: 30, confirmExternalLinks: true, showRecent: true, lockOnMinimise: false, lockOnSleep: true,
};

/** A command whose answer waits until `release` is called: the state while the core works. */
function held<T>(answer: T | (() => T)) {
  let release = () => {};
  const gate = new Promise<void>((resolve) => (release = resolve));
  const handler = async () => {
    await gate;
    return typeof answer === 'function' ? (answer as () => T)() : answer;
  };
  return { handler, release: () => act(async () => release()) };
}

async function openTab(tab: string, initial: Partial<VaultStatus> = {}) {
  const core = { status: status({ state: 'unlocked', displayName: 'Home', ...initial }) };
  serveStatus(() => core.status);
  fake.on('settings_get', () => SETTINGS);
  fake.on('rotation_status', () => null);
  fake.on('folders_list', () => []);
  fake.on('tags_list', () => []);
  fake.on('emergency_list', () => []);
  fake.on('estimate_strength', () => ({ score: 3, guessesLog10: 10, crackTimeDisplay: '3 years', warning: null, suggestions: [] }));
  fake.on('sync_status', () => ({
    enabled: false, adapter: null, target: null, lastSyncedAt: null, pendingPush: 0, unresolvedConflicts: 0, lastError: null, lastRunRejected: 0,
  }));
  const view = renderApp('/settings');
  fireEvent.click(await screen.findByRole('tab', { name: tab }));
  return { core, ...view };
}

const panel = () => screen.getByRole('tabpanel');
const card = (title: string | RegExp) => within(panel()).getByRole('heading', { name: title }).closest('.card') as HTMLElement;
const button = (name: string | RegExp, inside: HTMLElement = document.body) => within(inside).getByRole('button', { name });
const toasts = () => vaultStore.getState().toasts.map((t) => [t.message, t.tone]);
const statusReads = () => fake.callsOf('vault_status').length;
const type = (label: string, value: string, inside: HTMLElement = panel()) =>
  fireEvent.change(within(inside).getByLabelText(label), { target: { value } });
const dialog = (name: string) => screen.getByRole('dialog', { name });
const settle = () => act(async () => {});

function choose(selectName: string, option: string) {
  fireEvent.click(screen.getByRole('button', { name: selectName }));
  fireEvent.click(within(screen.getByRole('listbox', { name: selectName })).getByRole('button', { name: option }));
}

describe('Backup tab', () => {
  it('backs up after 8 characters, shows it is running while the window stays usable, then the counts', async () => {
    await openTab('Backup', { lastBackupAt: null });
    const create = card('Create a backup');
    expect(within(create).getByText('Last backup: never')).toBeTruthy();
    const start = button('Choose location and back up', create) as HTMLButtonElement;
    type('Backup passphrase', 'seven c', create);
    type('Confirm backup passphrase', 'seven c', create);
    expect(start.disabled).toBe(true);
    type('Backup passphrase', 'eight ch', create);
    expect(within(create).getByText('Passphrases do not match.')).toBeTruthy();
    expect(start.disabled).toBe(true);
    type('Confirm backup passphrase', 'eight ch', create);
    expect(start.disabled).toBe(false);

    // A cancelled save dialog writes nothing.
    fake.dialogAnswer = null;
    fireEvent.click(start);
    await settle();
    expect(fake.callsOf('backup_create')).toEqual([]);

    const backup = held({ path: '/b/v.qfvbackup', createdAt: '2026-05-01T10:00:00Z', records: 12, attachments: 3, sizeBytes: 2048 });
    fake.on('backup_create', backup.handler);
    fake.dialogAnswer = '/b/v.qfvbackup';
    fireEvent.click(start);
    await screen.findByText('Writing the encrypted backup…');
    expect(fake.dialogs.at(-1)).toEqual({ kind: 'save', options: { defaultPath: 'quillfern-vault.qfvbackup' } });
    expect(fake.callsOf('backup_create')).toEqual([{ destPath: '/b/v.qfvbackup', backupPassphrase: 'eight ch' }]);
    expect(start.disabled).toBe(true);
    expect((within(create).getByLabelText('Backup passphrase') as HTMLInputElement).disabled).toBe(true);

    // Meanwhile another tab works, and coming back finds the backup still running.
    fireEvent.click(screen.getByRole('tab', { name: 'Recovery' }));
    type('Recovery passphrase', 'typed while busy');
    expect((within(panel()).getByLabelText('Recovery passphrase') as HTMLInputElement).value).toBe('typed while busy');
    fireEvent.click(screen.getByRole('tab', { name: 'Backup' }));
    expect(within(card('Create a backup')).getByText('Writing the encrypted backup…')).toBeTruthy();

    const reads = statusReads();
    await backup.release();
    expect(toasts()).toContainEqual(['Encrypted backup written.', 'good']);
    expect(within(create).getByText('Backup written: 12 items, 3 attachments, 2 KB.')).toBeTruthy();
    expect(within(create).queryByText('Writing the encrypted backup…')).toBeNull();
    expect((within(create).getByLabelText('Backup passphrase') as HTMLInputElement).value).toBe('');
    expect((within(create).getByLabelText('Confirm backup passphrase') as HTMLInputElement).value).toBe('');
    await waitFor(() => expect(statusReads()).toBeGreaterThan(reads));
  });

  it('counts the backup passphrase as the core does', async () => {
    await openTab('Backup');
    expectPassphraseRule({
      inside: () => card('Create a backup'), label: 'Backup passphrase', confirmLabel: 'Confirm backup passphrase',
      button: 'Choose location and back up', minimum: 8,
    });
  });

  it('checks a backup, then restores it into a new vault; a failed check shows no panel', async () => {
    await openTab('Backup');
    const restore = card('Restore a backup');
    const check = button('Check this backup', restore) as HTMLButtonElement;
    expect(check.disabled).toBe(true);
    fake.dialogAnswer = '/b/v.qfvbackup';
    fireEvent.click(button('Choose', restore));
    await waitFor(() => expect((within(restore).getByLabelText('Backup file') as HTMLInputElement).value).toBe('/b/v.qfvbackup'));
    expect(fake.dialogs.at(-1)).toEqual({ kind: 'open', options: { multiple: false, directory: false } });
    expect(check.disabled).toBe(true);
    type('Backup passphrase', 'wrong one', restore);

    fake.on('restore_preview', () => {
      throw error('BACKUP_INTEGRITY_FAILED', 'backup integrity check failed: manifest authentication failed (wrong passphrase or tampered file)', {
        technical: 'manifest authentication failed (wrong passphrase or tampered file)',
        action: 'This backup file is damaged or was modified. Use a different copy.',
      });
    });
    fireEvent.click(check);
    await waitFor(() =>
      expect(toasts()).toContainEqual([
        'The backup passphrase is wrong, or the file was changed. Check the passphrase; if it is right, use another copy of the backup.',
        'bad',
      ]),
    );
    expect(within(restore).queryByText('Integrity verified.')).toBeNull();

    const preview = held({
      token: 'tok-1', vaultId: 'v', createdAt: '2026-05-01T10:00:00Z', appVersion: '0.1.0', records: 42,
      folders: 2, tags: 1, attachments: 5, revisions: 9, auditEvents: 30,
    });
    fake.on('restore_preview', preview.handler);
    type('Backup passphrase', 'right one', restore);
    fireEvent.click(check);
    await within(restore).findByText('Checking the backup…');
    expect(check.disabled).toBe(true);
    await preview.release();
    expect(within(restore).getByText(/^42 items · created /)).toBeTruthy();
    expect(within(restore).getByText('5 attachments · 2 folders · 1 tag')).toBeTruthy();
    expect(within(restore).getByText('Integrity verified.')).toBeTruthy();
    // Not the backup's passphrase: the one the vault had then.
    expect(within(restore).getByText(/^The restored vault opens with the passphrase the vault had when the backup was made/)).toBeTruthy();

    const toNew = held(status({ state: 'locked' }));
    fake.on('restore_to_new', toNew.handler);
    fireEvent.click(button('Restore into a new vault', restore));
    await within(restore).findByText('Restoring into a new vault…');
    expect((button('Merge into this vault', restore) as HTMLButtonElement).disabled).toBe(true);
    const reads = statusReads();
    await toNew.release();
    expect(fake.callsOf('restore_to_new')).toEqual([{ token: 'tok-1' }]);
    expect(toasts()).toContainEqual(['Restored into a new vault.', 'good']);
    expect(within(restore).queryByText('Integrity verified.')).toBeNull();
    await waitFor(() => expect(statusReads()).toBeGreaterThan(reads));
    // The path and the passphrase stay.
    expect((within(restore).getByLabelText('Backup passphrase') as HTMLInputElement).value).toBe('right one');
  });

  it('asks before a merge, shows the merge counts, and a failed merge closes the used preview', async () => {
    await openTab('Backup');
    const restore = card('Restore a backup');
    fake.dialogAnswer = '/b/v.qfvbackup';
    fireEvent.click(button('Choose', restore));
    type('Backup passphrase', 'right one', restore);
    let n = 0;
    fake.on('restore_preview', () => ({
      token: `tok-${++n}`, vaultId: 'v', createdAt: '2026-05-01T10:00:00Z', appVersion: '0.1.0', records: 4,
      folders: 0, tags: 0, attachments: 0, revisions: 0, auditEvents: 0,
    }));
    fake.on('restore_merge', () => [3, 1, 2]);
    await waitFor(() => expect((button('Check this backup', restore) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button('Check this backup', restore));
    await within(restore).findByText('Integrity verified.');

    fireEvent.click(button('Merge into this vault', restore));
    const ask = dialog('Merge this backup into this vault?');
    expect(ask.textContent).toMatch(/An item changed on both sides keeps this vault's version, and the\s+backup's goes into its history/);
    expect(ask.textContent).not.toMatch(/whichever version is newer/);
    fireEvent.click(button('Cancel', ask));
    expect(fake.callsOf('restore_merge')).toEqual([]);
    expect(within(restore).getByText('Integrity verified.')).toBeTruthy();

    fireEvent.click(button('Merge into this vault', restore));
    fireEvent.click(button('Merge into this vault', dialog('Merge this backup into this vault?')));
    await within(restore).findByText(
      "Merged: 3 written from the backup, 1 kept as they were (this vault had the same or a newer version), " +
        "2 changed on both sides and kept as this vault has them, with the backup's version in their history.",
    );
    expect(fake.callsOf('restore_merge')).toEqual([{ token: 'tok-1' }]);
    expect(toasts()).toContainEqual(['Backup merged into this vault.', 'good']);
    expect(within(restore).queryByText('Integrity verified.')).toBeNull();

    fireEvent.click(button('Check this backup', restore));
    await within(restore).findByText('Integrity verified.');
    fake.on('restore_merge', () => {
      throw error('RESTORE_CONFLICT', 'restore conflict');
    });
    fireEvent.click(button('Merge into this vault', restore));
    fireEvent.click(button('Merge into this vault', dialog('Merge this backup into this vault?')));
    await waitFor(() => expect(toasts()).toContainEqual(['That file was made for another vault. Choose the file made for this one.', 'bad']));
    expect(within(restore).queryByText('Integrity verified.')).toBeNull();
  });
});

function rows(n: number, duplicates: number[] = []): ImportPreviewRow[] {
  return Array.from({ length: n }, (_, i) => ({
    index: i, recordType: 'login', title: `Row ${i + 1}`, username: i % 2 ? `user${i + 1}` : null, url: null,
    hasPassword: i % 3 !== 0, hasTotp: false, duplicateOf: duplicates.includes(i) ? `existing-${i}` : null,
  }));
}

const result = (over: Partial<{ imported: number; skipped: number; replaced: number; failed: number; warnings: string[] }>) => ({
  imported: 0, skipped: 0, replaced: 0, failed: 0, warnings: [], ...over,
});

async function previewFile(preview: { rows: ImportPreviewRow[]; warnings?: string[] }, format?: string) {
  fake.on('import_preview', () => ({ token: 'imp-1', format: 'generic_csv', warnings: [], ...preview }));
  if (format) choose('Import format', format);
  fake.dialogAnswer = '/in/export.csv';
  fireEvent.click(button('Choose a file', card('Import')));
  return within(card('Import')).findByText(/ items found/);
}

describe('Import & export tab', () => {
  it('previews every row with its mark and the core’s notes, then imports with "skip" and shows the counts', async () => {
    await openTab('Import & export');
    const imp = card('Import');
    expect(screen.getByRole('button', { name: 'Import format' }).textContent).toBe('Generic CSV▾');
    await previewFile(
      { rows: rows(250, [0, 249]), warnings: ['3 items converted to secure notes', 'row 7 skipped: no title'] },
      'Bitwarden (JSON)',
    );
    expect(fake.callsOf('import_preview')).toEqual([{ format: 'bitwarden_json', path: '/in/export.csv' }]);
    expect(fake.dialogs.at(-1)).toEqual({ kind: 'open', options: { title: 'Choose the export file', multiple: false, directory: false } });
    expect(within(imp).getByText('250 items found, 2 already in this vault')).toBeTruthy();
    expect(within(imp).getByText('3 items converted to secure notes')).toBeTruthy();
    expect(within(imp).getByText('row 7 skipped: no title')).toBeTruthy();

    const table = within(imp).getByRole('table');
    const headers = within(table).getAllByRole('columnheader').map((h) => h.textContent);
    expect(headers).toEqual(['Title', 'Username', 'Has password', 'Status']);
    const shown = () => within(table).getAllByRole('row').slice(1).filter((r) => r.getAttribute('aria-hidden') !== 'true');
    expect(shown()[0]!.textContent).toBe('Row 1—NoDuplicate');
    expect(shown()[1]!.textContent).toBe('Row 2user2YesNew');
    // The last row, past the first 200, is there once scrolled to.
    const scroller = within(imp).getByLabelText('Rows to import');
    scroller.scrollTop = 249 * PREVIEW_ROW_HEIGHT;
    fireEvent.scroll(scroller);
    expect(shown().at(-1)!.textContent).toBe('Row 250user250NoDuplicate');
    expect(table.getAttribute('aria-rowcount')).toBe('251');

    expect(screen.getByRole('button', { name: 'Duplicate handling' }).textContent).toBe('Skip them▾');
    expect(within(imp).getByText('Afterwards, delete the source file securely — it holds your passwords in readable form.')).toBeTruthy();
    const commit = held(result({ imported: 248, skipped: 2, warnings: ['row 12: RECORD_TOO_LARGE'] }));
    fake.on('import_commit', commit.handler);
    // The two duplicates are to be skipped: the button counts what the commit will write.
    fireEvent.click(button('Import 248 items', imp));
    await within(imp).findByText('Importing…');
    expect((button('Import 248 items', imp) as HTMLButtonElement).disabled).toBe(true);
    expect((button('Choose a file', imp) as HTMLButtonElement).disabled).toBe(true);
    await commit.release();
    expect(fake.callsOf('import_commit')).toEqual([{ token: 'imp-1', dedupeAction: 'skip', folderId: null }]);
    expect(toasts()).toContainEqual(['Imported 248, skipped 2, replaced 0, failed 0.', 'good']);
    expect(within(imp).queryByRole('table')).toBeNull();
    expect(within(imp).getByText('Imported 248, skipped 2, replaced 0, failed 0.')).toBeTruthy();
    expect(within(imp).getByText('row 12: RECORD_TOO_LARGE')).toBeTruthy();
  });

  it('offers no duplicate choice without duplicates and sends "skip"; failures warn; Cancel sends nothing', async () => {
    await openTab('Import & export');
    const imp = card('Import');
    await previewFile({ rows: rows(3) });
    expect(within(imp).getByText('3 items found')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Duplicate handling' })).toBeNull();
    fireEvent.click(button('Cancel', imp));
    expect(within(imp).queryByText('3 items found')).toBeNull();
    expect(fake.callsOf('import_commit')).toEqual([]);

    await previewFile({ rows: rows(3) });
    fake.on('import_commit', () => result({ imported: 2, failed: 1 }));
    fireEvent.click(button('Import 3 items', imp));
    await waitFor(() => expect(toasts()).toContainEqual(['Imported 2, skipped 0, replaced 0, failed 1.', 'warn']));
    expect(fake.callsOf('import_commit')).toEqual([{ token: 'imp-1', dedupeAction: 'skip', folderId: null }]);

    // The next file's error stands alone: the last import's outcome goes when a file is chosen.
    expect(within(imp).getByText('Imported 2, skipped 0, replaced 0, failed 1.')).toBeTruthy();
    fake.on('import_preview', () => {
      throw error('IMPORT_MALFORMED', 'import file is malformed: csv has no recognizable credential columns', {
        technical: 'csv has no recognizable credential columns',
      });
    });
    fake.dialogAnswer = '/in/bad.csv';
    fireEvent.click(button('Choose a file', imp));
    await within(imp).findByRole('alert');
    expect(within(imp).queryByText('Imported 2, skipped 0, replaced 0, failed 1.')).toBeNull();
  });

  it('asks before replacing existing items', async () => {
    await openTab('Import & export');
    const imp = card('Import');
    await previewFile({ rows: rows(4, [1, 2]) });
    expect(button('Import 2 items', imp)).toBeTruthy();
    choose('Duplicate handling', 'Import anyway as separate items');
    expect(button('Import 4 items', imp)).toBeTruthy();
    choose('Duplicate handling', 'Replace the existing item');
    fake.on('import_commit', () => result({ imported: 2, replaced: 2 }));
    fireEvent.click(button('Import 4 items', imp));
    const ask = dialog('Replace 2 existing items?');
    expect(ask.textContent).toContain('The 2 items already in this vault are overwritten with what the file holds for them.');
    fireEvent.click(button('Cancel', ask));
    expect(fake.callsOf('import_commit')).toEqual([]);
    fireEvent.click(button('Import 4 items', imp));
    fireEvent.click(button('Replace and import', dialog('Replace 2 existing items?')));
    await waitFor(() => expect(toasts()).toContainEqual(['Imported 2, skipped 0, replaced 2, failed 0.', 'good']));
    expect(fake.callsOf('import_commit')).toEqual([{ token: 'imp-1', dedupeAction: 'replace', folderId: null }]);
  });

  it('an unreadable file shows the core’s error and no preview; a failed commit closes the used preview', async () => {
    await openTab('Import & export');
    const imp = card('Import');
    // A file of the wrong format is said beside the format, with what to do.
    fake.on('import_preview', () => {
      throw error('IMPORT_MALFORMED', 'import file is malformed: csv has no recognizable credential columns', {
        technical: 'csv has no recognizable credential columns',
      });
    });
    fake.dialogAnswer = '/in/bad.csv';
    fireEvent.click(button('Choose a file', imp));
    await waitFor(() =>
      expect(within(imp).getByRole('alert').textContent).toBe(
        'This file does not read as a CSV export with a header row of titles, user names and passwords. Pick the format that matches the file under “Source format” and choose it again.',
      ),
    );
    expect(within(imp).queryByText(/items found/)).toBeNull();
    // A file that cannot be read at all is a toast.
    fake.on('import_preview', () => {
      throw error('IMPORT_MALFORMED', 'import file is malformed: file exceeds 50 MB', { technical: 'file exceeds 50 MB' });
    });
    fireEvent.click(button('Choose a file', imp));
    await waitFor(() =>
      expect(toasts()).toContainEqual(['The file is larger than 50 MB, more than one import takes. Export fewer items at a time.', 'bad']),
    );
    expect(within(imp).queryByRole('alert')).toBeNull();

    await previewFile({ rows: rows(2) });
    fake.on('import_commit', () => {
      throw error('VAULT_LOCKED', 'vault is locked');
    });
    fireEvent.click(button('Import 2 items', imp));
    await waitFor(() => expect(toasts()).toContainEqual(['The vault is locked. Unlock it and try again.', 'bad']));
    expect(within(imp).queryByText('2 items found')).toBeNull();
  });

  it('a readable export asks first, then writes after re-authentication, busy through the repeat', async () => {
    await openTab('Import & export');
    const exp = card('Export');
    expect(within(exp).getByText('Readable exports are not protected')).toBeTruthy();
    fireEvent.click(button('CSV (logins)', exp));
    const ask = dialog('Write your passwords in readable form?');
    expect(ask.textContent).toContain('The file will hold your passwords in plain text, unprotected.');
    fireEvent.click(button('Cancel', ask));
    expect(fake.dialogs).toEqual([]);

    let confirmed = false;
    const repeat = held(4);
    fake.on('export_plaintext', () => {
      if (!confirmed) throw error('REAUTH_REQUIRED', 'reauthentication required', { action: 'Confirm your passphrase to export.' });
      return repeat.handler();
    });
    fake.on('reauth', () => {
      confirmed = true;
      return true;
    });
    fake.dialogAnswer = '/out/export.json';
    fireEvent.click(button('JSON (everything)', exp));
    // Said before the file is written: what it does not hold.
    expect(dialog('Write your passwords in readable form?').textContent).toContain(
      'It does not hold attachments, the items’ history, devices and sync, shared items, emergency access, the security log or this vault’s settings.',
    );
    fireEvent.click(button('Choose location and export', dialog('Write your passwords in readable form?')));
    const reauth = await screen.findByRole('dialog', { name: 'Confirm it’s you' });
    expect(fake.dialogs).toEqual([{ kind: 'save', options: { defaultPath: 'quillfern-export.json' } }]);
    fireEvent.change(within(reauth).getByLabelText('Passphrase'), { target: { value: 'vault pass' } });
    fireEvent.click(button('Confirm', reauth));
    await within(exp).findByText('Writing the export…');
    expect((button('Markdown', exp) as HTMLButtonElement).disabled).toBe(true);
    await repeat.release();
    expect(fake.callsOf('export_plaintext')).toEqual([
      { format: 'json', destPath: '/out/export.json', includeHighRisk: false },
      { format: 'json', destPath: '/out/export.json', includeHighRisk: false },
    ]);
    expect(toasts()).toContainEqual(['Exported 4 items in readable form.', 'warn']);
    expect(within(exp).queryByText('Writing the export…')).toBeNull();
  });

  it('asks for the passphrase before the save dialog once the last confirmation is over five minutes old, and not again within five minutes', async () => {
    await openTab('Import & export', { lastUnlockedAt: new Date(Date.now() - 10 * 60_000).toISOString() });
    const exp = card('Export');
    fake.on('export_plaintext', () => 3);
    fake.on('reauth', () => true);
    fake.dialogAnswer = '/out/export.json';
    fireEvent.click(button('JSON (everything)', exp));
    fireEvent.click(button('Choose location and export', dialog('Write your passwords in readable form?')));
    const reauth = await screen.findByRole('dialog', { name: 'Confirm it’s you' });
    expect(reauth.textContent).toContain('Confirm your passphrase to write a readable export.');
    expect(fake.dialogs).toEqual([]);
    fireEvent.change(within(reauth).getByLabelText('Passphrase'), { target: { value: 'vault pass' } });
    fireEvent.click(button('Confirm', reauth));
    await waitFor(() => expect(fake.callsOf('export_plaintext')).toHaveLength(1));
    expect(fake.dialogs).toEqual([{ kind: 'save', options: { defaultPath: 'quillfern-export.json' } }]);

    // A minute later the confirmation still covers the next export.
    fireEvent.click(button('Markdown', exp));
    fireEvent.click(button('Choose location and export', dialog('Write your passwords in readable form?')));
    await waitFor(() => expect(fake.callsOf('export_plaintext')).toHaveLength(2));
    expect(screen.queryByRole('dialog', { name: 'Confirm it’s you' })).toBeNull();
    expect(fake.callsOf('reauth')).toHaveLength(1);
  });

  it('offers the seeds and hidden fields, asked anew for each export, and warns of formulas in CSV cells', async () => {
    await openTab('Import & export');
    const exp = card('Export');
    fake.on('export_plaintext', () => 2);
    fake.dialogAnswer = '/out/export.csv';
    fireEvent.click(button('CSV (logins)', exp));
    let ask = dialog('Write your passwords in readable form?');
    expect(ask.textContent).toContain('may run a cell that begins with =, +, -, @, a tab or a carriage return as a formula');
    expect(ask.textContent).toContain('hidden fields are left out');
    fireEvent.click(within(ask).getByLabelText('Include one-time-password seeds and hidden fields'));
    expect(ask.textContent).toContain('hidden fields are included');
    fireEvent.click(button('Choose location and export', ask));
    await waitFor(() => expect(fake.callsOf('export_plaintext')).toHaveLength(1));

    fireEvent.click(button('Markdown', exp));
    ask = dialog('Write your passwords in readable form?');
    expect(ask.textContent).not.toContain('as a formula');
    expect(ask.textContent).toContain('attachments, history and devices are not in it');
    expect((within(ask).getByLabelText('Include one-time-password seeds and hidden fields') as HTMLInputElement).checked).toBe(false);
    fireEvent.click(button('Choose location and export', ask));
    await waitFor(() => expect(fake.callsOf('export_plaintext')).toHaveLength(2));
    expect(fake.callsOf('export_plaintext')).toEqual([
      { format: 'csv', destPath: '/out/export.csv', includeHighRisk: true },
      { format: 'markdown', destPath: '/out/export.csv', includeHighRisk: false },
    ]);
  });
});

describe('Recovery tab', () => {
  it('counts the recovery passphrase as the core does', async () => {
    await openTab('Recovery');
    expectPassphraseRule({
      inside: () => card(/^Recovery package/), label: 'Recovery passphrase', confirmLabel: 'Confirm',
      button: 'Create recovery package', minimum: 12,
    });
  });

  it('needs 12 matching characters, writes the package and empties both fields', async () => {
    const { core } = await openTab('Recovery', { recoveryEnabled: false });
    const rec = card(/^Recovery package/);
    expect(within(rec).getByText('Not set up').className).toContain('tone-warn');
    const create = button('Create recovery package', rec) as HTMLButtonElement;
    type('Recovery passphrase', 'eleven char', rec);
    type('Confirm', 'eleven char', rec);
    expect(create.disabled).toBe(true);
    type('Recovery passphrase', 'twelve chars', rec);
    expect(within(rec).getByText('Passphrases do not match.')).toBeTruthy();
    expect(create.disabled).toBe(true);
    type('Confirm', 'twelve chars', rec);
    expect(within(rec).queryByText('Passphrases do not match.')).toBeNull();
    expect(create.disabled).toBe(false);

    const write = held(null);
    fake.on('recovery_create', write.handler);
    fake.dialogAnswer = '/r/pkg.qfrecovery';
    fireEvent.click(create);
    await within(rec).findByText('Writing the recovery package…');
    expect(create.disabled).toBe(true);
    expect(fake.dialogs).toEqual([{ kind: 'save', options: { defaultPath: 'quillfern-recovery.qfrecovery' } }]);
    core.status = { ...core.status, recoveryEnabled: true };
    await write.release();
    expect(fake.callsOf('recovery_create')).toEqual([{ destPath: '/r/pkg.qfrecovery', recoveryPassphrase: 'twelve chars' }]);
    expect(toasts()).toContainEqual(['Recovery package written.', 'good']);
    expect((within(rec).getByLabelText('Recovery passphrase') as HTMLInputElement).value).toBe('');
    expect((within(rec).getByLabelText('Confirm') as HTMLInputElement).value).toBe('');
    expect((await within(rec).findByText('Configured')).className).toContain('tone-good');
  });
});

function grant(over: Partial<EmergencyGrantView>): EmergencyGrantView {
  return {
    id: 'g1', recipientLabel: 'Partner', delaySeconds: 7 * 86_400, scope: 'full', status: 'pending',
    createdAt: '2026-05-01T10:00:00Z', activatedAt: null, availableAt: null, ...over,
  };
}

const grantRow = (label: string) => within(card('Existing grants')).getByText(label).closest('li') as HTMLElement;

describe('Emergency access tab', () => {
  it('reads the grants when the tab appears; an empty list or a failed read shows "None configured."', async () => {
    await openTab('Security');
    fake.on('emergency_list', () => {
      throw error('VAULT_LOCKED', 'vault is locked');
    });
    expect(fake.callsOf('emergency_list')).toEqual([]);
    fireEvent.click(screen.getByRole('tab', { name: 'Emergency access' }));
    await waitFor(() => expect(fake.callsOf('emergency_list')).toHaveLength(1));
    expect(within(card('Existing grants')).getByText('None configured.')).toBeTruthy();
    fake.on('emergency_list', () => [grant({ delaySeconds: 259_200 }), grant({ id: 'g2', recipientLabel: 'Sam', status: 'completed' })]);
    fireEvent.click(screen.getByRole('tab', { name: 'About' }));
    fireEvent.click(screen.getByRole('tab', { name: 'Emergency access' }));
    await within(card('Existing grants')).findByText('Sam');
    expect(fake.callsOf('emergency_list')).toHaveLength(2);
    expect(within(grantRow('Partner')).getByText('3 day wait · pending')).toBeTruthy();
    expect(within(grantRow('Partner')).getByRole('button', { name: 'Cancel' })).toBeTruthy();
    expect(within(grantRow('Sam')).queryByRole('button', { name: 'Cancel' })).toBeNull();
    fireEvent.click(button('Refresh', card('Existing grants')));
    await waitFor(() => expect(fake.callsOf('emergency_list')).toHaveLength(3));
  });

  it('says that a request is recorded here on this device and that nobody is notified', async () => {
    await openTab('Emergency access');
    const text = card('Emergency access').textContent;
    expect(text).toContain('When they ask you, record the request here on this device; the delay starts then');
    expect(text).toContain('there is no Quillfern server to notify anyone');
    expect(text).not.toContain('You are notified when they ask');
  });

  it('makes a recipient identity and sets up a grant with the trimmed key and label and the chosen wait', async () => {
    await openTab('Emergency access');
    const setup = card('Emergency access');
    const start = button('Set up emergency access', setup) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    // The key the recipient sends comes first; an identity made here comes after, with its warning.
    const text = setup.textContent ?? '';
    expect(text.indexOf('Ask your recipient for the public key of an identity of their own')).toBeLessThan(text.indexOf('No identity of their own?'));
    expect(text).toContain('The file it saves holds the recipient’s secret keys, unencrypted');
    const key = 'q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=';
    fake.on('emergency_generate_recipient', () => key);
    fake.dialogAnswer = '/id/recipient.json';
    fireEvent.click(button('Create a recipient identity', setup));
    await waitFor(() => expect((within(setup).getByLabelText('Recipient public key') as HTMLInputElement).value).toBe(key));
    expect(fake.dialogs).toEqual([{ kind: 'save', options: { defaultPath: 'quillfern-recipient-identity.json' } }]);
    expect(fake.callsOf('emergency_generate_recipient')).toEqual([{ destPath: '/id/recipient.json' }]);
    expect(toasts()).toContainEqual(['Identity file saved. Give that file to your recipient and keep no copy.', 'neutral']);
    expect(start.disabled).toBe(true);
    type('Recipient public key', `  ${key} `, setup);
    type('Who is this?', '  Partner ', setup);
    expect(screen.getByRole('button', { name: 'Waiting period' }).textContent).toBe('7 days▾');
    choose('Waiting period', '30 days');
    fake.on('emergency_create', () => grant({}));
    const reads = fake.callsOf('emergency_list').length;
    fireEvent.click(start);
    await waitFor(() => expect(toasts()).toContainEqual(['Emergency access configured.', 'good']));
    expect(fake.callsOf('emergency_create')).toEqual([{ recipientPublicB64: key, label: 'Partner', delaySeconds: 2_592_000 }]);
    expect((within(setup).getByLabelText('Recipient public key') as HTMLInputElement).value).toBe('');
    expect((within(setup).getByLabelText('Who is this?') as HTMLInputElement).value).toBe('');
    await waitFor(() => expect(fake.callsOf('emergency_list').length).toBeGreaterThan(reads));
  });

  it('records a request, shows the wait left, and releases the package once the wait is over', async () => {
    const soon = new Date(Date.now() + (2 * 86_400 + 3 * 3600 + 30) * 1000).toISOString();
    const past = new Date(Date.now() - 60_000).toISOString();
    let grants = [
      grant({ id: 'g1', recipientLabel: 'Partner' }),
      grant({ id: 'g2', recipientLabel: 'Sam', status: 'requested', activatedAt: past, availableAt: soon }),
      grant({ id: 'g3', recipientLabel: 'Alex', status: 'requested', activatedAt: past, availableAt: past }),
    ];
    fake.on('emergency_list', () => grants);
    await openTab('Security');
    fake.on('emergency_list', () => grants);
    fireEvent.click(screen.getByRole('tab', { name: 'Emergency access' }));
    await within(card('Existing grants')).findByText('Partner');

    expect(within(grantRow('Partner')).queryByRole('button', { name: 'Release package' })).toBeNull();
    expect(within(grantRow('Sam')).queryByRole('button', { name: 'Record a request' })).toBeNull();
    expect(within(grantRow('Sam')).getByText('2 days 3 hours left to refuse; after that the package can be released.')).toBeTruthy();
    expect((within(grantRow('Sam')).getByRole('button', { name: 'Release package' }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(grantRow('Alex')).getByText('The waiting period is over: the package can be released.')).toBeTruthy();

    fake.on('emergency_request', () => {
      grants = grants.map((g) => (g.id === 'g1' ? { ...g, status: 'requested', activatedAt: past, availableAt: soon } : g));
      return grants[0];
    });
    fireEvent.click(within(grantRow('Partner')).getByRole('button', { name: 'Record a request' }));
    await within(grantRow('Partner')).findByText(/left to refuse/);
    expect(fake.callsOf('emergency_request')).toEqual([{ grantId: 'g1' }]);

    const release = held(null);
    fake.on('emergency_export', release.handler);
    fireEvent.click(within(grantRow('Alex')).getByRole('button', { name: 'Release package' }));
    const ask = dialog('Release the emergency package to Alex?');
    expect(ask.textContent).toContain('Once written it cannot be taken back');
    fake.dialogAnswer = '/out/alex.json';
    fireEvent.click(button('Choose location and release', ask));
    await within(card('Existing grants')).findByText('Writing the package…');
    expect(fake.dialogs.at(-1)).toEqual({ kind: 'save', options: { defaultPath: 'quillfern-emergency-package.json' } });
    grants = grants.map((g) => (g.id === 'g3' ? { ...g, status: 'completed' } : g));
    await release.release();
    expect(fake.callsOf('emergency_export')).toEqual([{ grantId: 'g3', destPath: '/out/alex.json' }]);
    expect(toasts()).toContainEqual(['Emergency package written. Give it to your recipient.', 'good']);
    await waitFor(() => expect(within(grantRow('Alex')).queryByRole('button', { name: 'Cancel' })).toBeNull());
  });

  it('asks before cancelling a grant', async () => {
    let grants = [grant({})];
    await openTab('Security');
    fake.on('emergency_list', () => grants);
    fireEvent.click(screen.getByRole('tab', { name: 'Emergency access' }));
    await within(card('Existing grants')).findByText('Partner');
    fake.on('emergency_cancel', () => {
      grants = [grant({ status: 'cancelled' })];
      return null;
    });
    fireEvent.click(within(grantRow('Partner')).getByRole('button', { name: 'Cancel' }));
    const ask = dialog('Cancel emergency access for Partner?');
    expect(ask.textContent).toContain('This cannot be undone');
    fireEvent.click(button('Keep it', ask));
    expect(fake.callsOf('emergency_cancel')).toEqual([]);
    fireEvent.click(within(grantRow('Partner')).getByRole('button', { name: 'Cancel' }));
    fireEvent.click(button('Cancel the grant', dialog('Cancel emergency access for Partner?')));
    await waitFor(() => expect(toasts()).toContainEqual(['Grant cancelled.', 'good']));
    expect(fake.callsOf('emergency_cancel')).toEqual([{ grantId: 'g1' }]);
    await within(grantRow('Partner')).findByText('7 day wait · cancelled');
  });
});

describe('grant and preview arithmetic', () => {
  it.each([
    [0, '0 seconds'],
    [1, '1 second'],
    [59, '59 seconds'],
    [60, '1 minute'],
    [3599, '59 minutes'],
    [3600, '1 hour'],
    [3660, '1 hour 1 minute'],
    [86_400, '1 day'],
    [7 * 86_400 - 1, '6 days 23 hours'],
  ])('%i seconds left read "%s"', (seconds, text) => {
    expect(remainingText(seconds)).toBe(text);
  });

  it('rounds the wait to whole days, counts the seconds left up, and builds only the rows in view', () => {
    const requested = grant({ status: 'requested', delaySeconds: 100_000, availableAt: '2026-05-08T10:00:00Z' });
    expect(grantLine(requested)).toMatch(/^1 day wait · requested · available /);
    expect(grantLine(grant({ delaySeconds: 259_200 }))).toBe('3 day wait · pending');
    const at = Date.parse('2026-05-08T10:00:00Z');
    expect(secondsLeft(requested, at - 1500)).toBe(2);
    expect(secondsLeft(requested, at + 1)).toBe(0);
    expect(secondsLeft(grant({}), at)).toBeNull();
    expect(previewWindow(0, 320, 3)).toEqual({ first: 0, count: 3 });
    expect(previewWindow(0, 320, 100_000)).toEqual({ first: 0, count: 21 });
    expect(previewWindow(99_990 * PREVIEW_ROW_HEIGHT, 320, 100_000)).toEqual({ first: 99_984, count: 16 });
    const preview = { token: 't', format: 'generic_csv', rows: rows(3, [0, 1]), warnings: [] };
    expect(importButtonText(preview, 'skip')).toBe('Import 1 item');
    expect(importButtonText(preview, 'replace')).toBe('Import 3 items');
  });
});
