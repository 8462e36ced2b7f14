// Picks the screen from the vault status and keeps the lock listener for the page's lifetime.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef } from 'react';
import { dropVaultData, listenForLock } from '../client/lock';
import { useStatusQuery } from '../client/queries';
import { queryKeys } from '../client/queryKeys';
import { FirstRun } from '../screens/first-run/FirstRun';
import { Unlock } from '../screens/Unlock';
import { Shell } from './Shell';
import { Toasts } from './Toasts';

function Screen() {
  const client = useQueryClient();
  const status = useStatusQuery({ refetchOnWindowFocus: true });
  const state = status.data?.state ?? 'none';
  const shown = useRef<string | null>(null); // the state last shown; none before the first read
  useEffect(() => {
    if (status.isPending) return;
    const before = shown.current;
    shown.current = state;
    // Once the shell is gone nothing can ask for its data again: drop it for good.
    if (before === 'unlocked' && state !== 'unlocked') dropVaultData(client);
    // The unlock screen comes back (a lock, an automatic one, a restore into a new vault): a vault
    // may have been added or renamed since the known vaults were read. The first read brought them.
    if (before !== null && before !== 'locked' && state === 'locked')
      void client.invalidateQueries({ queryKey: queryKeys.knownVaults });
  }, [client, state, status.isPending]);
  if (status.isPending) return <div className="centred">Opening Quillfern Vault…</div>;
  if (state === 'unlocked') return <Shell />;
  // Another vault chosen on the unlock screen starts it afresh: nothing typed for one opens the other.
  if (state === 'locked' && status.data) return <Unlock key={status.data.vaultPath ?? ''} status={status.data} />;
  return <FirstRun />;
}

export function Root() {
  const client = useQueryClient();
  useEffect(() => listenForLock(client), [client]);
  return (
    <>
      <Screen />
      <Toasts />
    </>
  );
}
