// Every state-changing action of the screens runs through this helper: success toast, the
// caller's cache work, error toasts, and the re-authentication round trip with a repeat.
import { useMutation } from '@tanstack/react-query';
import { useCallback } from 'react';
import { vaultStore } from '../store';
import { isVaultIpcError } from './errors';
import { explain } from './messages';

export interface MutationOptions<A extends unknown[], R> {
  successMessage?: string;
  onSuccess?: (result: R, args: A) => void | Promise<void>;
}

export interface RunOptions {
  onError?: (error: unknown) => void;
  /** The failures the screen shows beside the field they concern, which get no toast. */
  shownBeside?: (error: unknown) => boolean;
}

/** Run options that show the failures `concerns` picks with `show` (the sentence for them), beside their field. */
export function besideField(concerns: (error: unknown) => boolean, show: (text: string) => void): RunOptions {
  return {
    shownBeside: concerns,
    onError: (error) => {
      if (concerns(error) && isVaultIpcError(error)) show(explain(error));
    },
  };
}

const DEFAULT_REAUTH_REASON = 'Confirm your passphrase to continue.';

export function reportError(error: unknown): void {
  if (!isVaultIpcError(error)) return; // the screen's own check; it reports that itself
  vaultStore.getState().toast(explain(error), error.payload.severity === 'warning' ? 'warn' : 'bad');
}

/** One run of an action under the helper's rules; never rejects. */
export async function runAction<A extends unknown[], R>(
  action: (...args: A) => Promise<R>,
  options: MutationOptions<A, R>,
  args: A,
  run: RunOptions = {},
): Promise<void> {
  const succeed = async (result: R) => {
    if (options.successMessage) vaultStore.getState().toast(options.successMessage, 'good');
    await options.onSuccess?.(result, args);
  };
  try {
    await succeed(await action(...args));
    return;
  } catch (error) {
    if (isVaultIpcError(error) && error.code === 'REAUTH_REQUIRED') {
      vaultStore.getState().requestReauth(error.payload.action ?? DEFAULT_REAUTH_REASON, async () => {
        try {
          await succeed(await action(...args));
        } catch (repeatError) {
          if (run.shownBeside?.(repeatError)) run.onError?.(repeatError);
          else reportError(repeatError);
        }
      });
    } else if (!run.shownBeside?.(error)) {
      reportError(error);
    }
    run.onError?.(error);
  }
}

export function useVaultMutation<A extends unknown[], R>(
  action: (...args: A) => Promise<R>,
  options: MutationOptions<A, R> = {},
) {
  const mutation = useMutation({
    mutationFn: ({ args, run }: { args: A; run: RunOptions }) => runAction(action, options, args, run),
    retry: false,
  });
  const { mutate } = mutation;
  const run = useCallback((...args: A) => mutate({ args, run: {} }), [mutate]);
  const runWith = useCallback((run: RunOptions, ...args: A) => mutate({ args, run }), [mutate]);
  return { run, runWith, isPending: mutation.isPending };
}
