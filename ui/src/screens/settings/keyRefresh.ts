// After the passphrase or a key changed, everything read under the old keys is read again: the
// status (system unlock, recovery, key-derivation and rotation state), the log that gained events,
// the health report (recovery missing), the devices whose envelopes went, and records that were
// re-keyed (new revisions, queued for sync).
import type { QueryClient } from '@tanstack/react-query';
import { queryKeys } from '../../client/queryKeys';

const KEY_DEPENDENT = [
  queryKeys.status,
  queryKeys.rotation,
  ['audit'],
  queryKeys.health,
  queryKeys.devices,
  queryKeys.sync,
  queryKeys.conflicts,
  queryKeys.allRecords,
  queryKeys.allRecord,
] as const;

export async function refreshAfterKeyChange(client: QueryClient): Promise<void> {
  await Promise.all(KEY_DEPENDENT.map((queryKey) => client.invalidateQueries({ queryKey })));
}
