import type { QueryClient } from '@tanstack/react-query';
import type { SyncStatus } from '../../client/schemas';
import { queryKeys } from '../../client/queryKeys';
import { vaultStore } from '../../store';
import { RECORD_CHANGE_KEYS, refreshKeys } from '../../client/refresh';

// A run changes records as an edit here does (the sidebar's folder and tag counts with them), and
// pairing and revoking change the devices.
const SYNC_KEYS = [...RECORD_CHANGE_KEYS, 'devices'];

/** After a sync, pairing or device action: everything a run or a new device can change is read again. */
export async function syncRefresh(client: QueryClient): Promise<void> {
  await refreshKeys(client, SYNC_KEYS);
}

/**
 * After joining from inside an open vault the joined vault has taken its place: nothing read
 * from the old one may stay on screen, so what no screen shows is dropped and the rest read again.
 */
export async function afterVaultSwitch(client: QueryClient): Promise<void> {
  client.removeQueries({ type: 'inactive', predicate: (query) => query.queryKey[0] !== queryKeys.status[0] });
  vaultStore.getState().selectRecord(null);
  await client.invalidateQueries();
}

/** A joined copy has the vault's keys and devices but no items, and sync off: its items come through sync. */
export const JOINED_HINT = 'Turn on sync with the same folder to bring in the vault’s items.';

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

/**
 * What a finished run says: the error of a run that refused everything it found, else how many
 * updates the run refused while it took in the rest; open conflicts are counted whether this run
 * or an earlier one left them.
 */
export function syncOutcome(status: SyncStatus): { tone: 'good' | 'warn'; message: string } {
  const parts: string[] = [];
  if (status.lastError !== null) parts.push(`Sync finished, but updates from other devices were refused: ${status.lastError}.`);
  else if (status.lastRunRejected > 0) {
    const verb = status.lastRunRejected === 1 ? 'was' : 'were';
    parts.push(`Sync finished, but ${plural(status.lastRunRejected, 'update')} from other devices ${verb} refused.`);
  }
  if (status.unresolvedConflicts > 0) {
    const verb = status.unresolvedConflicts === 1 ? 'waits' : 'wait';
    const lead = parts.length === 0 ? 'Sync finished. ' : '';
    parts.push(`${lead}${plural(status.unresolvedConflicts, 'conflict')} ${verb} for your choice.`);
  }
  return parts.length === 0 ? { tone: 'good', message: 'Sync finished.' } : { tone: 'warn', message: parts.join(' ') };
}
