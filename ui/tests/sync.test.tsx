import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { ConflictView, DeviceView, SyncStatus } from '../src/client/schemas';
import { APPROVED, APPROVED_UNSYNCED } from '../src/screens/sync/PairingDialog';
import { syncOutcome } from '../src/screens/sync/syncRefresh';
import { vaultStore } from '../src/store';
import { fake } from './fakeBridge';
import { error, status } from './fixtures';
import { expectPassphraseRule, expectWeakPassphraseAsked } from './passphrases';
import { renderApp, serveStatus } from './render';

const FOLDER = '/media/usb/quillfern-sync';
const TOKEN = '0123456789abcdef0123456789abcdef';

const off: SyncStatus = {
  enabled: false, adapter: null, target: null, lastSyncedAt: null, pendingPush: 3, unresolvedConflicts: 0, lastError: null, lastRunRejected: 0,
};
const on: SyncStatus = { ...off, enabled: true, adapter: 'local_folder', target: FOLDER, pendingPush: 0 };

const device = (id: string, displayName: string, trustState: string, extra: Partial<DeviceView> = {}): DeviceView => ({
  id, displayName, platform: 'linux', fingerprint: `fp-${id}`, trustState, isSelf: false,
  createdAt: '2026-02-03T04:05:06Z', lastSeenAt: null, revokedAt: null, ...extra,
});

const conflict = (id: string, extra: Partial<ConflictView> = {}): ConflictView => ({
  id, objectType: 'record', objectId: `rec-${id}`, detectedAt: '2026-05-06T07:08:09Z', localTitle: null,
  remoteTitle: null, localUpdatedAt: null, remoteUpdatedAt: null, localFields: [], remoteFields: [],
  remoteDeviceName: null, ...extra,
});

/** A core with the sync status, devices and conflicts the screen reads, each replaceable. */
function serveCore(initial: SyncStatus = off) {
  const core = {
    sync: initial,
    devices: [device('me', 'This laptop', 'trusted', { isSelf: true })] as DeviceView[],
    conflicts: [] as ConflictView[],
  };
  serveStatus(() => status({ state: 'unlocked', displayName: 'Home' }));
  fake.on('folders_list', () => []);
  fake.on('tags_list', () => []);
  fake.on('sync_status', () => core.sync);
  fake.on('devices_list', () => core.devices);
  fake.on('conflicts_list', () => core.conflicts);
  return core;
}

const TAKEN = 'the invite was taken by another request — a new invite is needed';
const TAKEN_SENTENCE =
  'The other device took another join request for this invite. If this device did not ask twice, someone else has seen the code. Create a new invite on the other device and enter its code here.';
const EXPIRED = 'the invite expired before it was approved — a new invite is needed';

const toasts = () => vaultStore.getState().toasts.map((t) => [t.message, t.tone]);
const card = (title: string) => screen.getByRole('heading', { name: title }).closest('.card') as HTMLElement;
const button = (name: string, inside?: HTMLElement) => (inside ? within(inside) : screen).getByRole('button', { name });
const dialog = () => screen.getByRole('dialog');

async function openSync(initial: SyncStatus = off) {
  const core = serveCore(initial);
  renderApp('/sync');
  await screen.findByRole('heading', { name: 'Sync' });
  return core;
}

async function openPairing(core: ReturnType<typeof serveCore>) {
  await waitFor(() => expect((button('Add a device') as HTMLButtonElement).disabled).toBe(false));
  fireEvent.click(button('Add a device'));
  return core;
}

function chooseRole(label: string) {
  fireEvent.click(button('Pairing role', dialog()));
  fireEvent.click(within(dialog()).getByRole('button', { name: label }));
}

