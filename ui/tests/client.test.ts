import { describe, expect, it } from 'vitest';
import { vaultApi } from '../src/client/api';
import { VaultIpcError } from '../src/client/errors';
import { invokeCommand } from '../src/client/invoke';
import { VaultStatus } from '../src/client/schemas';
import { fake } from './fakeBridge';
import { error, status } from './fixtures';

async function rejectionOf(promise: Promise<unknown>): Promise<VaultIpcError> {
  try {
    await promise;
  } catch (e) {
    expect(e).toBeInstanceOf(VaultIpcError);
    return e as VaultIpcError;
  }
  throw new Error('expected a rejection');
}

describe('rejections', () => {
  it('keeps a core error object and drops keys it does not know', async () => {
    const payload = error('INVALID_PASSPHRASE', 'incorrect passphrase', {
      action: 'Wait 2s before the next attempt.',
      extra: 1,
    });
    fake.on('vault_unlock', () => {
      throw payload;
    });
    const e = await rejectionOf(vaultApi.unlock('wrong'));
    expect(e.name).toBe('VaultIpcError');
    expect(e.code).toBe('INVALID_PASSPHRASE');
    expect(e.message).toBe('incorrect passphrase');
    const { extra: _dropped, ...expected } = payload;
    expect(e.payload).toEqual(expected);
  });

  it.each([
    ['a plain text from the shell', 'invalid args `request` for command `vault_unlock`: missing field `passphrase`',
      'invalid args `request` for command `vault_unlock`: missing field `passphrase`'],
    ['a severity outside the four', error('INTERNAL', 'boom', { severity: 'fatal' }), 'Unexpected error'],
    ['an object missing a key', { code: 'X', message: 'm', retryable: false, severity: 'error' }, 'Unexpected error'],
    ['a wrong type', error('X', 'm', { retryable: 'no' }), 'Unexpected error'],
    ['a number', 42, 'Unexpected error'],
    ['nothing', undefined, 'Unexpected error'],
  ])('turns %s into UNKNOWN', async (_case, rejected, message) => {
    fake.on('vault_status', () => {
      throw rejected;
    });
    const e = await rejectionOf(vaultApi.status());
    expect(e.payload).toEqual({
      code: 'UNKNOWN',
      message,
      retryable: false,
      severity: 'error',
      action: null,
      technical: null,
      correlationId: 'local',
    });
  });
});

describe('result shapes', () => {
  it('drops extra keys and reads missing optional values as null', async () => {
    const { displayName: _omitted, ...rest } = status();
    fake.on('vault_status', () => ({ ...rest, surprise: true }));
    const result = await vaultApi.status();
    expect(result).toEqual(status({ displayName: null }));
    expect('surprise' in result).toBe(false);
  });

  it.each([
    ['a required key missing', (() => { const { deviceCount: _d, ...s } = status(); return s; })()],
    ['a number where a text belongs', status({ keyRotationStatus: 3 as unknown as string })],
    ['a state outside the three', status({ state: 'open' as 'none' })],
  ])('refuses %s with CONTRACT_MISMATCH', async (_case, answer) => {
    fake.on('vault_status', () => answer);
    const e = await rejectionOf(vaultApi.status());
    expect(e.code).toBe('CONTRACT_MISMATCH');
    expect(e.payload).toMatchObject({
      message: 'The application core returned an unexpected response.',
      severity: 'critical',
      retryable: false,
      action: 'Restart the application. If this persists, the installation may be damaged.',
      correlationId: 'local',
    });
    expect(e.payload.technical?.startsWith('vault_status: ')).toBe(true);
    expect(e.payload.technical!.length).toBeGreaterThan('vault_status: '.length);
  });

  it('checks bare results and empty answers', async () => {
    fake.on('record_trash', () => null);
    fake.on('folder_delete', () => undefined);
    fake.on('reauth', () => false);
    fake.on('restore_merge', () => [3, 1, 0]);
    fake.on('attachment_preview', () => ['aGk=', null]);
    fake.on('rotation_status', () => null);
    fake.on('vault_bootstrap', () => [[], status({ state: 'none', vaultId: null })]);
    fake.on('field_copy', () => '30');
    await expect(vaultApi.trashRecord('r', true)).resolves.toBeUndefined();
    await expect(vaultApi.deleteFolder('f')).resolves.toBeUndefined();
    await expect(vaultApi.reauth('p')).resolves.toBe(false);
    await expect(vaultApi.restoreMerge('t')).resolves.toEqual([3, 1, 0]);
    await expect(vaultApi.previewAttachment('a')).resolves.toEqual(['aGk=', null]);
    await expect(vaultApi.rotationStatus()).resolves.toBeNull();
    await expect(vaultApi.bootstrap()).resolves.toEqual([[], status({ state: 'none', vaultId: null })]);
    expect((await rejectionOf(vaultApi.copyField('r', 'f'))).code).toBe('CONTRACT_MISMATCH');
    fake.on('record_trash', () => ({}));
    expect((await rejectionOf(vaultApi.trashRecord('r', true))).code).toBe('CONTRACT_MISMATCH');
  });

  it('hands the shape check the raw value it was given', async () => {
    fake.on('anything', () => status());
    await expect(invokeCommand('anything', VaultStatus, { a: 1 })).resolves.toEqual(status());
    expect(fake.calls).toEqual([{ command: 'anything', args: { a: 1 } }]);
  });
});

