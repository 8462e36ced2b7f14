import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { RecordDraft } from '../src/client/api';
import { RecordDetail } from '../src/screens/records/RecordDetail';
import { draftFromShare, isRecipientKey, readShareBody } from '../src/screens/sharing/share';
import { vaultStore } from '../src/store';
import { fake } from './fakeBridge';
import { error, status } from './fixtures';
import { field, renderScreen, summary } from './harness';
import { renderApp, serveStatus } from './render';

const KEY = 'q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=';
const toasts = () => vaultStore.getState().toasts.map((t) => [t.message, t.tone]);
const BODY = {
  v: 1, shared_at: '2026-03-04T05:06:07Z', title: 'Router admin', record_type: 'login',
  fields: [
    { field_type: 'username', label: 'Username', value: 'admin' },
    { field_type: 'password', label: 'Password', value: 'hunter2' },
    { field_type: 'url', label: '', value: 'http://192.168.1.1' },
  ],
};

describe('share packages, as the interface reads them', () => {
  it('takes a 44-character key, reads a body, and hides again every value of an always-hidden type', () => {
    expect([KEY, ` ${KEY}\n`, KEY.slice(1), `${KEY.slice(0, 43)}!`, 'not a key'].map(isRecipientKey)).toEqual([
      true, true, false, false, false,
    ]);
    expect(readShareBody('{"v":1}')).toBeNull();
    expect(readShareBody('not json')).toBeNull();
    const body = readShareBody(JSON.stringify(BODY, null, 2))!;
    expect(draftFromShare(body)).toEqual({
      recordType: 'login', title: 'Router admin', folderId: null, favourite: false, tagIds: [],
      fields: [
        { id: null, fieldType: 'username', label: 'Username', value: 'admin', isSensitive: false, sortOrder: 0 },
        { id: null, fieldType: 'password', label: 'Password', value: 'hunter2', isSensitive: true, sortOrder: 1 },
        { id: null, fieldType: 'url', label: '', value: 'http://192.168.1.1', isSensitive: false, sortOrder: 2 },
      ],
    });
  });
});

