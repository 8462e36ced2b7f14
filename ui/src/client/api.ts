// One client function per command, over the generated command table (generated/): the argument
// keys and types and the result shapes are the core's own, so a call that no longer matches the
// core fails the type check.
import type { z } from 'zod';
import type {
  CommandArgs,
  CommandName,
  ListFilter,
  ListWindow,
  PassphraseOptions,
  PasswordOptions,
  RecordDraft,
} from './generated/commands';
import { results, type RecordSummary, type RecordWindow, type VaultSettings } from './generated/schemas';
import { contractMismatch } from './errors';
import { invokeCommand } from './invoke';

export type {
  FieldDraft,
  ListFilter,
  PassphraseOptions,
  PasswordOptions,
  RecordDraft,
} from './generated/commands';

type Result<K extends CommandName> = z.output<(typeof results)[K]>;
type Args<K extends CommandName> = CommandArgs[K] extends Record<string, never> ? [] : [CommandArgs[K]];

/** Runs a command with its arguments under their keys and checks its result against its shape. */
function call<K extends CommandName>(command: K, ...args: Args<K>): Promise<Result<K>> {
  return invokeCommand(command, results[command], args[0] ?? {}) as Promise<Result<K>>;
}

type ListAnswer = Result<'records_list'>;
// records_list answers a whole list unless it was asked for a window.
const wholeList = (answer: ListAnswer): RecordSummary[] => {
  if (!Array.isArray(answer)) throw contractMismatch('records_list', 'result: expected a list');
  return answer;
};
const windowOf = (answer: ListAnswer): RecordWindow => {
  if (Array.isArray(answer)) throw contractMismatch('records_list', 'result: expected a window');
  return answer;
};

/** Every match, ranked; or, with a window, `count` matches from position `offset` on with the
 *  number of all matches (and where the record `anchorId` ranks). */
function listRecords(filter: ListFilter): Promise<RecordSummary[]>;
function listRecords(filter: ListFilter, window: ListWindow): Promise<RecordWindow>;
function listRecords(filter: ListFilter, window?: ListWindow): Promise<RecordSummary[] | RecordWindow> {
  return window ? call('records_list', { filter, window }).then(windowOf) : call('records_list', { filter }).then(wholeList);
}

