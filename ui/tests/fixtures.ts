import type { VaultSettings, VaultStatus } from '../src/client/schemas';

export function status(overrides: Partial<VaultStatus> = {}): VaultStatus {
  return {
    state: 'locked',
    vaultId: '5b0c6f3e-8f7a-4d2b-9c1e-0a1b2c3d4e5f',
    displayName: null,
    lastUnlockedAt: null,
    lastBackupAt: null,
    failedUnlockAttempts: 0,
    unlockDelaySeconds: 0,
    lockTimeoutSeconds: 300,
    clipboardClearSeconds: 30,
    recoveryEnabled: false,
    syncEnabled: false,
    osUnlockEnabled: false,
    kdfCurrent: true,
    keyRotationStatus: 'idle',
    deviceCount: 1,
    unresolvedConflicts: 0,
    vaultPath: '/home/u/.local/share/quillfern/vaults/vault-1a2b3c4d',
    ...overrides,
  };
}

export function error(code: string, message: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    action: null,
    code,
    correlationId: '0f8e2a1c-3b4d-4e5f-8a9b-1c2d3e4f5a6b',
    message,
    retryable: false,
    severity: 'error',
    technical: null,
    ...extra,
  };
}

export function settings(overrides: Partial<VaultSettings> = {}): VaultSettings {
  return {
    reauthForReveal: false, reauthForExport: true, attachmentLimitMb: 100, revisionKeep: 20, revisionDays: 90,
    trashRetentionDays: 30, confirmExternalLinks: true, showRecent: true, lockOnMinimise: false, lockOnSleep: true,
    ...overrides,
  };
}