describe('sharing a record', () => {
  it('offers "Share…" in the record’s menu, checks the pasted key and writes the package where the save dialog says', async () => {
    fake.on('record_get', () => ({
      summary: summary({ id: 'rx', title: 'Router admin' }), fields: [field('f1', 'password', 'Password', null, true)],
      attachments: [], revision: 1, accessedAt: null,
    }));
    fake.on('settings_get', () => ({}));
    let answer: unknown = error('EXPORT_FAILED', 'export failed: could not seal to recipient key', { technical: 'could not seal to recipient key' });
    fake.on('share_export_package', () => {
      if (answer !== null) throw answer;
      return null;
    });
    act(() => vaultStore.getState().selectRecord('rx'));
    renderScreen(<RecordDetail />);
    const more = await screen.findByRole('button', { name: 'More actions' });
    more.focus();
    fireEvent.click(more);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Share…' }));
    const dialog = await screen.findByRole('dialog', { name: 'Share “Router admin”' });
    const key = within(dialog).getByLabelText('Recipient public key');
    const share = within(dialog).getByRole('button', { name: 'Choose where to save and share' }) as HTMLButtonElement;
    expect(share.disabled).toBe(true);
    fireEvent.change(key, { target: { value: 'not a key' } });
    expect(within(dialog).getByRole('alert').textContent).toMatch(/^That is not a recipient public key\./);
    expect(share.disabled).toBe(true);

    fireEvent.change(key, { target: { value: `  ${KEY}  ` } });
    expect(within(dialog).queryByRole('alert')).toBeNull();
    fake.dialogAnswer = '/home/u/router.json';
    // The core refuses the key: said beside it, not in a toast.
    await act(async () => fireEvent.click(share));
    expect(fake.dialogs.at(-1)).toEqual({ kind: 'save', options: { defaultPath: 'quillfern-share-package.json' } });
    await waitFor(() => expect(within(dialog).getByRole('alert').textContent).toMatch(/^That is not a recipient public key\./));
    expect(toasts()).toEqual([]);

    fireEvent.change(key, { target: { value: KEY } });
    answer = null;
    await act(async () => fireEvent.click(share));
    expect(fake.callsOf('share_export_package').at(-1)).toEqual({ recordId: 'rx', recipientPublicKey: KEY, destPath: '/home/u/router.json' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(toasts()).toContainEqual(['Share package written. Send the file to the recipient; it cannot be taken back.', 'good']);
    expect(document.activeElement).toBe(more);
  });
});

describe('receiving a shared record', () => {
  async function openSharing() {
    serveStatus(() => status({ state: 'unlocked', displayName: 'Home' }));
    fake.on('settings_get', () => ({
      reauthForReveal: false, reauthForExport: true, attachmentLimitMb: 100, revisionKeep: 20, revisionDays: 90,
      trashRetentionDays: 30, confirmExternalLinks: true, showRecent: true, lockOnMinimise: false, lockOnSleep: true,
    }));
    fake.on('rotation_status', () => null);
    fake.on('folders_list', () => []);
    fake.on('tags_list', () => []);
    fake.on('emergency_list', () => []);
    fake.on('sync_status', () => ({
      enabled: false, adapter: null, target: null, lastSyncedAt: null, pendingPush: 0, unresolvedConflicts: 0, lastError: null, lastRunRejected: 0,
    }));
    renderApp('/settings');
    fireEvent.click(await screen.findByRole('tab', { name: 'Sharing' }));
    return screen.getByRole('tabpanel');
  }

  it('makes an identity and shows the public key to send', async () => {
    const panel = await openSharing();
    fake.on('emergency_generate_recipient', () => KEY);
    fake.dialogAnswer = '/home/u/me.json';
    await act(async () => fireEvent.click(within(panel).getByRole('button', { name: 'Create an identity' })));
    expect(fake.callsOf('emergency_generate_recipient')).toEqual([{ destPath: '/home/u/me.json' }]);
    expect((within(panel).getByLabelText('Public key to send') as HTMLInputElement).value).toBe(KEY);
  });

  it('opens a package with the identity file, shows it with hidden values masked, then adds it', async () => {
    const panel = await openSharing();
    const identityText = '{\n  "public": "x",\n  "secret": "y"\n}';
    let refuse = true;
    fake.on('share_open_package', () => {
      if (refuse) {
        throw error('PERMISSION_DENIED', 'permission denied: package is not addressed to this identity', {
          technical: 'package is not addressed to this identity',
        });
      }
      return JSON.stringify(BODY, null, 2);
    });
    fake.on('record_create', () => ({ summary: summary({ id: 'new7', title: 'Router admin' }), fields: [], attachments: [], revision: 1, accessedAt: null }));
    fake.dialogAnswer = '/home/u/router.json';
    const openButton = within(panel).getByRole('button', { name: 'Open package' }) as HTMLButtonElement;
    await act(async () => fireEvent.click(within(panel).getByRole('button', { name: 'Choose the package' })));
    expect((within(panel).getByLabelText('Package file') as HTMLInputElement).value).toBe('/home/u/router.json');
    expect(openButton.disabled).toBe(true);
    const file = new File([identityText], 'me.json', { type: 'application/json' });
    await act(async () => fireEvent.change(within(panel).getByLabelText('Identity file to read'), { target: { files: [file] } }));
    await waitFor(() => expect((within(panel).getByLabelText('Identity file') as HTMLInputElement).value).toBe('me.json'));

    await act(async () => fireEvent.click(openButton));
    expect(fake.callsOf('share_open_package')).toEqual([{ packagePath: '/home/u/router.json', recipientIdentityJson: identityText }]);
    expect(within(panel).getByRole('alert').textContent).toMatch(/^This package was sealed for another identity\./);
    expect(toasts()).toEqual([]);

    refuse = false;
    await act(async () => fireEvent.click(openButton));
    expect(await within(panel).findByText('Router admin')).toBeTruthy();
    expect(within(panel).getByText(`Login · shared ${new Date(BODY.shared_at).toLocaleString()}`)).toBeTruthy();
    expect(within(panel).getByText('admin')).toBeTruthy();
    expect(within(panel).queryByText('hunter2')).toBeNull();
    expect(within(panel).getByText('••••••••••••')).toBeTruthy();
    expect(within(panel).getByText('Website')).toBeTruthy();

    await act(async () => fireEvent.click(within(panel).getByRole('button', { name: 'Add to this vault' })));
    const draft = fake.callsOf('record_create')[0]!.draft as RecordDraft;
    expect(draft.fields.map((f) => [f.label, f.value, f.isSensitive])).toEqual([
      ['Username', 'admin', false], ['Password', 'hunter2', true], ['', 'http://192.168.1.1', false],
    ]);
    expect(vaultStore.getState().selectedRecordId).toBe('new7');
    expect(toasts()).toContainEqual(['Shared item added to this vault.', 'good']);
    expect(within(panel).queryByText('hunter2')).toBeNull();
  });
});
