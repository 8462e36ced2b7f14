import { readFileSync } from 'node:fs';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import type { VaultSettings, VaultStatus } from '../src/client/schemas';
import { createSaveQueue } from '../src/screens/settings/saveQueue';
import { rotationRun } from '../src/screens/settings/rotation';
import { vaultStore } from '../src/store';
import { fake } from './fakeBridge';
import { error, status } from './fixtures';
import { expectPassphraseRule, expectWeakPassphraseAsked } from './passphrases';
import { renderApp, serveStatus } from './render';

const DEFAULTS: VaultSettings = {
  reauthForReveal: false, reauthForExport: true, attachmentLimitMb: 100, revisionKeep: 20, revisionDays: 90,
  trashRetentionDays: 30, confirmExternalLinks: true, showRecent: true, lockOnMinimise: false, lockOnSleep: true,
};

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * A core that keeps the settings and the two timings: settings_set stores its arguments when it
 * completes (as the real core does when it gets the vault), so a slow call lands after a fast one.
 */
function serveCore(initial: Partial<VaultStatus> = {}, stored: Partial<VaultSettings> = {}) {
  const core = {
    status: status({ state: 'unlocked', displayName: 'Home', ...initial }),
    settings: { ...DEFAULTS, ...stored },
    /** Holds the next save until the returned function is called. */
    holdNextSave() {
      let release = () => {};
      held.push(new Promise<void>((resolve) => (release = resolve)));
      return () => release();
    },
  };
  const held: Promise<void>[] = [];
  serveStatus(() => core.status);
  fake.on('settings_get', () => core.settings);
  fake.on('settings_set', async (args) => {
    await held.shift();
    const { settings, lockTimeoutSeconds, clipboardClearSeconds } = args as {
      settings: VaultSettings; lockTimeoutSeconds: number; clipboardClearSeconds: number;
    };
    core.settings = settings;
    core.status = { ...core.status, lockTimeoutSeconds, clipboardClearSeconds };
    return null;
  });
  fake.on('rotation_status', () => null);
  fake.on('folders_list', () => []);
  fake.on('tags_list', () => []);
  fake.on('sync_status', () => ({
    enabled: false, adapter: null, target: null, lastSyncedAt: null, pendingPush: 0, unresolvedConflicts: 0, lastError: null, lastRunRejected: 0,
  }));
  return core;
}

const WRONG = 'That passphrase is not correct. Check it (and Caps Lock) and try again.';
const toasts = () => vaultStore.getState().toasts.map((t) => [t.message, t.tone]);
const toastTexts = () => vaultStore.getState().toasts.map((t) => t.message);
const card = (title: string) => screen.getByRole('heading', { name: title }).closest('.card') as HTMLElement;
const button = (name: string, inside?: HTMLElement) => (inside ? within(inside) : screen).getByRole('button', { name });
const statusReads = () => fake.callsOf('vault_status').length;

async function openSettings(initial: Partial<VaultStatus> = {}, stored: Partial<VaultSettings> = {}) {
  const core = serveCore(initial, stored);
  const view = renderApp('/settings');
  await screen.findByRole('heading', { name: 'Locking' });
  return { core, ...view };
}

function choose(selectName: string, option: string) {
  fireEvent.click(screen.getByRole('button', { name: selectName }));
  fireEvent.click(within(screen.getByRole('listbox', { name: selectName })).getByRole('button', { name: option }));
}

const saves = () => fake.callsOf('settings_set');

beforeEach(() => {
  rotationRun.setState({ vaultId: null, running: false, progress: null });
});