describe('sync card', () => {
  it('turns sync on for the chosen folder, shows its facts, and pairing waits for it', async () => {
    const core = await openSync();
    const sync = card('Sync');
    expect(within(sync).getByText('Disabled')).toBeTruthy();
    expect(within(sync).getByText(/^Sync is off until you choose a location\./)).toBeTruthy();
    expect((button('Add a device') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('Turn on sync first — pairing uses the same folder.')).toBeTruthy();

    fake.on('sync_configure_local', (args) => {
      core.sync = on;
      return args.target === FOLDER ? on : off;
    });
    fake.dialogAnswer = FOLDER;
    await act(async () => fireEvent.click(button('Choose a sync folder')));
    expect(fake.dialogs).toEqual([{ kind: 'open', options: { title: 'Choose a sync folder', multiple: false, directory: true } }]);
    expect(fake.callsOf('sync_configure_local')).toEqual([{ target: FOLDER }]);
    expect(await within(sync).findByText('Enabled')).toBeTruthy();
    // The hint under the badge agrees with it.
    expect(within(sync).queryByText(/Sync is off/)).toBeNull();
    expect(within(sync).getByText(/^Sync is on: this device writes to the folder below\./)).toBeTruthy();
    expect(toasts()).toContainEqual(['Sync enabled for that folder.', 'good']);
    expect(within(sync).getByText('local folder')).toBeTruthy();
    expect(within(sync).getByText(FOLDER)).toBeTruthy();
    const fact = (label: string) => within(sync).getByText(label).nextElementSibling?.textContent;
    expect([fact('Last sync'), fact('Waiting to send'), fact('Conflicts'), fact('Last error')]).toEqual(['Never', '0', '0', 'None']);
    expect((button('Add a device') as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByText('Turn on sync first — pairing uses the same folder.')).toBeNull();

    fake.on('sync_disable', () => {
      core.sync = off;
      return off;
    });
    await act(async () => fireEvent.click(button('Turn off sync')));
    expect(await within(sync).findByText('Disabled')).toBeTruthy();
    expect(within(sync).getByText(/^Sync is off until you choose a location\./)).toBeTruthy();
    expect(toasts()).toContainEqual(['Sync disabled.', 'good']);
  });

  const VAULT_DIR = '/home/u/.local/share/org.quillfern.vault/vaults/vault-1a2b3c4d';
  it.each([
    // chosen, what the question says, the button that answers it, the folder then used
    [`${FOLDER}/pairing`, /^“pairing” is the pairing folder inside the sync folder “quillfern-sync”/, 'Use “quillfern-sync”', FOLDER],
    [`${FOLDER}/pairing/`, /^“pairing” is the pairing folder/, 'Use “quillfern-sync”', FOLDER],
    [`${FOLDER}/pairing/old`, /^“old” is inside the pairing folder of the sync folder “quillfern-sync”/, 'Use “quillfern-sync”', FOLDER],
    [VAULT_DIR, /^“vault-1a2b3c4d” is a vault folder of this computer/, 'Use this folder anyway', VAULT_DIR],
    [`${VAULT_DIR}/sync`, /^“sync” is inside a vault folder of this computer/, 'Use this folder anyway', `${VAULT_DIR}/sync`],
  ])('asks before syncing through %s', async (chosen, said, answer, used) => {
    serveCore();
    fake.on('vault_bootstrap', () => [
      [{ vaultId: 'v1', path: VAULT_DIR, createdAt: '2026-01-01T00:00:00Z', lastOpenedAt: null, displayName: 'Home' }],
      status({ state: 'unlocked', displayName: 'Home' }),
    ]);
    fake.on('sync_configure_local', () => on);
    renderApp('/sync');
    await screen.findByRole('heading', { name: 'Sync' });
    fake.dialogAnswer = chosen;
    await act(async () => fireEvent.click(button('Choose a sync folder')));
    const ask = await screen.findByRole('dialog', { name: 'Use this folder for sync?' });
    expect(within(ask).getByText(said)).toBeTruthy();
    expect(fake.callsOf('sync_configure_local')).toEqual([]);
    await act(async () => fireEvent.click(within(ask).getByRole('button', { name: answer })));
    expect(fake.callsOf('sync_configure_local')).toEqual([{ target: used }]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('says after "Sync now" when the run refused updates or left conflicts', async () => {
    const cases: [Partial<SyncStatus>, string, 'good' | 'warn'][] = [
      [{}, 'Sync finished.', 'good'],
      [{ unresolvedConflicts: 1 }, 'Sync finished. 1 conflict waits for your choice.', 'warn'],
      [{ unresolvedConflicts: 3 }, 'Sync finished. 3 conflicts wait for your choice.', 'warn'],
      [{ lastError: 'SYNC_SIGNATURE_INVALID' }, 'Sync finished, but updates from other devices were refused: SYNC_SIGNATURE_INVALID.', 'warn'],
      [{ lastRunRejected: 1 }, 'Sync finished, but 1 update from other devices was refused.', 'warn'],
      [
        { lastRunRejected: 3, unresolvedConflicts: 1 },
        'Sync finished, but 3 updates from other devices were refused. 1 conflict waits for your choice.',
        'warn',
      ],
      [
        { lastError: 'SYNC_SIGNATURE_INVALID', unresolvedConflicts: 2 },
        'Sync finished, but updates from other devices were refused: SYNC_SIGNATURE_INVALID. 2 conflicts wait for your choice.',
        'warn',
      ],
    ];
    for (const [change, message, tone] of cases) expect(syncOutcome({ ...on, ...change })).toEqual({ tone, message });

    const core = await openSync(on);
    fake.on('sync_now', () => {
      core.sync = { ...on, unresolvedConflicts: 2, lastSyncedAt: '2026-06-07T08:09:10Z' };
      core.conflicts = [conflict('c1'), conflict('c2')];
      return core.sync;
    });
    const syncNow = await screen.findByRole('button', { name: 'Sync now' });
    const [foldersRead, tagsRead] = [fake.callsOf('folders_list').length, fake.callsOf('tags_list').length];
    await act(async () => fireEvent.click(syncNow));
    expect(toasts()).toEqual([['Sync finished. 2 conflicts wait for your choice.', 'warn']]);
    // The sync refresh reads the conflicts again, and the sidebar's folders and tags, whose counts
    // the items a run brings in change.
    expect(await screen.findAllByText('Item changed in two places')).toHaveLength(2);
    await waitFor(() => expect(fake.callsOf('folders_list').length).toBeGreaterThan(foldersRead));
    await waitFor(() => expect(fake.callsOf('tags_list').length).toBeGreaterThan(tagsRead));
    const sync = card('Sync');
    expect(within(sync).getByText(new Date('2026-06-07T08:09:10Z').toLocaleString())).toBeTruthy();

    // A failed run is a toast, and the status is read again: its error stays on the card.
    fake.on('sync_now', () => {
      core.sync = { ...core.sync, lastError: 'SYNC_UNAVAILABLE' };
      throw error('SYNC_UNAVAILABLE', 'sync unavailable: folder missing', { technical: 'folder missing' });
    });
    await act(async () => fireEvent.click(button('Sync now')));
    expect(toasts()).toContainEqual([
      'The sync folder cannot be reached (folder missing). Check that it is there and mounted, then sync again.',
      'bad',
    ]);
    await waitFor(() => expect(within(sync).getByText('Last error').nextElementSibling?.textContent).toBe('SYNC_UNAVAILABLE'));
  });
});

describe('a revoked device', () => {
  it('says on its sync screen that another device revoked it', async () => {
    await openSync({ ...on, lastError: 'DEVICE_REVOKED' });
    const sync = card('Sync');
    expect(await within(sync).findByText('This device was revoked')).toBeTruthy();
    expect(within(sync).getByText(/no longer sends or takes in updates/)).toBeTruthy();
  });

  it('learns it from a failed run: the state, the date, and the changes that will never be sent', async () => {
    const core = await openSync({ ...on, pendingPush: 2 });
    const sync = card('Sync');
    await within(sync).findByText('Enabled');
    const revokedAt = '2026-06-01T10:00:00Z';
    fake.on('sync_now', () => {
      core.sync = { ...core.sync, lastError: 'DEVICE_REVOKED' };
      core.devices = [device('me', 'This laptop', 'lost', { isSelf: true, revokedAt })];
      throw error('DEVICE_REVOKED', 'this device was revoked');
    });
    await act(async () => fireEvent.click(button('Sync now')));
    const notice = await within(sync).findByText(/^Another device of this vault marked this one/);
    expect(notice.textContent).toBe(
      `Another device of this vault marked this one “lost” on ${new Date(revokedAt).toLocaleString()}. It no longer sends or takes in updates. 2 changes waiting here will never be sent. To use it with this vault again, pair it anew from a trusted device.`,
    );
    expect(within(sync).getByText('Revoked')).toBeTruthy();
    expect(within(sync).queryByText('Enabled')).toBeNull();
    expect(within(sync).getByText('Never to be sent').nextElementSibling?.textContent).toBe('2');
    expect(within(card('Devices')).getByText('lost')).toBeTruthy();
  });

  it('shows no such notice for another error', async () => {
    await openSync({ ...on, lastError: 'SYNC_UNAVAILABLE' });
    expect(await within(card('Sync')).findByText('SYNC_UNAVAILABLE')).toBeTruthy();
    expect(screen.queryByText('This device was revoked')).toBeNull();
  });
});

describe('devices card', () => {
  it('shows each device’s trust and asks before revoking, which is offered only for other, unrevoked devices', async () => {
    const core = serveCore(on);
    core.devices = [
      device('me', 'This laptop', 'trusted', { isSelf: true }),
      device('d2', 'Phone', 'lost', { platform: null }),
      device('d3', 'Old desktop', 'revoked'),
      device('d4', 'Tablet', 'pending'),
    ];
    renderApp('/sync');
    const entry = async (name: string) => (await screen.findByText(name)).closest('li') as HTMLElement;
    const me = await entry('This laptop');
    expect(within(me).getByText('This device').className).toContain('tone-accent');
    expect(within(me).getByText('trusted').className).toContain('tone-good');
    expect(within(me).getByText('fp-me')).toBeTruthy();
    expect(within(me).getByText(`linux · added ${new Date('2026-02-03T04:05:06Z').toLocaleDateString()}`)).toBeTruthy();
    expect(within(me).queryByRole('button', { name: /^Revoke/ })).toBeNull();
    const phone = await entry('Phone');
    expect(within(phone).getByText('lost').className).toContain('tone-bad');
    expect(within(phone).getByText(/^unknown platform · added/)).toBeTruthy();
    expect(within(await entry('Old desktop')).getByText('revoked').className).toContain('tone-bad');
    expect(within(await entry('Old desktop')).queryByRole('button', { name: /^Revoke/ })).toBeNull();
    expect(within(await entry('Tablet')).getByText('pending').className).toContain('tone-warn');

    fake.on('device_revoke', (args) => {
      core.devices = core.devices.map((d) => (d.id === args.deviceId ? { ...d, trustState: 'revoked' } : d));
      return null;
    });
    fireEvent.click(button('Revoke Phone'));
    expect(within(dialog()).getByRole('heading', { name: 'Revoke Phone?' })).toBeTruthy();
    // Revocation takes back nothing the device holds, and the dialog says so.
    // Both it and the notice under the list give the one advice the README gives.
    const advice = 'Sync the remaining devices through a folder it cannot reach, and revoke it on each of them.';
    expect(within(dialog()).getByText(/keeps everything it already has/).textContent).toContain(advice);
    const notice = screen.getByText('What revoking does').closest('.notice') as HTMLElement;
    expect(notice.textContent).toContain(advice);
    expect(notice.textContent).not.toMatch(/rotate/i);
    fireEvent.click(button('Cancel', dialog()));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.callsOf('device_revoke')).toEqual([]);

    fireEvent.click(button('Revoke Phone'));
    await act(async () => fireEvent.click(button('Revoke device', dialog())));
    expect(fake.callsOf('device_revoke')).toEqual([{ deviceId: 'd2', newState: 'revoked' }]);
    expect(toasts()).toContainEqual(['Device revoked.', 'good']);
    await waitFor(() => expect(within(phone).queryByRole('button', { name: /^Revoke/ })).toBeNull());
    expect(within(phone).getByText('revoked')).toBeTruthy();
  });
});

describe('renaming a device', () => {
  it('renames any device, this one too, with the name trimmed and at most 80 characters', async () => {
    const core = serveCore(on);
    core.devices = [device('me', 'This device (linux)', 'trusted', { isSelf: true }), device('d2', 'Phone', 'trusted')];
    fake.on('device_rename', (args) => {
      core.devices = core.devices.map((d) => (d.id === args.deviceId ? { ...d, displayName: String(args.name) } : d));
      return null;
    });
    renderApp('/sync');
    const trigger = await screen.findByRole('button', { name: 'Rename This device (linux)' });
    fireEvent.click(trigger);
    const name = within(dialog()).getByLabelText('Device name') as HTMLInputElement;
    expect(name.value).toBe('This device (linux)');
    await waitFor(() => expect(document.activeElement).toBe(name));
    fireEvent.change(name, { target: { value: 'x'.repeat(81) } });
    expect(within(dialog()).getByRole('alert').textContent).toBe('Use at most 80 characters.');
    expect((button('Rename', dialog()) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(name, { target: { value: '  Laptop A  ' } });
    await act(async () => fireEvent.click(button('Rename', dialog())));
    expect(fake.callsOf('device_rename')).toEqual([{ deviceId: 'me', name: 'Laptop A' }]);
    expect(toasts()).toContainEqual(['Device renamed.', 'good']);
    expect(await screen.findByText('Laptop A')).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

// A cell's value, without the button that may stand beside it.
const cellText = (cell: Element) => (cell.querySelector('.sync-difference-value') ?? cell).textContent;

describe('what a conflict shows', () => {
  it('names both sides’ titles and the fields that differ, never a hidden value', async () => {
    const f = (id: string, fieldType: string, label: string, value: string | null, isSensitive = false) => ({
      id, fieldType, label, value, isSensitive, sortOrder: 0,
    });
    const core = serveCore(on);
    core.conflicts = [
      conflict('c1', {
        localTitle: 'Router admin (B)', remoteTitle: 'Router admin', localUpdatedAt: '2026-05-01T10:00:00Z', remoteUpdatedAt: '2026-05-01T09:00:00Z',
        localFields: [f('a', 'username', 'User', 'root'), f('b', 'password', 'Password', null, true), f('c', 'text', 'Notes', 'kept here')],
        // A value of an always-hidden type is not shown, even were it sent.
        remoteFields: [f('a2', 'username', 'User', 'admin'), f('b2', 'password', 'Password', 'hunter2', false), f('d', 'url', '', 'http://10.0.0.1')],
      }),
      conflict('c2', { remoteTitle: 'Mail', remoteUpdatedAt: '2026-05-02T11:00:00Z' }),
    ];
    renderApp('/sync');
    const panel = (await screen.findByText('Router admin (B) changed in two places')).closest('li') as HTMLElement;
    const sides = [...panel.querySelectorAll('.sync-side')].map((side) => side.querySelector('.sync-side-title')?.textContent);
    expect(sides).toEqual(['Router admin (B)', 'Router admin']);
    const table = within(panel).getByRole('table', { name: 'Fields that differ' });
    const rows = within(table).getAllByRole('row').map((row) => [...row.children].map(cellText));
    expect(rows).toEqual([
      ['Field', 'This device', 'Other device'],
      ['User', 'root', 'admin'],
      ['Password', 'hidden', 'hidden'],
      ['Notes', 'kept here', 'not there'],
      ['Website', 'not there', 'http://10.0.0.1'],
    ]);
    expect(panel.textContent).not.toContain('hunter2');
    // A side deleted here has no title and no time.
    const mail = (await screen.findByText('Mail changed in two places')).closest('li') as HTMLElement;
    expect([...mail.querySelectorAll('.sync-side-title')].map((t) => t.textContent)).toEqual(['Deleted on this device', 'Mail']);
    expect(within(mail).queryByRole('table')).toBeNull();
  });
});

describe('the device of the other version', () => {
  it('is named as the device list names it, and as the other device where the core knows no name', async () => {
    const core = serveCore(on);
    core.conflicts = [
      conflict('c1', { localTitle: 'Travel card', remoteTitle: 'Travel card', remoteDeviceName: 'Kitchen laptop',
        localFields: [{ id: 'a', fieldType: 'text', label: 'Expiry', value: '01/30', isSensitive: false, sortOrder: 0 }],
        remoteFields: [{ id: 'b', fieldType: 'text', label: 'Expiry', value: '02/31', isSensitive: false, sortOrder: 0 }] }),
      conflict('c2', { localTitle: 'Mail', remoteTitle: 'Mail' }),
    ];
    renderApp('/sync');
    const labels = async (title: string) => {
      const panel = (await screen.findByText(`${title} changed in two places`)).closest('li') as HTMLElement;
      return [...panel.querySelectorAll('.sync-side .field-label, th[scope=col]')].map((l) => l.textContent);
    };
    expect(await labels('Travel card')).toEqual(['This device', 'Kitchen laptop', 'Field', 'This device', 'Kitchen laptop']);
    expect(await labels('Mail')).toEqual(['This device', 'Other device']);
  });
});

describe('a conflict’s hidden values', () => {
  it('reveals each side’s own value on request, through the core, and hides it again', async () => {
    const f = (id: string, value: string | null, isSensitive: boolean) => ({
      id, fieldType: 'password', label: 'Password', value, isSensitive, sortOrder: 0,
    });
    const core = serveCore(on);
    core.conflicts = [conflict('c1', { localTitle: 'Bank', localFields: [f('pl', null, true)], remoteFields: [f('pr', null, true)] })];
    const values: Record<string, string> = { 'local/pl': 'third secret', 'remote/pr': 'second secret' };
    fake.on('conflict_reveal', (args) => {
      const value = values[`${String(args.side)}/${String(args.fieldId)}`];
      if (value === undefined) throw error('RECORD_NOT_FOUND', 'Not found.');
      return value;
    });
    renderApp('/sync');
    const panel = (await screen.findByText('Bank changed in two places')).closest('li') as HTMLElement;
    const password = () => [...within(panel).getByRole('row', { name: /^Password/ }).children].map(cellText);
    expect(password()).toEqual(['Password', 'hidden', 'hidden']);
    expect(fake.callsOf('conflict_reveal')).toEqual([]);

    fireEvent.click(within(panel).getByRole('button', { name: 'Reveal: Password on the other device' }));
    await waitFor(() => expect(password()).toEqual(['Password', 'hidden', 'second secret']));
    fireEvent.click(within(panel).getByRole('button', { name: 'Reveal: Password on this device' }));
    await waitFor(() => expect(password()).toEqual(['Password', 'third secret', 'second secret']));
    expect(fake.callsOf('conflict_reveal')).toEqual([
      { conflictId: 'c1', side: 'remote', fieldId: 'pr' },
      { conflictId: 'c1', side: 'local', fieldId: 'pl' },
    ]);
    expect(within(panel).getByText('Revealed values hide again in 30 seconds.')).toBeTruthy();
    fireEvent.click(within(panel).getByRole('button', { name: 'Shown: Password on this device' }));
    expect(password()).toEqual(['Password', 'hidden', 'second secret']);
  });
});

describe('conflicts card', () => {
  it('names each conflict and resolves it in any of the three ways', async () => {
    const core = serveCore(on);
    core.conflicts = [
      conflict('c1', { localTitle: 'Bank', remoteTitle: 'Bank (old)', localUpdatedAt: '2026-05-01T10:00:00Z' }),
      conflict('c2', { remoteTitle: 'Mail', remoteUpdatedAt: '2026-05-02T11:00:00Z' }),
      conflict('c3'),
    ];
    renderApp('/sync');
    const panel = async (title: string) => (await screen.findByText(title)).closest('li') as HTMLElement;
    const bank = await panel('Bank changed in two places');
    expect(within(bank).getByText(new Date('2026-05-01T10:00:00Z').toLocaleString())).toBeTruthy();
    expect(within(bank).getByText('unknown time')).toBeTruthy();
    expect(within(bank).getByText(`Detected ${new Date('2026-05-06T07:08:09Z').toLocaleString()}`)).toBeTruthy();
    expect(within(await panel('Mail changed in two places')).getByText('unknown time')).toBeTruthy();
    expect(await panel('Item changed in two places')).toBeTruthy();

    fake.on('conflict_resolve', (args) => {
      core.conflicts = core.conflicts.filter((c) => c.id !== args.conflictId);
      return null;
    });
    await act(async () => fireEvent.click(button('Keep this device’s version', bank)));
    await act(async () => fireEvent.click(button('Keep the other version', await panel('Mail changed in two places'))));
    await act(async () => fireEvent.click(button('Keep both', await panel('Item changed in two places'))));
    expect(fake.callsOf('conflict_resolve')).toEqual([
      { conflictId: 'c1', resolution: 'keep_local' },
      { conflictId: 'c2', resolution: 'keep_remote' },
      { conflictId: 'c3', resolution: 'keep_both' },
    ]);
    expect(await screen.findByText('No conflicts')).toBeTruthy();
    expect(toasts()).toContainEqual(['Conflict resolved.', 'good']);
  });
});

describe('pairing dialog', () => {
  it('keeps the focus in the dialog after "Words match — approve", and Escape then closes it', async () => {
    const core = await openSync(on);
    fake.on('pair_requests', () => pending);
    const request = { token: TOKEN, sasWords: 'amber canyon lucky orbit', joinerFingerprint: 'fp-new', requestHash: 'h1' };
    let pending = [request];
    fake.on('pair_approve', () => {
      pending = [];
      core.devices = [...core.devices, device('d9', 'Desk', 'trusted')];
      return null;
    });
    await waitFor(() => expect((button('Add a device') as HTMLButtonElement).disabled).toBe(false));
    const add = button('Add a device');
    add.focus();
    fireEvent.click(add);
    await act(async () => fireEvent.click(button('Check for join requests', dialog())));
    const approve = button('Words match — approve', dialog());
    approve.focus();
    await act(async () => fireEvent.click(approve));
    expect(await within(dialog()).findByText('No join requests yet.')).toBeTruthy();
    expect(approve.isConnected).toBe(false);
    await waitFor(() => expect(dialog().contains(document.activeElement)).toBe(true));
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(add);
  });

  it('invites, approves the request whose words were compared, and keeps its fields between openings', async () => {
    const core = await openPairing(await openSync(on));
    fake.on('pair_invite', () => ({ token: TOKEN, sasWords: '', invitePath: `${FOLDER}/pairing/invite-${TOKEN}.json` }));
    const request = { token: TOKEN, sasWords: 'amber canyon lucky orbit', joinerFingerprint: 'fp-new', requestHash: 'h1' };
    let pending = [request];
    fake.on('pair_requests', () => pending);
    fake.on('pair_approve', () => {
      pending = [];
      core.devices = [...core.devices, device('d9', 'Desk', 'trusted')];
      return null;
    });

    await act(async () => fireEvent.click(button('Create an invite', dialog())));
    expect(fake.callsOf('pair_invite')).toEqual([{ transferDir: FOLDER }]);
    expect(within(dialog()).getByText('Enter this code on the other device:')).toBeTruthy();
    expect(within(dialog()).getByText(TOKEN).className).toContain('mono');
    fake.on('generated_copy', () => 30);
    await act(async () => fireEvent.click(button('Copy code', dialog())));
    expect(fake.callsOf('generated_copy')).toEqual([{ text: TOKEN }]);
    expect(toasts()).toContainEqual(['Copied. Clipboard clears in 30 seconds.', 'good']);

    // The same code field serves the join role.
    chooseRole('This device is new — join an existing vault');
    expect((within(dialog()).getByLabelText('Invite code from the other device') as HTMLInputElement).value).toBe(TOKEN);
    chooseRole('This device already has the vault — invite another');

    await act(async () => fireEvent.click(button('Check for join requests', dialog())));
    expect(within(dialog()).getByText('Confirm these words match on the other device:')).toBeTruthy();
    expect(within(dialog()).getByText('amber canyon lucky orbit')).toBeTruthy();
    expect(within(dialog()).getByText('fp-new')).toBeTruthy();
    const name = within(dialog()).getByLabelText('Name this device') as HTMLInputElement;
    expect(name.value).toBe('New device');
    fireEvent.change(name, { target: { value: 'Desk' } });
    fake.on('sync_now', () => ({ ...on, lastSyncedAt: '2026-05-06T07:08:09Z' }));
    await act(async () => fireEvent.click(button('Words match — approve', dialog())));
    expect(fake.callsOf('pair_approve')).toEqual([{ transferDir: FOLDER, token: TOKEN, deviceName: 'Desk', requestHash: 'h1' }]);
    // The new device takes the items from the folder: this device puts them there at once, and
    // says what the new device does next.
    await waitFor(() => expect(toasts()).toContainEqual([APPROVED, 'good']));
    expect(fake.callsOf('sync_now')).toHaveLength(1);
    // The requests are read again, and the devices with them; the spent code is gone.
    expect(await within(dialog()).findByText('No join requests yet.')).toBeTruthy();
    expect(fake.callsOf('pair_requests')).toHaveLength(2);
    expect(within(dialog()).queryByText('Enter this code on the other device:')).toBeNull();
    expect(within(dialog()).queryByText(TOKEN)).toBeNull();

    // A run that fails after the approval says so, and what to do then.
    pending = [request];
    fake.on('sync_now', () => {
      throw error('SYNC_IO', 'sync folder unavailable');
    });
    await act(async () => fireEvent.click(button('Check for join requests', dialog())));
    await act(async () => fireEvent.click(button('Words match — approve', dialog())));
    await waitFor(() => expect(toasts().map(([m]) => m)).toContain(APPROVED_UNSYNCED));

    chooseRole('This device is new — join an existing vault');
    fireEvent.change(within(dialog()).getByLabelText('Invite code from the other device'), { target: { value: TOKEN } });
    fireEvent.click(button('Close', dialog()));
    expect(screen.queryByRole('dialog')).toBeNull();
    await within(card('Devices')).findAllByText('Desk');
    fireEvent.click(button('Add a device'));
    expect((within(dialog()).getByLabelText('Invite code from the other device') as HTMLInputElement).value).toBe(TOKEN);
  });

  it('waits for the other device before it shows the words, and a refusal ends the wait', async () => {
    await openPairing(await openSync(on));
    chooseRole('This device is new — join an existing vault');
    fake.on('join_begin', () => '');
    let revealed = '';
    fake.on('join_words', () => revealed);
    fireEvent.change(within(dialog()).getByLabelText('Invite code from the other device'), { target: { value: TOKEN } });
    await act(async () => fireEvent.click(button('Request to join', dialog())));
    expect(within(dialog()).getByText('Waiting for the other device to see your request…')).toBeTruthy();
    expect(within(dialog()).queryByLabelText('Passphrase for this device')).toBeNull();
    await waitFor(() => expect(fake.callsOf('join_words').length).toBeGreaterThan(1), { timeout: 60_000 });
    expect(fake.callsOf('join_words')[0]).toEqual({ transferDir: FOLDER });

    revealed = 'amber canyon lucky orbit';
    expect(await within(dialog()).findByText('amber canyon lucky orbit', {}, { timeout: 60_000 })).toBeTruthy();
    expect(within(dialog()).queryByText('Waiting for the other device to see your request…')).toBeNull();
    expect(within(dialog()).getByLabelText('Passphrase for this device')).toBeTruthy();
    const asked = fake.callsOf('join_words').length;
    // Another request waits again; a refusal while waiting ends the wait and says why.
    fake.on('join_words', () => {
      throw error('INVALID_INPUT', 'invalid input: no pairing in progress', { technical: 'no pairing in progress' });
    });
    await act(async () => fireEvent.click(button('Request to join', dialog())));
    await waitFor(() => expect(fake.callsOf('join_words').length).toBe(asked + 1), { timeout: 60_000 });
    await waitFor(() =>
      expect(toasts()).toContainEqual([
        'No join was started on this device. Enter the invite code and request to join first.',
        'bad',
      ]),
    );
    expect(within(dialog()).queryByText('Waiting for the other device to see your request…')).toBeNull();
  });

  it('stops waiting when the invite was taken or ran out, and says a new invite is needed', async () => {
    await openPairing(await openSync(on));
    chooseRole('This device is new — join an existing vault');
    fake.on('join_begin', () => '');
    fake.on('join_words', () => '');
    fireEvent.change(within(dialog()).getByLabelText('Invite code from the other device'), { target: { value: TOKEN } });
    await act(async () => fireEvent.click(button('Request to join', dialog())));
    expect(within(dialog()).getByText('Waiting for the other device to see your request…')).toBeTruthy();
    await waitFor(() => expect(fake.callsOf('join_words').length).toBeGreaterThan(1), { timeout: 60_000 });
    fake.on('join_words', () => {
      throw error('INVALID_INPUT', `invalid input: ${EXPIRED}`, { technical: EXPIRED });
    });
    await waitFor(
      () =>
        expect(toasts()).toContainEqual([
          'The invite ran out before it was approved. Create a new invite on the other device and enter its code here.',
          'bad',
        ]),
      { timeout: 60_000 },
    );
    expect(within(dialog()).queryByText('Waiting for the other device to see your request…')).toBeNull();
    const asked = fake.callsOf('join_words').length;

    // Asked once the invite is taken, the refusal is said beside the code, and nothing waits.
    fake.on('join_begin', () => {
      throw error('INVALID_INPUT', `invalid input: ${TAKEN}`, { technical: TAKEN });
    });
    await act(async () => fireEvent.click(button('Request to join', dialog())));
    expect(within(dialog()).getByRole('alert').textContent).toBe(TAKEN_SENTENCE);
    expect(within(dialog()).queryByText('Waiting for the other device to see your request…')).toBeNull();
    expect(fake.callsOf('join_words')).toHaveLength(asked);
  });

  it('joins with a passphrase that meets the vault-creation rule, and says why a shorter one is refused', async () => {
    await openPairing(await openSync(on));
    chooseRole('This device is new — join an existing vault');
    expect((button('Request to join', dialog()) as HTMLButtonElement).disabled).toBe(true);
    fake.on('join_begin', () => 'amber canyon lucky orbit');
    fireEvent.change(within(dialog()).getByLabelText('Invite code from the other device'), { target: { value: ` ${TOKEN} ` } });
    await act(async () => fireEvent.click(button('Request to join', dialog())));
    expect(fake.callsOf('join_begin')).toEqual([{ transferDir: FOLDER, token: TOKEN }]);
    expect(within(dialog()).getByText('Confirm these words match on the other device, then approve there:')).toBeTruthy();
    expect(within(dialog()).getByText('amber canyon lucky orbit')).toBeTruthy();

    const field = within(dialog()).getByLabelText('Passphrase for this device');
    const confirmation = within(dialog()).getByLabelText('Confirm passphrase');
    const finish = button('Finish joining', dialog()) as HTMLButtonElement;
    // Seven characters, and four emoji: eight UTF-16 units but four characters to the core.
    for (const short of ['seven77', '🔑🔑🔑🔑']) {
      fireEvent.change(field, { target: { value: short } });
      fireEvent.change(confirmation, { target: { value: short } });
      expect(finish.disabled).toBe(true);
      expect(within(dialog()).getByText('Use at least 8 characters.')).toBeTruthy();
    }
    fireEvent.change(field, { target: { value: '🔑🔑🔑🔑🔑🔑🔑🔑' } });
    expect(within(dialog()).getByText('Passphrases do not match.')).toBeTruthy();
    expect(finish.disabled).toBe(true);
    fireEvent.change(confirmation, { target: { value: '🔑🔑🔑🔑🔑🔑🔑🔑' } });
    expect(finish.disabled).toBe(false);
    expect(within(dialog()).queryByText('Use at least 8 characters.')).toBeNull();

    // The core's own refusal is shown, and the dialog stays.
    fake.on('join_complete', () => {
      throw error('NOT_CONFIGURED', 'feature not configured: grant not yet issued', { technical: 'grant not yet issued' });
    });
    await act(async () => fireEvent.click(finish));
    expect(toasts()).toContainEqual([
      'The other device has not approved yet. Compare the words there, approve, then finish joining here.',
      'bad',
    ]);
    expect(screen.getByRole('dialog')).toBeTruthy();

    const reads = fake.callsOf('vault_status').length;
    fake.on('join_complete', () => status({ state: 'unlocked', displayName: 'Shared' }));
    await act(async () => fireEvent.click(finish));
    expect(fake.callsOf('join_complete').at(-1)).toEqual({ transferDir: FOLDER, newPassphrase: '🔑🔑🔑🔑🔑🔑🔑🔑' });
    expect(toasts()).toContainEqual(['This device joined the vault.', 'good']);
    expect(toasts()).toContainEqual(['Turn on sync with the same folder to bring in the vault’s items.', 'neutral']);
    expect(screen.queryByRole('dialog')).toBeNull();
    // Another vault is open now: its status is read again.
    await waitFor(() => expect(fake.callsOf('vault_status').length).toBeGreaterThan(reads));
  });
});

describe('joining from the first-run screen', () => {
  // From the first-run screen through the join dialog: the folder chosen, the invite code typed and sent.
  async function requestToJoinFromFirstRun() {
    renderApp();
    fireEvent.click(await screen.findByRole('button', { name: 'Join an existing vault' }));
    fake.dialogAnswer = FOLDER;
    await act(async () => fireEvent.click(button('Choose the transfer folder')));
    fireEvent.change(screen.getByLabelText('Invite code from the other device'), { target: { value: TOKEN } });
    await act(async () => fireEvent.click(button('Request to join')));
  }

  it('stops waiting when another request took the invite, and says so on the screen', async () => {
    serveStatus(() => status({ state: 'none', vaultId: null }));
    fake.on('join_begin', () => '');
    fake.on('join_words', () => '');
    await requestToJoinFromFirstRun();
    expect(screen.getByText('Waiting for the other device to see your request…')).toBeTruthy();
    fake.on('join_words', () => {
      throw error('INVALID_INPUT', `invalid input: ${TAKEN}`, { technical: TAKEN });
    });
    expect((await screen.findByRole('alert', {}, { timeout: 60_000 })).textContent).toBe(TAKEN_SENTENCE);
    expect(screen.queryByText('Waiting for the other device to see your request…')).toBeNull();
  });

  it('counts the passphrase of the joined copy as the core does, and asks once before the weakest', async () => {
    serveStatus(() => status({ state: 'none', vaultId: null }));
    fake.on('join_begin', () => 'amber canyon lucky orbit');
    await requestToJoinFromFirstRun();
    const fields = {
      inside: () => document.body, label: 'Passphrase for this device', confirmLabel: 'Confirm passphrase', button: 'Finish joining',
    };
    expectPassphraseRule({ ...fields, minimum: 8 });
    fake.on('join_complete', () => new Promise(() => {}));
    await expectWeakPassphraseAsked({ ...fields, command: 'join_complete' });
  });

  it('asks for the transfer folder, runs the join and opens the joined vault', async () => {
    let current = status({ state: 'none', vaultId: null });
    serveStatus(() => current);
    fake.on('folders_list', () => []);
    fake.on('tags_list', () => []);
    fake.on('sync_status', () => off);
    renderApp();
    fireEvent.click(await screen.findByRole('button', { name: 'Join an existing vault' }));
    expect(screen.getByRole('heading', { name: 'Join an existing vault' })).toBeTruthy();
    expect(screen.queryByLabelText('Invite code from the other device')).toBeNull();

    fake.dialogAnswer = FOLDER;
    await act(async () => fireEvent.click(button('Choose the transfer folder')));
    expect(screen.getByText(FOLDER)).toBeTruthy();
    expect(fake.dialogs).toEqual([{ kind: 'open', options: { title: 'Choose the transfer folder', multiple: false, directory: true } }]);

    fake.on('join_begin', () => {
      throw error('NOT_CONFIGURED', 'feature not configured: invite not found', { technical: 'invite not found' });
    });
    // A code typed in capitals, or pasted in groups, is read as the code it is.
    const code = screen.getByLabelText('Invite code from the other device');
    fireEvent.change(code, { target: { value: ` ${TOKEN.slice(0, 16).toUpperCase()} ${TOKEN.slice(16)} ` } });
    await act(async () => fireEvent.click(button('Request to join')));
    expect(fake.callsOf('join_begin')).toEqual([{ transferDir: FOLDER, token: TOKEN }]);
    // The refusal is said beside the code, with what to check.
    expect(screen.getByRole('alert').textContent).toBe(
      'No invite with this code is waiting in that folder. Check the code, and that both devices use the same folder.',
    );
    expect(code.getAttribute('aria-invalid')).toBe('true');

    fake.on('join_begin', () => 'amber canyon lucky orbit');
    await act(async () => fireEvent.click(button('Request to join')));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('amber canyon lucky orbit')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Passphrase for this device'), { target: { value: 'short' } });
    expect((button('Finish joining') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('Use at least 8 characters.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Passphrase for this device'), { target: { value: 'correct horse' } });
    fireEvent.change(screen.getByLabelText('Confirm passphrase'), { target: { value: 'correct horse' } });
    fake.on('join_complete', () => {
      current = status({ state: 'unlocked', displayName: 'Shared' });
      return current;
    });
    await act(async () => fireEvent.click(button('Finish joining')));
    expect(fake.callsOf('join_begin').at(-1)).toEqual({ transferDir: FOLDER, token: TOKEN });
    expect(fake.callsOf('join_complete')).toEqual([{ transferDir: FOLDER, newPassphrase: 'correct horse' }]);
    expect(await screen.findByText('Unlocked')).toBeTruthy();
    expect(toasts()).toEqual([
      ['This device joined the vault.', 'good'],
      ['Turn on sync with the same folder to bring in the vault’s items.', 'neutral'],
    ]);
  });
});
