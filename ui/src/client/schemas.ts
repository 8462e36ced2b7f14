// Shapes of every command result. Each key must be present with its JSON type; keys that a view
// marks optional may also be null or missing (and read as null); keys not listed are dropped.
import { z } from 'zod';

const str = z.string();
const num = z.number();
const bool = z.boolean();
const opt = <T extends z.ZodType>(schema: T) => schema.nullish().transform((v) => v ?? null);
const optStr = opt(str);
const optNum = opt(num);

/** Commands that answer nothing: null or no value at all; the client yields undefined. */
export const Nothing = z
  .null()
  .optional()
  .transform((): void => undefined);

export const VaultStatus = z.object({
  state: z.enum(['none', 'locked', 'unlocked']),
  vaultId: optStr,
  displayName: optStr,
  lastUnlockedAt: optStr,
  lastBackupAt: optStr,
  failedUnlockAttempts: num,
  unlockDelaySeconds: num,
  lockTimeoutSeconds: num,
  clipboardClearSeconds: num,
  recoveryEnabled: bool,
  syncEnabled: bool,
  osUnlockEnabled: bool,
  kdfCurrent: bool,
  keyRotationStatus: str,
  deviceCount: num,
  unresolvedConflicts: num,
});

export const KnownVault = z.object({
  vaultId: str,
  path: str,
  createdAt: str,
  lastOpenedAt: optStr,
});

export const Bootstrap = z.tuple([z.array(KnownVault), VaultStatus]);

export const RecordSummary = z.object({
  id: str,
  recordType: str,
  title: str,
  subtitle: optStr,
  favourite: bool,
  folderId: optStr,
  tagIds: z.array(str),
  archived: bool,
  trashed: bool,
  hasTotp: bool,
  attachmentCount: num,
  createdAt: str,
  updatedAt: str,
});

export const FieldView = z.object({
  id: str,
  fieldType: str,
  label: str,
  value: optStr,
  isSensitive: bool,
  sortOrder: num,
});

export const AttachmentView = z.object({
  id: str,
  recordId: str,
  displayName: str,
  mimeType: optStr,
  sizeBytes: num,
  createdAt: str,
});

export const RecordView = z.object({
  summary: RecordSummary,
  fields: z.array(FieldView),
  attachments: z.array(AttachmentView),
  revision: num,
  accessedAt: optStr,
});

export const RevisionView = z.object({
  id: str,
  revisionNumber: num,
  createdAt: str,
  changeType: str,
  deviceId: optStr,
});

export const FolderView = z.object({
  id: str,
  parentFolderId: optStr,
  name: str,
  icon: optStr,
  sortOrder: num,
  recordCount: num,
});

export const TagView = z.object({ id: str, name: str, recordCount: num });

export const HealthFinding = z.object({
  id: str,
  findingType: str,
  severity: str,
  summary: str,
  recordIds: z.array(str),
  detectedAt: str,
  dismissedAt: optStr,
});

export const HealthReport = z.object({
  generatedAt: str,
  totalLogins: num,
  weak: num,
  reused: num,
  duplicates: num,
  old: num,
  breached: num,
  score: num,
  findings: z.array(HealthFinding),
});

export const AuditEventView = z.object({
  id: str,
  seq: num,
  eventType: str,
  severity: str,
  summary: str,
  detail: optStr,
  recordId: optStr,
  createdAt: str,
});

export const AuditVerification = z.object({ ok: bool, eventsChecked: num, firstBrokenSeq: optNum });

export const BackupResult = z.object({
  path: str,
  createdAt: str,
  records: num,
  attachments: num,
  sizeBytes: num,
});

export const RestorePreview = z.object({
  token: str,
  vaultId: str,
  createdAt: str,
  appVersion: str,
  records: num,
  folders: num,
  tags: num,
  attachments: num,
  revisions: num,
  auditEvents: num,
});

export const ImportPreviewRow = z.object({
  index: num,
  recordType: str,
  title: str,
  username: optStr,
  url: optStr,
  hasPassword: bool,
  hasTotp: bool,
  duplicateOf: optStr,
});

export const ImportPreview = z.object({
  token: str,
  format: str,
  rows: z.array(ImportPreviewRow),
  warnings: z.array(str),
});

export const ImportResult = z.object({
  imported: num,
  skipped: num,
  replaced: num,
  failed: num,
  warnings: z.array(str),
});

export const EmergencyGrantView = z.object({
  id: str,
  recipientLabel: str,
  delaySeconds: num,
  scope: str,
  status: str,
  createdAt: str,
  activatedAt: optStr,
  availableAt: optStr,
});

export const DeviceView = z.object({
  id: str,
  displayName: str,
  platform: optStr,
  fingerprint: str,
  trustState: str,
  isSelf: bool,
  createdAt: str,
  lastSeenAt: optStr,
});

export const PairingInvite = z.object({ token: str, sasWords: str, invitePath: str });

export const PairingRequestView = z.object({
  token: str,
  sasWords: str,
  joinerFingerprint: str,
  requestHash: str,
});

export const SyncStatus = z.object({
  enabled: bool,
  adapter: optStr,
  target: optStr,
  lastSyncedAt: optStr,
  pendingPush: num,
  unresolvedConflicts: num,
  lastError: optStr,
});

export const ConflictView = z.object({
  id: str,
  objectType: str,
  objectId: str,
  detectedAt: str,
  localTitle: optStr,
  remoteTitle: optStr,
  localUpdatedAt: optStr,
  remoteUpdatedAt: optStr,
  localFields: z.array(FieldView),
  remoteFields: z.array(FieldView),
});

export const GeneratedValue = z.object({ value: str, entropyBits: num, strengthScore: num });

export const StrengthReport = z.object({
  score: num,
  guessesLog10: num,
  crackTimeDisplay: str,
  warning: optStr,
  suggestions: z.array(str),
});

export const TotpCode = z.object({ code: str, period: num, secondsRemaining: num });

export const VaultSettings = z.object({
  reauthForReveal: bool,
  reauthForExport: bool,
  attachmentLimitMb: num,
  revisionKeep: num,
  revisionDays: num,
  trashRetentionDays: num,
  confirmExternalLinks: bool,
  showRecent: bool,
  lockOnMinimise: bool,
  lockOnSleep: bool,
});

export const RotationStatus = z.object({ task: str, status: str, total: num, done: num });

export const Text = str;
export const Count = num;
export const Flag = bool;
export const TextList = z.array(str);
export const AttachmentPreview = z.tuple([str, str.nullable()]);
export const CountPair = z.tuple([num, num]);
export const MaybeRotationStatus = opt(RotationStatus);

export type VaultStatus = z.output<typeof VaultStatus>;
export type KnownVault = z.output<typeof KnownVault>;
export type RecordSummary = z.output<typeof RecordSummary>;
export type RecordView = z.output<typeof RecordView>;
export type FieldView = z.output<typeof FieldView>;
export type AttachmentView = z.output<typeof AttachmentView>;
export type FolderView = z.output<typeof FolderView>;
export type TagView = z.output<typeof TagView>;
export type HealthReport = z.output<typeof HealthReport>;
export type SyncStatus = z.output<typeof SyncStatus>;
export type StrengthReport = z.output<typeof StrengthReport>;
export type VaultSettings = z.output<typeof VaultSettings>;