describe('settings frame', () => {
  it('shows only "Loading…" until the status and the settings are read, then seven tabs with Security first', async () => {
    const core = serveCore();
    let release: () => void = () => {};
    fake.on('settings_get', () => new Promise((resolve) => (release = () => resolve(core.settings))));
    renderApp('/settings');
    expect(await screen.findByText('Loading…')).toBeTruthy();
    expect(screen.queryByRole('tab')).toBeNull();
    await act(async () => release());
    const tabs = await screen.findAllByRole('tab');
    expect(tabs.map((t) => t.textContent)).toEqual([
      'Security', 'Backup', 'Import & export', 'Recovery', 'Emergency access', 'Sharing', 'About',
    ]);
    expect(screen.getByRole('tab', { name: 'Security' }).getAttribute('aria-selected')).toBe('true');
    expect(screen.getByRole('heading', { name: 'Key rotation' })).toBeTruthy();
  });

  it('walks the tabs with the arrow keys, the focus following; each tab shows its own cards', async () => {
    await openSettings();
    fake.on('emergency_list', () => []);
    const security = screen.getByRole('tab', { name: 'Security' });
    security.focus();
    fireEvent.keyDown(security, { key: 'ArrowRight' });
    const backup = screen.getByRole('tab', { name: 'Backup' });
    expect(backup.getAttribute('aria-selected')).toBe('true');
    expect(document.activeElement).toBe(backup);
    expect(within(screen.getByRole('tabpanel')).getByRole('heading', { name: 'Create a backup' })).toBeTruthy();
    fireEvent.keyDown(backup, { key: 'ArrowLeft' });
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowLeft' });
    expect(document.activeElement).toBe(screen.getByRole('tab', { name: 'About' }));
    for (const [name, heading] of [
      ['Import & export', 'Import'],
      ['Recovery', /^Recovery package/],
      ['Emergency access', 'Existing grants'],
    ] as const) {
      fireEvent.click(screen.getByRole('tab', { name }));
      expect(within(screen.getByRole('tabpanel')).getByRole('heading', { name: heading })).toBeTruthy();
    }
  });

  it('is reached from the sidebar', async () => {
    serveCore();
    fake.on('records_list', () => []);
    renderApp('/');
    fireEvent.click(await screen.findByRole('button', { name: 'Settings' }));
    expect(await screen.findByRole('heading', { name: 'Settings', level: 1 })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Settings' }).getAttribute('aria-current')).toBe('page');
  });

  it.each([
    [
      'a full status',
      {
        displayName: 'Home', deviceCount: 3, lastUnlockedAt: '2026-02-03T04:05:06Z', lastBackupAt: '2026-01-02T03:04:05Z',
        keyRotationStatus: 'master_rotated', syncEnabled: true,
      },
      [
        'Home', '3', new Date('2026-02-03T04:05:06Z').toLocaleString(), new Date('2026-01-02T03:04:05Z').toLocaleString(),
        'The master key was rotated. Turn system unlock on again and create a new recovery package, if you use them.', 'Enabled',
      ],
    ],
    [
      'an empty status',
      { displayName: null, deviceCount: 1, lastUnlockedAt: null, lastBackupAt: null, keyRotationStatus: 'idle', syncEnabled: false },
      ['—', '1', '—', 'Never', 'No rotation is running.', 'Disabled'],
    ],
  ])('the About tab shows the version, the six facts of %s and the notice', async (_, fields, values) => {
    await openSettings(fields as Partial<VaultStatus>);
    fireEvent.click(screen.getByRole('tab', { name: 'About' }));
    const facts = [...card('About this vault').querySelectorAll('.fact')].map((f) => [
      f.querySelector('dt')?.textContent, f.querySelector('dd')?.textContent,
    ]);
    const version = /product_version = "([^"]+)"/.exec(readFileSync('../base/version.hpp', 'utf8'))![1];
    expect(facts).toEqual([
      ['Version', version],
      ...['Name', 'Devices trusted', 'Last unlocked', 'Last backup', 'Key rotation', 'Sync'].map((fact, i) => [fact, values[i]]),
    ]);
    expect(screen.getByText('What this app protects, and what it does not')).toBeTruthy();
  });
});

