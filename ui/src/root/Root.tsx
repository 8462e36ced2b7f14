// Picks the screen from the vault status and keeps the lock listener for the page's lifetime.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef } from 'react';
import { dropVaultData, listenForLock } from '../client/lock';
import { useStatusQuery } from '../client/queries';
import { FirstRun } from '../screens/first-run/FirstRun';
import { Unlock } from '../screens/Unlock';
import { Shell } from './Shell';
import { Toasts } from './Toasts';

function Screen() {
  const client = useQueryClient();
  const status = useStatusQuery({ refetchOnWindowFocus: true });
  const unlocked = status.data?.state === 'unlocked';
  const wasUnlocked = useRef(false);
  // Once the shell is gone nothing can ask for its data again: drop it for good.
  useEffect(() => {
    if (wasUnlocked.current && !unlocked) dropVaultData(client);
    wasUnlocked.current = unlocked;
  }, [client, unlocked]);
  if (status.isPending) return <div className="centred">Opening Quillfern Vault…</div>;
  const state = status.data?.state ?? 'none';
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
