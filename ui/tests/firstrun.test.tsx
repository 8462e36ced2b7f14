import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { vaultStore } from '../src/store';
import { fake } from './fakeBridge';
import { error, status } from './fixtures';
import { expectPassphraseRule } from './passphrases';
import { renderApp, serveStatus } from './render';

const NO_VAULT_THERE = 'No vault was found. Choose a vault’s folder (the one that holds vault.db), or create a vault.';
const click = (name: string) => fireEvent.click(screen.getByRole('button', { name }));
const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

async function toPassphraseStep(name: string) {
  serveStatus(() => status({ state: 'none', vaultId: null }));
  fake.on('estimate_strength', () => ({ score: 3, guessesLog10: 10, crackTimeDisplay: '3 years', warning: null, suggestions: [] }));
  renderApp();
  fireEvent.click(await screen.findByRole('button', { name: 'Create a vault' }));
  // The name is sealed in the vault; nothing outside it keeps a copy.
  expect(screen.getByText('Stored encrypted inside the vault, never in a filename.').tagName).toBe('P');
  type('Vault name', name);
  click('Continue');
}

describe('first run', () => {
  it('holds "Continue" until 8 characters, a matching confirmation and the acknowledgement', async () => {
    await toPassphraseStep('Home');
    type('Passphrase', 'seven77');
    type('Confirm passphrase', 'seven77');
    fireEvent.click(screen.getByLabelText('I understand that losing this passphrase means losing access to the vault.'));
    expect(screen.getByText('Use at least 8 characters.')).toBeTruthy();
    expect(button('Continue').disabled).toBe(true);
    // Counted as the core counts: four emoji are eight UTF-16 units but four characters.
    type('Passphrase', '🔑🔑🔑🔑');
    type('Confirm passphrase', '🔑🔑🔑🔑');
    expect(screen.getByText('Use at least 8 characters.')).toBeTruthy();
    expect(button('Continue').disabled).toBe(true);
    type('Confirm passphrase', 'seven77');
    type('Passphrase', 'eight888');
    expect(screen.getByRole('alert').textContent).toBe('Passphrases do not match.');
    expect(button('Continue').disabled).toBe(true);
    type('Confirm passphrase', 'eight888');
    expect(screen.queryByText('Use at least 8 characters.')).toBeNull();
    expect(button('Continue').disabled).toBe(false);
  });

  it('counts the passphrase as the core does', async () => {
    await toPassphraseStep('Home');
    fireEvent.click(screen.getByLabelText('I understand that losing this passphrase means losing access to the vault.'));
    expectPassphraseRule({
      inside: () => document.body, label: 'Passphrase', confirmLabel: 'Confirm passphrase', button: 'Continue', minimum: 8,
    });
  });

  it('asks once before a passphrase the estimate rates lowest, and goes on only when told to', async () => {
    await toPassphraseStep('Home');
    fake.on('estimate_strength', (args) => ({
      score: args.password === 'password' ? 0 : 3, guessesLog10: 1, crackTimeDisplay: 'instant', warning: null, suggestions: [],
    }));
    type('Passphrase', 'password');
    type('Confirm passphrase', 'password');
    fireEvent.click(screen.getByLabelText('I understand that losing this passphrase means losing access to the vault.'));
    await act(async () => click('Continue'));
    expect(await screen.findByText('This passphrase is among the easiest to guess. Use it anyway?')).toBeTruthy();
    click('Choose another');
    await waitFor(() => expect(screen.queryByText('This passphrase is among the easiest to guess. Use it anyway?')).toBeNull());
    expect(screen.getByRole('heading', { name: 'Choose a passphrase' })).toBeTruthy();
    await act(async () => click('Continue'));
    await screen.findByText('This passphrase is among the easiest to guess. Use it anyway?');
    click('Use it anyway');
    expect(await screen.findByRole('heading', { name: 'Unlock method' })).toBeTruthy();
    expect(fake.callsOf('estimate_strength').at(-1)).toEqual({ password: 'password', context: [] });
  });

  it('creates a blank-named vault as "My Vault", and goes on when the credential store fails', async () => {
    await toPassphraseStep('   ');
    fake.on('vault_create', () => status({ state: 'unlocked' }));
    fake.on('os_unlock_enable', () => {
      throw error('NOT_CONFIGURED', 'feature not configured: credential store: no Secret Service');
    });
    type('Passphrase', 'correct horse');
    type('Confirm passphrase', 'correct horse');
    fireEvent.click(screen.getByLabelText('I understand that losing this passphrase means losing access to the vault.'));
    await act(async () => click('Continue'));
    // The step starts with the keyboard on its first control, not on the page.
    const osUnlock = screen.getByRole('switch', { name: 'Also allow unlocking with this computer’s credential store' });
    // This is a Linux program: the hint names the store it uses there, and no other system's.
    expect(screen.getByText('Uses your desktop’s Secret Service (GNOME Keyring or KDE Wallet). Anyone who can log into this account can then open the vault.')).toBeTruthy();
    await waitFor(() => expect(document.activeElement).toBe(osUnlock));
    fireEvent.click(osUnlock);
    await act(async () => click('Create vault'));
    expect(fake.callsOf('vault_create')).toEqual([
      { request: { displayName: 'My Vault', passphrase: 'correct horse', parentDir: null } },
    ]);
    expect(fake.callsOf('os_unlock_enable')).toEqual([{ passphrase: 'correct horse' }]);
    expect(vaultStore.getState().toasts.map((t) => [t.tone, t.message])).toEqual([
      ['warn', 'Vault created, but this system’s credential store was unavailable.'],
    ]);
    expect(await screen.findByRole('heading', { name: 'Recovery' })).toBeTruthy();
    click('Continue');
    click('Continue');
    serveStatus(() => status({ state: 'unlocked' }));
    fake.on('folders_list', () => []);
    fake.on('tags_list', () => []);
    fake.on('sync_status', () => ({
      enabled: false, adapter: null, target: null, lastSyncedAt: null, pendingPush: 0, unresolvedConflicts: 0, lastError: null, lastRunRejected: 0,
    }));
    click('Open the vault');
    expect(await screen.findByText('Unlocked')).toBeTruthy();
  });

  it('writes the recovery package from the recovery step, with its own passphrase of 12 characters', async () => {
    await toPassphraseStep('Home');
    fake.on('vault_create', () => status({ state: 'unlocked' }));
    type('Passphrase', 'correct horse');
    type('Confirm passphrase', 'correct horse');
    fireEvent.click(screen.getByLabelText('I understand that losing this passphrase means losing access to the vault.'));
    await act(async () => click('Continue'));
    await act(async () => click('Create vault'));
    await screen.findByRole('heading', { name: 'Recovery' });
    const passphrase = screen.getByLabelText('Recovery passphrase');
    await waitFor(() => expect(document.activeElement).toBe(passphrase));
    type('Recovery passphrase', 'eleven char');
    type('Confirm recovery passphrase', 'eleven char');
    expect(button('Create recovery package').disabled).toBe(true);
    expect(screen.getByText('Use at least 12 characters.')).toBeTruthy();

    let refuse = true;
    fake.on('recovery_create', () => {
      if (refuse) throw error('STORAGE_FULL', 'not enough storage space', { action: 'Free some disk space, then retry.' });
      return null;
    });
    type('Recovery passphrase', 'twelve chars');
    type('Confirm recovery passphrase', 'twelve chars');
    fake.dialogAnswer = '/media/usb/quillfern-recovery.qfrecovery';
    await act(async () => click('Create recovery package'));
    expect(fake.dialogs.at(-1)).toEqual({ kind: 'save', options: { defaultPath: 'quillfern-recovery.qfrecovery' } });
    expect(screen.getByRole('alert').textContent).toBe('The disk is full. Free some space, then try again.');
    refuse = false;
    await act(async () => click('Create recovery package'));
    expect(fake.callsOf('recovery_create').at(-1)).toEqual({
      destPath: '/media/usb/quillfern-recovery.qfrecovery', recoveryPassphrase: 'twelve chars',
    });
    expect(await screen.findByText('Recovery package written.')).toBeTruthy();
    expect(screen.queryByLabelText('Recovery passphrase')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Set up later' })).toBeNull();
    click('Continue');
    expect(await screen.findByRole('heading', { name: 'Privacy defaults' })).toBeTruthy();
  });

  it('keeps what was typed when creation fails and shows the message', async () => {
    await toPassphraseStep('Home');
    fake.on('vault_create', () => {
      throw error('INVALID_INPUT', 'invalid input: a vault already exists in this location', {
        technical: 'a vault already exists in this location',
      });
    });
    type('Passphrase', 'correct horse');
    type('Confirm passphrase', 'correct horse');
    fireEvent.click(screen.getByLabelText('I understand that losing this passphrase means losing access to the vault.'));
    await act(async () => click('Continue'));
    await act(async () => click('Create vault'));
    expect(screen.getByRole('alert').textContent).toBe('A vault is already in that folder. Choose an empty folder.');
    click('Back');
    expect((screen.getByLabelText('Passphrase') as HTMLInputElement).value).toBe('correct horse');
  });

  it('opens an existing vault folder, or says why not', async () => {
    serveStatus(() => status({ state: 'none', vaultId: null }));
    fake.on('vault_select', ({ path }) => {
      if (path === '/tmp/empty') throw error('NO_VAULT', 'no vault is open');
      return status();
    });
    renderApp();
    fake.dialogAnswer = '/tmp/empty';
    await act(async () => fireEvent.click(await screen.findByRole('button', { name: 'Open an existing vault' })));
    expect(screen.getByRole('alert').textContent).toBe(NO_VAULT_THERE);

    fake.dialogAnswer = '/tmp/vault-1a2b3c4d';
    serveStatus(() => status());
    await act(async () => click('Open an existing vault'));
    expect(await screen.findByRole('heading', { name: 'Vault locked' })).toBeTruthy();
  });
});

describe('restoring a backup before any vault exists', () => {
  const original = '/home/u/.local/share/quillfern/vaults/vault-1a2b3c4d';
  const copy = '/home/u/.local/share/quillfern/vaults/restored-5e6f7a8b';
  const known = (path: string) => ({ vaultId: 'v1', path, createdAt: '2026-05-01T10:00:00Z', lastOpenedAt: null });

  it('chooses the file, checks it with its passphrase, restores it and ends on the unlock screen of the copy', async () => {
    let current = status({ state: 'none', vaultId: null, vaultPath: null });
    let registry = [known(original)];
    fake.on('vault_bootstrap', () => [registry, current]);
    fake.on('vault_status', () => current);
    let n = 0;
    fake.on('restore_preview', () => ({
      token: `tok-${++n}`, vaultId: 'v1', createdAt: '2026-05-01T10:00:00Z', appVersion: '0.1.0', records: 3,
      folders: 1, tags: 0, attachments: 2, revisions: 0, auditEvents: 4,
    }));
    let refuse = true;
    fake.on('restore_to_new', () => {
      if (refuse) throw error('STORAGE_FULL', 'not enough storage space', { action: 'Free some disk space, then retry.' });
      registry = [known(original), known(copy)];
      current = status({ state: 'locked', vaultId: 'v1', vaultPath: copy });
      return current;
    });
    renderApp();
    fake.dialogAnswer = '/media/usb/quillfern-vault.qfvbackup';
    await act(async () => fireEvent.click(await screen.findByRole('button', { name: 'Restore from backup' })));
    expect(fake.dialogs).toEqual([
      { kind: 'open', options: { title: 'Choose a Quillfern backup', multiple: false, directory: false } },
    ]);
    expect(await screen.findByRole('heading', { name: 'Restore from backup' })).toBeTruthy();
    expect((screen.getByLabelText('Backup file') as HTMLInputElement).value).toBe('/media/usb/quillfern-vault.qfvbackup');
    expect(button('Check this backup').disabled).toBe(true);

    // Checked from the keyboard: Enter in the passphrase field.
    type('Backup passphrase', 'backup words apart');
    await act(async () => fireEvent.submit(screen.getByLabelText('Backup passphrase')));
    expect(fake.callsOf('restore_preview')).toEqual([
      { path: '/media/usb/quillfern-vault.qfvbackup', backupPassphrase: 'backup words apart' },
    ]);
    expect(screen.getByText(/^3 items · created /)).toBeTruthy();
    expect(screen.getByText('Integrity verified.')).toBeTruthy();
    expect(
      screen.getByText('The restored vault opens with the passphrase the vault had when the backup was made, not with the backup passphrase.'),
    ).toBeTruthy();
    await waitFor(() => expect(document.activeElement).toBe(button('Restore into a new vault')));

    // A failed restore spends the check: the message shows and the backup is checked again.
    await act(async () => click('Restore into a new vault'));
    expect(screen.getByRole('alert').textContent).toBe('The disk is full. Free some space, then try again.');
    expect(screen.queryByRole('button', { name: 'Restore into a new vault' })).toBeNull();
    refuse = false;
    await act(async () => click('Check this backup'));
    await act(async () => click('Restore into a new vault'));
    expect(fake.callsOf('restore_to_new')).toEqual([{ token: 'tok-1' }, { token: 'tok-2' }]);

    expect(await screen.findByRole('heading', { name: 'Vault locked' })).toBeTruthy();
    expect(
      await screen.findByText((_, el) => el?.tagName === 'P' && el.textContent === 'Vault: restored-5e6f7a8b'),
    ).toBeTruthy();
    expect(await screen.findByRole('button', { name: 'Vault to open' })).toBeTruthy();
    expect(vaultStore.getState().toasts.map((t) => [t.tone, t.message])).toContainEqual(['good', 'Restored into a new vault.']);
  });
});