describe('saving settings', () => {
  const SWITCHES: [string, keyof VaultSettings][] = [
    ['Lock when the computer sleeps', 'lockOnSleep'],
    ['Lock when the window is minimised', 'lockOnMinimise'],
    ['Ask for the passphrase before revealing a hidden value', 'reauthForReveal'],
    ['Ask for the passphrase before exporting or permanently deleting', 'reauthForExport'],
    ['Confirm before opening a website', 'confirmExternalLinks'],
    ['Show recently used items', 'showRecent'],
  ];

  it('each switch saves the whole settings object with its key flipped and the two choices', async () => {
    // Keys without a control travel back with their last-read values.
    const stored = { attachmentLimitMb: 250, revisionKeep: 7, revisionDays: 12, trashRetentionDays: 3 };
    const { core } = await openSettings({ lockTimeoutSeconds: 900, clipboardClearSeconds: 10 }, stored);
    for (const [label, key] of SWITCHES) {
      const before = core.settings[key] as boolean;
      const control = screen.getByRole('switch', { name: label });
      expect(control.getAttribute('aria-checked')).toBe(String(before));
      const count = saves().length;
      fireEvent.click(control);
      expect(control.getAttribute('aria-checked')).toBe(String(!before));
      await waitFor(() => expect(saves()).toHaveLength(count + 1));
      expect(saves().at(-1)).toEqual({
        settings: { ...core.settings, [key]: !before },
        lockTimeoutSeconds: 900,
        clipboardClearSeconds: 10,
      });
      await waitFor(() => expect(core.settings[key]).toBe(!before));
      expect(Object.keys((saves().at(-1) as { settings: object }).settings)).toHaveLength(10);
    }
    expect(core.settings).toMatchObject(stored);
    expect(toasts()).toContainEqual(['Settings saved.', 'good']);
  });

  it('the selects save their choice; "Never" warns; a timeout without a choice shows no label', async () => {
    const { core } = await openSettings({ lockTimeoutSeconds: 120 });
    const lock = screen.getByRole('button', { name: 'Auto-lock timeout' });
    expect(lock.textContent).toBe('▾');
    choose('Auto-lock timeout', 'After 1 minute');
    await waitFor(() => expect(saves().at(-1)).toMatchObject({ lockTimeoutSeconds: 60, clipboardClearSeconds: 30 }));
    expect(screen.queryByText(/With auto-lock off/)).toBeNull();
    choose('Auto-lock timeout', 'Never (not recommended)');
    expect(screen.getByText(/With auto-lock off, the vault stays open until you lock it or quit\./)).toBeTruthy();
    await waitFor(() => expect(saves().at(-1)).toMatchObject({ lockTimeoutSeconds: 0 }));
    choose('Clipboard clear delay', '2 minutes');
    await waitFor(() => expect(saves().at(-1)).toMatchObject({ lockTimeoutSeconds: 0, clipboardClearSeconds: 120 }));
    await waitFor(() => expect(core.status.clipboardClearSeconds).toBe(120));
    // After the read that follows the saves, the selects show what the core holds.
    await waitFor(() => expect(screen.getByRole('button', { name: 'Clipboard clear delay' }).textContent).toBe('2 minutes▾'));
    expect(screen.getByRole('button', { name: 'Auto-lock timeout' }).textContent).toBe('Never (not recommended)▾');
  });

  it('a failed save shows its toast; the switch and the choice keep what the user gave them', async () => {
    await openSettings();
    fake.on('settings_set', () => {
      throw error('INTERNAL', 'internal error: database: disk I/O error', { technical: 'database: disk I/O error' });
    });
    fireEvent.click(screen.getByRole('switch', { name: 'Show recently used items' }));
    choose('Clipboard clear delay', '10 seconds');
    await waitFor(() => expect(saves()).toHaveLength(2));
    await waitFor(() => expect(toasts()).toContainEqual([
      'Something went wrong inside the program (database: disk I/O error). Try again; if it keeps happening, restart the program.',
      'bad',
    ]));
    expect(toastTexts()).not.toContain('Settings saved.');
    expect(screen.getByRole('switch', { name: 'Show recently used items' }).getAttribute('aria-checked')).toBe('false');
    expect(screen.getByRole('button', { name: 'Clipboard clear delay' }).textContent).toBe('10 seconds▾');
  });

  it('quick changes are saved one after the other: a slow first save never lands after a later one', async () => {
    const { core, client } = await openSettings();
    const releaseFirst = core.holdNextSave();
    fireEvent.click(screen.getByRole('switch', { name: 'Lock when the window is minimised' }));
    choose('Auto-lock timeout', 'After 1 hour');
    // A read while the first save is on its way (the window regained focus) still has the old
    // timeout; it must not put the choice back, or the next save would carry it.
    const readsBefore = statusReads();
    await act(async () => {
      await client.invalidateQueries({ queryKey: ['status'] });
      await sleep(20); // the cache tells the screen on a later tick
    });
    expect(statusReads()).toBe(readsBefore + 1);
    expect(screen.getByRole('button', { name: 'Auto-lock timeout' }).textContent).toBe('After 1 hour▾');
    fireEvent.click(screen.getByRole('switch', { name: 'Confirm before opening a website' }));
    // The later saves wait for the first to be answered.
    await sleep(20);
    expect(saves()).toHaveLength(1);
    await act(async () => releaseFirst());
    await waitFor(() => expect(saves()).toHaveLength(3));
    const final = { settings: { ...DEFAULTS, lockOnMinimise: true, confirmExternalLinks: false }, lockTimeoutSeconds: 3600, clipboardClearSeconds: 30 };
    expect(saves()).toEqual([
      { settings: { ...DEFAULTS, lockOnMinimise: true }, lockTimeoutSeconds: 300, clipboardClearSeconds: 30 },
      { settings: { ...DEFAULTS, lockOnMinimise: true }, lockTimeoutSeconds: 3600, clipboardClearSeconds: 30 },
      final,
    ]);
    await waitFor(() => expect(statusReads()).toBeGreaterThan(readsBefore + 1));
    expect(core.settings).toEqual(final.settings);
    expect(core.status.lockTimeoutSeconds).toBe(3600);
    // Read once the line is empty, so the screen shows the last values throughout.
    expect(screen.getByRole('button', { name: 'Auto-lock timeout' }).textContent).toBe('After 1 hour▾');
    expect(screen.getByRole('switch', { name: 'Lock when the window is minimised' }).getAttribute('aria-checked')).toBe('true');
    expect(screen.getByRole('switch', { name: 'Confirm before opening a website' }).getAttribute('aria-checked')).toBe('false');
  });

  it('the save queue runs tasks in order whatever their outcome and reports when it is empty', async () => {
    const order: string[] = [];
    let idle = 0;
    const queue = createSaveQueue(() => (idle += 1));
    const slow = queue.push(async () => {
      await sleep(30);
      order.push('slow');
      throw new Error('refused');
    });
    const fast = queue.push(async () => void order.push('fast'));
    expect(queue.busy()).toBe(true);
    await Promise.all([slow, fast]);
    expect(order).toEqual(['slow', 'fast']);
    expect(idle).toBe(1);
    expect(queue.busy()).toBe(false);
  });
});

