// One client function per command. Argument keys are the commands' own; results are checked.
import * as S from './schemas';
import { invokeCommand as call } from './invoke';

export interface ListFilter {
  query: string | null;
  recordType: string | null;
  folderId: string | null;
  tagId: string | null;
  favouritesOnly: boolean;
  scope: string;
}

export interface FieldDraft {
  id?: string | null;
  fieldType: string;
  label: string;
  value: string;
  isSensitive: boolean;
  sortOrder: number;
}

export interface RecordDraft {
  recordType: string;
  title: string;
  folderId: string | null;
  favourite: boolean;
  fields: FieldDraft[];
  tagIds: string[];
}

export interface PasswordOptions {
  length: number;
  upper: boolean;
  lower: boolean;
  digits: boolean;
  symbols: boolean;
  excludeAmbiguous: boolean;
  requireEach: boolean;
  avoidRepeats: boolean;
}

export interface PassphraseOptions {
  wordCount: number;
  separator: string;
  capitalize: boolean;
  includeNumber: boolean;
  includeSymbol: boolean;
}

export const vaultApi = {
  bootstrap: () => call('vault_bootstrap', S.Bootstrap),
  status: () => call('vault_status', S.VaultStatus),
  select: (path: string) => call('vault_select', S.VaultStatus, { path }),
  create: (displayName: string, passphrase: string, parentDir?: string | null) =>
    call('vault_create', S.VaultStatus, {
      request: { displayName, passphrase, parentDir: parentDir ?? null },
    }),
  unlock: (passphrase: string) => call('vault_unlock', S.VaultStatus, { request: { passphrase } }),
  lock: () => call('vault_lock', S.VaultStatus),
  changePassphrase: (current: string, newPassphrase: string) =>
    call('passphrase_change', S.Nothing, { current, newPassphrase }),
  upgradeKdf: (passphrase: string) => call('kdf_upgrade', S.Nothing, { passphrase }),
  reauth: (passphrase: string) => call('reauth', S.Flag, { passphrase }),
  getSettings: () => call('settings_get', S.VaultSettings),
  setSettings: (settings: S.VaultSettings, lockTimeoutSeconds: number, clipboardClearSeconds: number) =>
    call('settings_set', S.Nothing, { settings, lockTimeoutSeconds, clipboardClearSeconds }),
  osUnlockEnable: (passphrase: string) => call('os_unlock_enable', S.Nothing, { passphrase }),
  osUnlockDisable: () => call('os_unlock_disable', S.Nothing),
  osUnlockTry: () => call('os_unlock_try', S.VaultStatus),

  listRecords: (filter: ListFilter) => call('records_list', S.RecordSummary.array(), { filter }),
  getRecord: (recordId: string) => call('record_get', S.RecordView, { recordId }),
  createRecord: (draft: RecordDraft) => call('record_create', S.RecordView, { draft }),
  updateRecord: (recordId: string, draft: RecordDraft) =>
    call('record_update', S.RecordView, { recordId, draft }),
  duplicateRecord: (recordId: string) => call('record_duplicate', S.RecordView, { recordId }),
  setFavourite: (recordId: string, favourite: boolean) =>
    call('record_set_favourite', S.Nothing, { recordId, favourite }),
  archiveRecord: (recordId: string, archived: boolean) =>
    call('record_archive', S.Nothing, { recordId, archived }),
  trashRecord: (recordId: string, trashed: boolean) =>
    call('record_trash', S.Nothing, { recordId, trashed }),
  purgeRecord: (recordId: string) => call('record_purge', S.Nothing, { recordId }),
  revealField: (recordId: string, fieldId: string) =>
    call('field_reveal', S.Text, { recordId, fieldId }),
  copyField: (recordId: string, fieldId: string) => call('field_copy', S.Count, { recordId, fieldId }),
  listRevisions: (recordId: string) => call('revisions_list', S.RevisionView.array(), { recordId }),
  restoreRevision: (recordId: string, revisionNumber: number) =>
    call('revision_restore', S.RecordView, { recordId, revisionNumber }),

  listFolders: () => call('folders_list', S.FolderView.array()),
  createFolder: (name: string, parentId?: string | null) =>
    call('folder_create', S.FolderView, { name, parentId: parentId ?? null }),
  renameFolder: (folderId: string, name: string) =>
    call('folder_rename', S.Nothing, { folderId, name }),
  deleteFolder: (folderId: string) => call('folder_delete', S.Nothing, { folderId }),
  listTags: () => call('tags_list', S.TagView.array()),
  createTag: (name: string) => call('tag_create', S.TagView, { name }),
  deleteTag: (tagId: string) => call('tag_delete', S.Nothing, { tagId }),

  generatePassword: (options: PasswordOptions) =>
    call('generate_password', S.GeneratedValue, { options }),
  generatePassphrase: (options: PassphraseOptions) =>
    call('generate_passphrase', S.GeneratedValue, { options }),
  generatePin: (length: number) => call('generate_pin', S.GeneratedValue, { length }),
  generateUsername: () => call('generate_username', S.GeneratedValue),
  generateRecoveryCodes: (count: number) => call('generate_recovery_codes', S.TextList, { count }),
  estimateStrength: (password: string, context: string[]) =>
    call('estimate_strength', S.StrengthReport, { password, context }),
  totpCode: (recordId: string, fieldId: string) => call('totp_code', S.TotpCode, { recordId, fieldId }),
  totpPreview: (secret: string) => call('totp_preview', S.TotpCode, { secret }),

  addAttachment: (recordId: string, sourcePath: string) =>
    call('attachment_add', S.AttachmentView, { recordId, sourcePath }),
  previewAttachment: (attachmentId: string) =>
    call('attachment_preview', S.AttachmentPreview, { attachmentId }),
  exportAttachment: (attachmentId: string, destPath: string) =>
    call('attachment_export', S.Nothing, { attachmentId, destPath }),
  deleteAttachment: (attachmentId: string) =>
    call('attachment_delete', S.Nothing, { attachmentId }),
  analyzeHealth: () => call('health_analyze', S.HealthReport),
  dismissFinding: (findingId: string) => call('health_dismiss', S.Nothing, { findingId }),
  breachCheckLocal: (datasetDir: string) =>
    call('breach_check_local', S.HealthReport, { datasetDir }),
  listAudit: (limit: number, offset: number) =>
    call('audit_list', S.AuditEventView.array(), { limit, offset }),
  verifyAudit: () => call('audit_verify', S.AuditVerification),

  importPreview: (format: string, path: string) =>
    call('import_preview', S.ImportPreview, { format, path }),
  importCommit: (token: string, dedupeAction: string, folderId?: string | null) =>
    call('import_commit', S.ImportResult, { token, dedupeAction, folderId: folderId ?? null }),
  exportPlaintext: (format: string, destPath: string, includeHighRisk?: boolean) =>
    call('export_plaintext', S.Count, { format, destPath, includeHighRisk: includeHighRisk ?? false }),
  createBackup: (destPath: string, backupPassphrase: string) =>
    call('backup_create', S.BackupResult, { destPath, backupPassphrase }),
  restorePreview: (path: string, backupPassphrase: string) =>
    call('restore_preview', S.RestorePreview, { path, backupPassphrase }),
  restoreToNew: (token: string) => call('restore_to_new', S.VaultStatus, { token }),
  restoreMerge: (token: string) => call('restore_merge', S.CountPair, { token }),
  createRecovery: (destPath: string, recoveryPassphrase: string) =>
    call('recovery_create', S.Nothing, { destPath, recoveryPassphrase }),
  recoveryUnlock: (packagePath: string, recoveryPassphrase: string, newPassphrase: string) =>
    call('recovery_unlock', S.VaultStatus, { packagePath, recoveryPassphrase, newPassphrase }),
  rotateMaster: (passphrase: string) => call('rotate_master', S.Nothing, { passphrase }),
  rotateRecordKeys: () => call('rotate_record_keys', S.RotationStatus),
  rotationStatus: () => call('rotation_status', S.MaybeRotationStatus),

  listDevices: () => call('devices_list', S.DeviceView.array()),
  renameDevice: (deviceId: string, name: string) =>
    call('device_rename', S.Nothing, { deviceId, name }),
  revokeDevice: (deviceId: string, newState: string) =>
    call('device_revoke', S.Nothing, { deviceId, newState }),
  pairInvite: (transferDir: string) => call('pair_invite', S.PairingInvite, { transferDir }),
  pairRequests: (transferDir: string) =>
    call('pair_requests', S.PairingRequestView.array(), { transferDir }),
  pairApprove: (transferDir: string, token: string, deviceName: string, requestHash: string) =>
    call('pair_approve', S.Nothing, { transferDir, token, deviceName, requestHash }),
  joinBegin: (transferDir: string, token: string) => call('join_begin', S.Text, { transferDir, token }),
  joinComplete: (transferDir: string, newPassphrase: string) =>
    call('join_complete', S.VaultStatus, { transferDir, newPassphrase }),
  syncConfigureLocal: (target: string) => call('sync_configure_local', S.SyncStatus, { target }),
  syncDisable: () => call('sync_disable', S.SyncStatus),
  syncNow: () => call('sync_now', S.SyncStatus),
  syncStatus: () => call('sync_status', S.SyncStatus),
  listConflicts: () => call('conflicts_list', S.ConflictView.array()),
  resolveConflict: (conflictId: string, resolution: string) =>
    call('conflict_resolve', S.Nothing, { conflictId, resolution }),

  emergencyGenerateRecipient: (destPath: string) =>
    call('emergency_generate_recipient', S.Text, { destPath }),
  emergencyCreate: (recipientPublicB64: string, label: string, delaySeconds: number) =>
    call('emergency_create', S.EmergencyGrantView, { recipientPublicB64, label, delaySeconds }),
  emergencyList: () => call('emergency_list', S.EmergencyGrantView.array()),
  emergencyRequest: (grantId: string) => call('emergency_request', S.EmergencyGrantView, { grantId }),
  emergencyCancel: (grantId: string) => call('emergency_cancel', S.Nothing, { grantId }),
  emergencyExport: (grantId: string, destPath: string) =>
    call('emergency_export', S.Nothing, { grantId, destPath }),
  shareExportPackage: (recordId: string, recipientPublicKey: string, destPath: string) =>
    call('share_export_package', S.Nothing, { recordId, recipientPublicKey, destPath }),
  shareOpenPackage: (packagePath: string, recipientIdentityJson: string) =>
    call('share_open_package', S.Text, { packagePath, recipientIdentityJson }),
};

export type VaultApi = typeof vaultApi;
