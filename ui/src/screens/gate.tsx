// What the screens before the vault opens (first run, unlock) are made of: the card they stand
// in, their row of actions, their error line, and an action that holds the controls while it runs.
import { useState, type ReactNode } from 'react';
import { isVaultIpcError } from '../client/errors';

export function Panel({ children }: { children: ReactNode }) {
  return (
    <div className="gate">
      <div className="gate-card card">{children}</div>
    </div>
  );
}

export function Actions({ children }: { children: ReactNode }) {
  return <div className="gate-actions">{children}</div>;
}

export function ErrorLine({ text }: { text: string | null }) {
  return text ? (
    <p role="alert" className="error-line">
      {text}
    </p>
  ) : null;
}

/** The core's message for a failure, or `fallback` for anything that is no error of the core. */
export const messageOf = (e: unknown, fallback: string) => (isVaultIpcError(e) ? e.message : fallback);

/** Runs one command at a time: busy while it runs, its failure's message kept for the error line. */
export function useGateAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (action: () => Promise<void>, fallback: string) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(messageOf(e, fallback));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, setError, run };
}