describe('passphrase and system unlock', () => {
  it('upgrades the key derivation with the shared current passphrase; the notice goes once current', async () => {
    const { core } = await openSettings({ kdfCurrent: false });
    const passphrase = card('Passphrase');
    expect(within(passphrase).getByText('Stronger settings are available')).toBeTruthy();
    const fields = within(passphrase).getAllByPlaceholderText('Current passphrase');
    expect(fields).toHaveLength(2);
    fireEvent.change(fields[0]!, { target: { value: 'correct horse' } });
    expect((fields[1] as HTMLInputElement).value).toBe('correct horse');
    fake.on('kdf_upgrade', () => {
      throw error('INVALID_PASSPHRASE', 'incorrect passphrase');
    });
    fireEvent.click(button('Upgrade', passphrase));
    // Said beside the field it was typed into, not in a toast.
    await waitFor(() => expect(within(passphrase).getAllByRole('alert').map((a) => a.textContent)).toContain(WRONG));
    expect(toastTexts()).not.toContain(WRONG);
    const reads = statusReads();
    fake.on('kdf_upgrade', () => {
      core.status = { ...core.status, kdfCurrent: true };
      return null;
    });
    fireEvent.click(button('Upgrade', passphrase));
    await waitFor(() => expect(toasts()).toContainEqual(['Key-derivation settings upgraded.', 'good']));
    expect(fake.callsOf('kdf_upgrade').at(-1)).toEqual({ passphrase: 'correct horse' });
    await waitFor(() => expect(within(passphrase).queryByText('Stronger settings are available')).toBeNull());
    expect(statusReads()).toBeGreaterThan(reads);
    // Emptied once used: no passphrase stays typed in the system-unlock field below.
    expect((within(passphrase).getByPlaceholderText('Current passphrase') as HTMLInputElement).value).toBe('');
    expect(within(passphrase).queryByRole('alert')).toBeNull();
  });

  it('turns system unlock on and off, with the badge from the status and the failure toasts', async () => {
    const { core } = await openSettings();
    const passphrase = card('Passphrase');
    expect(within(passphrase).getByText('Off')).toBeTruthy();
    fireEvent.change(within(passphrase).getByPlaceholderText('Current passphrase'), { target: { value: 'correct horse' } });
    fake.on('os_unlock_enable', () => {
      throw error('NOT_CONFIGURED', 'feature not configured: credential store: no Secret Service', {
        technical: 'credential store: no Secret Service',
      });
    });
    fireEvent.click(button('Turn on', passphrase));
    await waitFor(() =>
      expect(toasts()).toContainEqual([
        'This computer’s credential store is not available (no Secret Service). Your passphrase still opens the vault.',
        'bad',
      ]),
    );
    fake.on('os_unlock_enable', () => {
      core.status = { ...core.status, osUnlockEnabled: true };
      return null;
    });
    fireEvent.click(button('Turn on', passphrase));
    await waitFor(() => expect(within(passphrase).getByText('On').className).toContain('tone-good'));
    expect(fake.callsOf('os_unlock_enable').at(-1)).toEqual({ passphrase: 'correct horse' });
    expect(toasts()).toContainEqual(['System unlock enabled.', 'good']);

    fake.on('os_unlock_disable', () => {
      throw error('INTERNAL', 'internal error: database: locked', { severity: 'warning', technical: 'database: locked' });
    });
    fireEvent.click(button('Turn off system unlock', passphrase));
    await waitFor(() =>
      expect(toasts()).toContainEqual([
        'Something went wrong inside the program (database: locked). Try again; if it keeps happening, restart the program.',
        'warn',
      ]),
    );
    fake.on('os_unlock_disable', () => {
      core.status = { ...core.status, osUnlockEnabled: false };
      return null;
    });
    fireEvent.click(button('Turn off system unlock', passphrase));
    await waitFor(() => expect(within(passphrase).getByText('Off')).toBeTruthy());
    expect(toasts()).toContainEqual(['System unlock disabled.', 'good']);
  });

  it('counts the new passphrase as the core does, and asks once before the weakest', async () => {
    await openSettings();
    fireEvent.click(button('Change passphrase', card('Passphrase')));
    const dialog = () => screen.getByRole('dialog', { name: 'Change passphrase' });
    fireEvent.change(within(dialog()).getByLabelText('Current passphrase'), { target: { value: 'old passphrase' } });
    const fields = { inside: dialog, label: 'New passphrase', confirmLabel: 'Confirm new passphrase', button: 'Change passphrase' };
    expectPassphraseRule({ ...fields, minimum: 8 });
    fake.on('passphrase_change', () => null);
    await expectWeakPassphraseAsked({ ...fields, command: 'passphrase_change' });
  });

  it('changes the passphrase through the dialog, then reads the status again', async () => {
    const { core } = await openSettings({ kdfCurrent: false });
    fireEvent.click(button('Change passphrase', card('Passphrase')));
    const dialog = screen.getByRole('dialog', { name: 'Change passphrase' });
    const submit = within(dialog).getByRole('button', { name: 'Change passphrase' }) as HTMLButtonElement;
    const fill = (label: string, value: string) => fireEvent.change(within(dialog).getByLabelText(label), { target: { value } });
    fill('Current passphrase', 'old passphrase');
    fill('New passphrase', 'seven77');
    fill('Confirm new passphrase', 'seven77');
    expect(submit.disabled).toBe(true);
    fill('New passphrase', 'eight888');
    expect(within(dialog).getByRole('alert').textContent).toBe('Passphrases do not match.');
    expect(submit.disabled).toBe(true);
    fill('Confirm new passphrase', 'eight888');
    expect(within(dialog).queryByRole('alert')).toBeNull();
    expect(submit.disabled).toBe(false);

    fake.on('passphrase_change', () => {
      throw error('INVALID_PASSPHRASE', 'incorrect passphrase', { action: 'Check the passphrase and try again.' });
    });
    fireEvent.click(submit);
    await waitFor(() => expect(within(dialog).getByRole('alert').textContent).toBe(WRONG));
    expect(within(dialog).getByLabelText('Current passphrase').getAttribute('aria-invalid')).toBe('true');
    expect(toastTexts()).not.toContain(WRONG);
    expect(screen.getByRole('dialog', { name: 'Change passphrase' })).toBeTruthy();
    expect((within(dialog).getByLabelText('Current passphrase') as HTMLInputElement).value).toBe('old passphrase');

    const reads = statusReads();
    fake.on('passphrase_change', () => {
      core.status = { ...core.status, kdfCurrent: true };
      return null;
    });
    fireEvent.click(submit);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(fake.callsOf('passphrase_change').at(-1)).toEqual({ current: 'old passphrase', newPassphrase: 'eight888' });
    expect(toasts()).toContainEqual(['Passphrase changed.', 'good']);
    // The status is read again: the key-derivation notice goes at once.
    await waitFor(() => expect(screen.queryByText('Stronger settings are available')).toBeNull());
    expect(statusReads()).toBeGreaterThan(reads);
    fireEvent.click(button('Change passphrase', card('Passphrase')));
    const again = screen.getByRole('dialog', { name: 'Change passphrase' });
    for (const label of ['Current passphrase', 'New passphrase', 'Confirm new passphrase']) {
      expect((within(again).getByLabelText(label) as HTMLInputElement).value).toBe('');
    }
  });
});

