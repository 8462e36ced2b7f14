// The per-item key rotation: one rotate_record_keys call per batch, repeated while the core
// answers "running". The run belongs to the page, not to the tab, so it goes on while the user
// works elsewhere and its progress is there again on return.
import type { QueryClient } from '@tanstack/react-query';
import { createStore, useStore } from 'zustand';
import { vaultApi } from '../../client/api';
import { runAction } from '../../client/mutation';
import { queryKeys } from '../../client/queryKeys';
import type { RotationStatus, VaultStatus } from '../../client/schemas';
import { refreshAfterKeyChange } from './keyRefresh';

export interface RotationRun {
  /** The vault the run belongs to; its progress is not shown for another. */
  vaultId: string | null;
  running: boolean;
  progress: RotationStatus | null;
}

export const rotationRun = createStore<RotationRun>()(() => ({ vaultId: null, running: false, progress: null }));

export const useRotationRun = () => useStore(rotationRun);

function stillOpen(client: QueryClient, vaultId: string): boolean {
  const status = client.getQueryData<VaultStatus>(queryKeys.status);
  return status?.state === 'unlocked' && status.vaultId === vaultId;
}

/** Runs the rotation to its end or to the first failure; a second start while one runs does nothing. */
export async function rotateRecordKeys(client: QueryClient, vaultId: string): Promise<void> {
  if (rotationRun.getState().running) return;
  rotationRun.setState({ vaultId, running: true, progress: null });
  try {
    // Each call re-keys one batch; a lock or a switch of vault ends the repetition.
    while (stillOpen(client, vaultId)) {
      const reply: { answer: RotationStatus | null } = { answer: null };
      await runAction(vaultApi.rotateRecordKeys, { onSuccess: (r) => void (reply.answer = r) }, []);
      const progress = reply.answer;
      if (progress === null) break;
      rotationRun.setState({ progress });
      if (progress.status !== 'running') break;
    }
  } finally {
    rotationRun.setState({ running: false });
    await refreshAfterKeyChange(client);
  }
}