export const vaultApi = {
  bootstrap: () => call('vault_bootstrap'),
  status: () => call('vault_status'),
  select: (path: string) => call('vault_select', { path }),
  create: (displayName: string, passphrase: string, parentDir?: string | null) =>
    call('vault_create', {
      request: { displayName, passphrase, parentDir: parentDir ?? null },
    }),
  unlock: (passphrase: string) => call('vault_unlock', { request: { passphrase } }),
  lock: () => call('vault_lock'),
  changePassphrase: (current: string, newPassphrase: string) =>
    call('passphrase_change', { current, newPassphrase }),
  upgradeKdf: (passphrase: string) => call('kdf_upgrade', { passphrase }),
  reauth: (passphrase: string) => call('reauth', { passphrase }),
  getSettings: () => call('settings_get'),
  setSettings: (settings: VaultSettings, lockTimeoutSeconds: number, clipboardClearSeconds: number) =>
    call('settings_set', { settings, lockTimeoutSeconds, clipboardClearSeconds }),
  osUnlockEnable: (passphrase: string) => call('os_unlock_enable', { passphrase }),
  osUnlockDisable: () => call('os_unlock_disable'),
  osUnlockTry: () => call('os_unlock_try'),

  listRecords,
  getRecord: (recordId: string) => call('record_get', { recordId }),
  createRecord: (draft: RecordDraft) => call('record_create', { draft }),
  updateRecord: (recordId: string, draft: RecordDraft) =>
    call('record_update', { recordId, draft }),
  duplicateRecord: (recordId: string) => call('record_duplicate', { recordId }),
  setFavourite: (recordId: string, favourite: boolean) =>
    call('record_set_favourite', { recordId, favourite }),
  archiveRecord: (recordId: string, archived: boolean) =>
    call('record_archive', { recordId, archived }),
  trashRecord: (recordId: string, trashed: boolean) =>
    call('record_trash', { recordId, trashed }),
  purgeRecord: (recordId: string) => call('record_purge', { recordId }),
  revealField: (recordId: string, fieldId: string) =>
    call('field_reveal', { recordId, fieldId }),
  copyField: (recordId: string, fieldId: string) => call('field_copy', { recordId, fieldId }),
  copyGenerated: (text: string) => call('generated_copy', { text }),
  listRevisions: (recordId: string) => call('revisions_list', { recordId }),
  restoreRevision: (recordId: string, revisionNumber: number) =>
    call('revision_restore', { recordId, revisionNumber }),
  getRevision: (recordId: string, revisionNumber: number) => call('revision_get', { recordId, revisionNumber }),
  revealRevisionField: (recordId: string, revisionNumber: number, fieldId: string) =>
    call('revision_reveal', { recordId, revisionNumber, fieldId }),

  listFolders: () => call('folders_list'),
  createFolder: (name: string, parentId?: string | null) =>
    call('folder_create', { name, parentId: parentId ?? null }),
  renameFolder: (folderId: string, name: string) =>
    call('folder_rename', { folderId, name }),
  deleteFolder: (folderId: string) => call('folder_delete', { folderId }),
  listTags: () => call('tags_list'),
  createTag: (name: string) => call('tag_create', { name }),
  renameTag: (tagId: string, name: string) => call('tag_rename', { tagId, name }),
  deleteTag: (tagId: string) => call('tag_delete', { tagId }),

  generatePassword: (options: PasswordOptions) =>
    call('generate_password', { options }),
  generatePassphrase: (options: PassphraseOptions) =>
    call('generate_passphrase', { options }),
  generatePin: (length: number) => call('generate_pin', { length }),
  generateUsername: () => call('generate_username'),
  generateRecoveryCodes: (count: number) => call('generate_recovery_codes', { count }),
  estimateStrength: (password: string, context: string[]) =>
    call('estimate_strength', { password, context }),
  totpCode: (recordId: string, fieldId: string) => call('totp_code', { recordId, fieldId }),
  totpPreview: (secret: string) => call('totp_preview', { secret }),

  addAttachment: (recordId: string, sourcePath: string) =>
    call('attachment_add', { recordId, sourcePath }),
  previewAttachment: (attachmentId: string) =>
    call('attachment_preview', { attachmentId }),
  exportAttachment: (attachmentId: string, destPath: string) =>
    call('attachment_export', { attachmentId, destPath }),
  deleteAttachment: (attachmentId: string) =>
    call('attachment_delete', { attachmentId }),
  analyzeHealth: () => call('health_analyze'),
  dismissFinding: (findingId: string) => call('health_dismiss', { findingId }),
  breachCheckLocal: (datasetDir: string) =>
    call('breach_check_local', { datasetDir }),
  listAudit: (limit: number, offset: number) =>
    call('audit_list', { limit, offset }),
  verifyAudit: () => call('audit_verify'),

  importPreview: (format: string, path: string) =>
    call('import_preview', { format, path }),
  importCommit: (token: string, dedupeAction: string, folderId?: string | null) =>
    call('import_commit', { token, dedupeAction, folderId: folderId ?? null }),
  exportPlaintext: (format: string, destPath: string, includeHighRisk?: boolean) =>
    call('export_plaintext', { format, destPath, includeHighRisk: includeHighRisk ?? false }),
  createBackup: (destPath: string, backupPassphrase: string) =>
    call('backup_create', { destPath, backupPassphrase }),
  restorePreview: (path: string, backupPassphrase: string) =>
    call('restore_preview', { path, backupPassphrase }),
  restoreToNew: (token: string) => call('restore_to_new', { token }),
  restoreMerge: (token: string) => call('restore_merge', { token }),
  createRecovery: (destPath: string, recoveryPassphrase: string) =>
    call('recovery_create', { destPath, recoveryPassphrase }),
  recoveryUnlock: (packagePath: string, recoveryPassphrase: string, newPassphrase: string) =>
    call('recovery_unlock', { packagePath, recoveryPassphrase, newPassphrase }),
  rotateMaster: (passphrase: string) => call('rotate_master', { passphrase }),
  rotateRecordKeys: () => call('rotate_record_keys'),
  rotationStatus: () => call('rotation_status'),

  listDevices: () => call('devices_list'),
  renameDevice: (deviceId: string, name: string) =>
    call('device_rename', { deviceId, name }),
  revokeDevice: (deviceId: string, newState: string) =>
    call('device_revoke', { deviceId, newState }),
  pairInvite: (transferDir: string) => call('pair_invite', { transferDir }),
  pairRequests: (transferDir: string) =>
    call('pair_requests', { transferDir }),
  pairApprove: (transferDir: string, token: string, deviceName: string, requestHash: string) =>
    call('pair_approve', { transferDir, token, deviceName, requestHash }),
  joinBegin: (transferDir: string, token: string) => call('join_begin', { transferDir, token }),
  joinWords: (transferDir: string) => call('join_words', { transferDir }),
  joinComplete: (transferDir: string, newPassphrase: string) =>
    call('join_complete', { transferDir, newPassphrase }),
  syncConfigureLocal: (target: string) => call('sync_configure_local', { target }),
  syncDisable: () => call('sync_disable'),
  syncNow: () => call('sync_now'),
  syncStatus: () => call('sync_status'),
  listConflicts: () => call('conflicts_list'),
  revealConflictField: (conflictId: string, side: 'local' | 'remote', fieldId: string) =>
    call('conflict_reveal', { conflictId, side, fieldId }),
  resolveConflict: (conflictId: string, resolution: string) =>
    call('conflict_resolve', { conflictId, resolution }),

  emergencyGenerateRecipient: (destPath: string) =>
    call('emergency_generate_recipient', { destPath }),
  emergencyCreate: (recipientPublicB64: string, label: string, delaySeconds: number) =>
    call('emergency_create', { recipientPublicB64, label, delaySeconds }),
  emergencyList: () => call('emergency_list'),
  emergencyRequest: (grantId: string) => call('emergency_request', { grantId }),
  emergencyCancel: (grantId: string) => call('emergency_cancel', { grantId }),
  emergencyExport: (grantId: string, destPath: string) =>
    call('emergency_export', { grantId, destPath }),
  emergencyUnlock: (packagePath: string, recipientIdentityJson: string, newPassphrase: string) =>
    call('emergency_unlock', { packagePath, recipientIdentityJson, newPassphrase }),
  shareExportPackage: (recordId: string, recipientPublicKey: string, destPath: string) =>
    call('share_export_package', { recordId, recipientPublicKey, destPath }),
  shareOpenPackage: (packagePath: string, recipientIdentityJson: string) =>
    call('share_open_package', { packagePath, recipientIdentityJson }),
};

export type VaultApi = typeof vaultApi;
