// The core's re-authentication window, as far as the page can follow it: an unlock, or a
// confirmation of the passphrase in the re-authentication dialog, lets the actions that want a
// recent confirmation through for the next five minutes. The core alone decides; the page uses
// this only to ask for the passphrase before an action that would otherwise ask after its file
// dialog, never to skip a question the core asks.
import { useCallback } from 'react';
import { vaultStore } from '../store';
import { useStatusQuery } from './queries';
import type { VaultStatus } from './schemas';

export const REAUTH_WINDOW_SECONDS = 300;

/** Whether the last confirmation the page knows of lies longer ago than the window; false when it
 *  knows of none (the core then asks, as it always may). */
export function confirmationExpired(
  status: Pick<VaultStatus, 'lastUnlockedAt'> | undefined,
  confirmedAtMs: number | null,
  nowMs = Date.now(),
): boolean {
  const unlockedAt = status?.lastUnlockedAt ? Date.parse(status.lastUnlockedAt) : Number.NaN;
  const known = [unlockedAt, confirmedAtMs ?? Number.NaN].filter((t) => !Number.isNaN(t));
  if (known.length === 0) return false;
  return nowMs > Math.max(...known) + REAUTH_WINDOW_SECONDS * 1000;
}

/** Runs an action that the core lets through only within the window when `needed`: at once while
 *  the window is open as far as the page knows, else after the passphrase is confirmed, so that
 *  the question comes before the action's own dialogs rather than after them. */
export function useConfirmedFirst() {
  const status = useStatusQuery().data;
  return useCallback(
    (needed: boolean, reason: string, action: () => void | Promise<void>) => {
      const store = vaultStore.getState();
      if (needed && confirmationExpired(status, store.passphraseConfirmedAt)) {
        store.requestReauth(reason, async () => {
          await action();
        });
      } else {
        void action();
      }
    },
    [status],
  );
}
