// What the page does when the vault closes, whether by the Lock action or on the core's own.
import type { QueryClient } from '@tanstack/react-query';
import { bridge, type Unlisten } from '../bridge';
import { vaultStore } from '../store';
import { queryKeys } from './queryKeys';

export const LOCKED_EVENT = 'vault:locked';

// What the locked screens show, read from outside every vault: the status and the known vaults.
const KEPT_WHILE_LOCKED: readonly string[] = [queryKeys.status[0], queryKeys.knownVaults[0]];

/**
 * Drops every cached result but the vault status and the list of known vaults, so no record,
 * folder or tag name, search text or log entry stays in page memory while the vault is locked;
 * the search text in the filter, the records used last and a pending re-authentication go as
 * well. The known vaults are read again whenever the unlock screen comes back (Root.tsx).
 */
export function dropVaultData(client: QueryClient): void {
  client.removeQueries({ predicate: (query) => !KEPT_WHILE_LOCKED.includes(String(query.queryKey[0])) });
  const state = vaultStore.getState();
  if (state.filter.query !== null) state.setFilter({ query: null });
  state.clearReauth();
  state.forgetRecent();
  // A lock ends the core's window of the last confirmation.
  vaultStore.setState({ passphraseConfirmedAt: null });
}

/** After a lock: drop what is cached and read the status again, so the root leaves the shell. */
export async function afterLock(client: QueryClient): Promise<void> {
  dropVaultData(client);
  await client.invalidateQueries({ queryKey: queryKeys.status });
}

export async function onLockedEvent(client: QueryClient): Promise<void> {
  vaultStore.getState().toast('Vault locked automatically.', 'neutral');
  await afterLock(client);
}

/** Subscribes to the core's lock event; returns the unsubscribe function. */
export function listenForLock(client: QueryClient): () => void {
  let unlisten: Unlisten | null = null;
  let stopped = false;
  Promise.resolve(bridge.listen(LOCKED_EVENT, () => void onLockedEvent(client)))
    .then((fn) => {
      if (stopped) fn();
      else unlisten = fn;
    })
    .catch(() => {});
  return () => {
    stopped = true;
    unlisten?.();
  };
}
