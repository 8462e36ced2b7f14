// An action of the backup, import, export, recovery and emergency tabs: the mutation helper's
// rules, plus whether a call of it is running, counted over the first try and the repeat after a
// re-authentication alike, so its buttons stay disabled for as long as the core works.
import { useCallback, useState } from 'react';
import { useVaultMutation, type MutationOptions } from '../../client/mutation';

export function useBusyAction<A extends unknown[], R>(action: (...args: A) => Promise<R>, options: MutationOptions<A, R> = {}) {
  const [running, setRunning] = useState(0);
  const tracked = useCallback(
    async (...args: A) => {
      setRunning((n) => n + 1);
      try {
        return await action(...args);
      } finally {
        setRunning((n) => n - 1);
      }
    },
    [action],
  );
  const mutation = useVaultMutation(tracked, options);
  return { run: mutation.run, runWith: mutation.runWith, busy: running > 0 };
}
