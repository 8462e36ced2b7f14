// The sensitive values of a saved record that the editor has not read yet: they are read when it
// opens, one after the other in field order, and again on request. A refusal that asks for the
// passphrase stops the reading, which carries on after the confirmation.
import { useCallback, useEffect, useRef, type RefObject } from 'react';
import { vaultApi } from '../../client/api';
import { isVaultIpcError } from '../../client/errors';
import type { RecordView } from '../../client/schemas';
import { vaultStore } from '../../store';
import type { Entry } from './draft';

export function useHiddenValueLoader(
  record: RecordView | undefined,
  entries: RefObject<Entry[]>,
  fill: (key: string, value: string) => void,
) {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const loadMissing = useCallback(async () => {
    if (!record) return;
    for (const entry of entries.current) {
      if (!entry.unloaded || entry.id === null) continue;
      try {
        const value = await vaultApi.revealField(record.summary.id, entry.id);
        if (!alive.current) return;
        fill(entry.key, value);
      } catch (failure) {
        if (!alive.current) return;
        if (isVaultIpcError(failure) && failure.code === 'REAUTH_REQUIRED') {
          vaultStore.getState().requestReauth(failure.payload.action ?? 'Confirm your passphrase to edit this item.', () =>
            loadMissing(),
          );
          return;
        }
      }
    }
  }, [record]);

  useEffect(() => {
    void loadMissing();
  }, [loadMissing]);

  return loadMissing;
}