describe('arguments', () => {
  const settings = {
    reauthForReveal: false,
    reauthForExport: true,
    attachmentLimitMb: 25,
    revisionKeep: 20,
    revisionDays: 365,
    trashRetentionDays: 30,
    confirmExternalLinks: true,
    showRecent: true,
    lockOnMinimise: false,
    lockOnSleep: true,
  };
  const filter = { query: 'bank', recordType: null, folderId: 'f1', tagId: null, favouritesOnly: false, scope: 'active' };

  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ['create without a folder', () => vaultApi.create('Home', 'correct horse'), 'vault_create',
      { request: { displayName: 'Home', passphrase: 'correct horse', parentDir: null } }],
    ['create in a folder', () => vaultApi.create('Home', 'pw', '/tmp/v'), 'vault_create',
      { request: { displayName: 'Home', passphrase: 'pw', parentDir: '/tmp/v' } }],
    ['unlock', () => vaultApi.unlock('pw'), 'vault_unlock', { request: { passphrase: 'pw' } }],
    ['setSettings', () => vaultApi.setSettings(settings, 600, 0), 'settings_set',
      { settings, lockTimeoutSeconds: 600, clipboardClearSeconds: 0 }],
    ['listRecords', () => vaultApi.listRecords(filter), 'records_list', { filter }],
    ['listRecords with a window', () => vaultApi.listRecords(filter, { offset: 40, count: 160, anchorId: null }), 'records_list',
      { filter, window: { offset: 40, count: 160, anchorId: null } }],
    ['createFolder', () => vaultApi.createFolder('Work'), 'folder_create', { name: 'Work', parentId: null }],
    ['importCommit', () => vaultApi.importCommit('tok', 'skip'), 'import_commit',
      { token: 'tok', dedupeAction: 'skip', folderId: null }],
    ['exportPlaintext', () => vaultApi.exportPlaintext('json', '/tmp/x.json'), 'export_plaintext',
      { format: 'json', destPath: '/tmp/x.json', includeHighRisk: false }],
    ['estimateStrength', () => vaultApi.estimateStrength('pw', ['alice']), 'estimate_strength',
      { password: 'pw', context: ['alice'] }],
    ['changePassphrase', () => vaultApi.changePassphrase('old', 'new'), 'passphrase_change',
      { current: 'old', newPassphrase: 'new' }],
    ['recoveryUnlock', () => vaultApi.recoveryUnlock('/p', 'r', 'n'), 'recovery_unlock',
      { packagePath: '/p', recoveryPassphrase: 'r', newPassphrase: 'n' }],
    ['emergencyUnlock', () => vaultApi.emergencyUnlock('/p', '{}', 'n'), 'emergency_unlock',
      { packagePath: '/p', recipientIdentityJson: '{}', newPassphrase: 'n' }],
    ['pairApprove', () => vaultApi.pairApprove('/t', 'tok', 'Laptop', 'h'), 'pair_approve',
      { transferDir: '/t', token: 'tok', deviceName: 'Laptop', requestHash: 'h' }],
    ['a function without parameters', () => vaultApi.lock(), 'vault_lock', {}],
  ])('%s', async (_case, run, command, args) => {
    await run().catch(() => {});
    expect(fake.calls).toEqual([{ command, args }]);
  });

  it('reaches each of the 92 commands through exactly one function', async () => {
    const commands = [
      'attachment_add', 'attachment_delete', 'attachment_export', 'attachment_preview', 'audit_list',
      'audit_verify', 'backup_create', 'breach_check_local', 'conflict_resolve', 'conflict_reveal', 'conflicts_list',
      'device_rename', 'device_revoke', 'devices_list', 'emergency_cancel', 'emergency_create',
      'emergency_export', 'emergency_generate_recipient', 'emergency_list', 'emergency_request', 'emergency_unlock',
      'estimate_strength', 'export_plaintext', 'field_copy', 'field_reveal', 'folder_create', 'folder_delete',
      'folder_rename', 'folders_list', 'generate_passphrase', 'generate_password', 'generate_pin',
      'generate_recovery_codes', 'generate_username', 'generated_copy', 'health_analyze', 'health_dismiss', 'import_commit',
      'import_preview', 'join_begin', 'join_complete', 'join_words', 'kdf_upgrade', 'os_unlock_disable',
      'os_unlock_enable', 'os_unlock_try', 'pair_approve', 'pair_invite', 'pair_requests', 'passphrase_change', 'reauth',
      'record_archive', 'record_create', 'record_duplicate', 'record_get', 'record_purge',
      'record_set_favourite', 'record_trash', 'record_update', 'records_list', 'recovery_create',
      'recovery_unlock', 'restore_merge', 'restore_preview', 'restore_to_new', 'revision_get', 'revision_restore',
      'revision_reveal', 'revisions_list', 'rotate_master', 'rotate_record_keys', 'rotation_status', 'settings_get',
      'settings_set', 'share_export_package', 'share_open_package', 'sync_configure_local', 'sync_disable',
      'sync_now', 'sync_status', 'tag_create', 'tag_delete', 'tag_rename', 'tags_list', 'totp_code', 'totp_preview',
      'vault_bootstrap', 'vault_create', 'vault_lock', 'vault_select', 'vault_status', 'vault_unlock',
    ];
    const functions = Object.values(vaultApi) as ((...a: unknown[]) => Promise<unknown>)[];
    for (const fn of functions) await fn('x', 'y', 'z', 'w').catch(() => {});
    expect(fake.calls.map((c) => c.command).sort()).toEqual(commands);
  });
});