describe('key rotation', () => {
  it('rotates the master key, empties the field and reads the status again so system unlock shows off', async () => {
    const { core } = await openSettings({ osUnlockEnabled: true, recoveryEnabled: true });
    const rotation = card('Key rotation');
    const field = within(rotation).getByPlaceholderText('Current passphrase') as HTMLInputElement;
    const rotate = button('Rotate master key', rotation) as HTMLButtonElement;
    expect(rotate.disabled).toBe(true);
    fireEvent.change(field, { target: { value: 'correct horse' } });
    fake.on('rotate_master', () => {
      throw error('INVALID_PASSPHRASE', 'incorrect passphrase');
    });
    fireEvent.click(rotate);
    await waitFor(() => expect(within(rotation).getByRole('alert').textContent).toBe(WRONG));
    expect(toastTexts()).not.toContain(WRONG);
    expect(field.value).toBe('correct horse');

    fake.on('rotate_master', () => {
      core.status = { ...core.status, osUnlockEnabled: false, recoveryEnabled: false, keyRotationStatus: 'master_rotated' };
      return null;
    });
    fireEvent.click(rotate);
    await waitFor(() =>
      expect(toasts()).toContainEqual(['Master key rotated. Re-enable system unlock and regenerate recovery packages.', 'good']),
    );
    expect(fake.callsOf('rotate_master').at(-1)).toEqual({ passphrase: 'correct horse' });
    expect(field.value).toBe('');
    await waitFor(() => expect(within(card('Passphrase')).getByText('Off')).toBeTruthy());
    fireEvent.click(screen.getByRole('tab', { name: 'About' }));
    expect(within(card('About this vault')).getByText(/^The master key was rotated\./)).toBeTruthy();
  });

  it('repeats the per-item rotation while it runs, showing each answer, and stays usable meanwhile', async () => {
    const { core } = await openSettings();
    const answers = [
      { task: 'record_keys', status: 'running', total: 250, done: 100 },
      { task: 'record_keys', status: 'running', total: 250, done: 200 },
      { task: 'record_keys', status: 'done', total: 250, done: 250 },
    ];
    const gates: (() => void)[] = [];
    fake.on('rotate_record_keys', () => {
      const answer = answers[fake.callsOf('rotate_record_keys').length - 1];
      return new Promise((resolve) => gates.push(() => resolve(answer)));
    });
    const rotation = card('Key rotation');
    fireEvent.click(button('Rotate per-item keys', rotation));
    const busy = button('Rotating per-item keys…', rotation) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    // A batch is on its way: the rest of the screen still works.
    fireEvent.click(screen.getByRole('switch', { name: 'Show recently used items' }));
    await waitFor(() => expect(saves()).toHaveLength(1));
    const bar = () => within(rotation).getByRole('progressbar', { name: 'Rotation progress' });
    for (const [i, expected] of [['100', '100 of 250 items'], ['200', '200 of 250 items']].entries()) {
      await waitFor(() => expect(gates).toHaveLength(i + 1));
      await act(async () => gates[i]!());
      await waitFor(() => expect(within(rotation).getByText(expected[1]!)).toBeTruthy());
      expect(bar().getAttribute('aria-valuenow')).toBe(expected[0]);
      expect(bar().getAttribute('aria-valuemax')).toBe('250');
    }
    const reads = statusReads();
    core.status = { ...core.status, keyRotationStatus: 'idle' };
    await waitFor(() => expect(gates).toHaveLength(3));
    await act(async () => gates[2]!());
    await waitFor(() => expect(within(rotation).getByText('250 of 250 items')).toBeTruthy());
    await waitFor(() => expect(button('Rotate per-item keys', rotation)).toBeTruthy());
    await sleep(20);
    expect(fake.callsOf('rotate_record_keys')).toHaveLength(3);
    expect(statusReads()).toBeGreaterThan(reads);
  });

  it('a failed batch stops the repetition; the progress shows the last answer', async () => {
    await openSettings();
    fake.on('rotate_record_keys', () => {
      if (fake.callsOf('rotate_record_keys').length === 1) return { task: 'record_keys', status: 'running', total: 0, done: 100 };
      throw error('CRYPTO', 'decryption failed');
    });
    const rotation = card('Key rotation');
    fireEvent.click(button('Rotate per-item keys', rotation));
    await waitFor(() => expect(toasts()).toContainEqual(['Decryption failed.', 'bad']));
    await waitFor(() => expect(button('Rotate per-item keys', rotation)).toBeTruthy());
    expect(fake.callsOf('rotate_record_keys')).toHaveLength(2);
    expect(within(rotation).getByText('100 of 0 items')).toBeTruthy();
    // The maximum is never below 1.
    expect(within(rotation).getByRole('progressbar').getAttribute('aria-valuemax')).toBe('1');
  });

  it('shows an unfinished rotation from rotation_status, and carries it on', async () => {
    const core = serveCore();
    fake.on('rotation_status', () => ({ task: 'record_keys', status: 'running', total: 250, done: 200 }));
    fake.on('rotate_record_keys', () => ({ task: 'record_keys', status: 'done', total: 250, done: 250 }));
    renderApp('/settings');
    const rotation = card((await screen.findByRole('heading', { name: 'Key rotation' })).textContent!);
    expect(await within(rotation).findByText('200 of 250 items · paused; rotate per-item keys to carry on')).toBeTruthy();
    expect(core.status.state).toBe('unlocked');
    fake.on('rotation_status', () => ({ task: 'record_keys', status: 'done', total: 250, done: 250 }));
    fireEvent.click(button('Rotate per-item keys', rotation));
    await waitFor(() => expect(within(rotation).getByText('250 of 250 items')).toBeTruthy());
    expect(fake.callsOf('rotate_record_keys')).toHaveLength(1);
  });
});
