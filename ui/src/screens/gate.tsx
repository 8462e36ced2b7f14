// What the screens before the vault opens (first run, unlock) are made of: the card they stand
// in, their row of actions, their error line, and an action that holds the controls while it runs.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { explainOr } from '../client/messages';
import { FOCUSABLE } from '../components/Dialog';

/** The card of one step. A step that does not focus a control of its own gets its first one, so the
 *  keyboard always starts inside the step, never on the page. */
export function Panel({ children }: { children: ReactNode }) {
  const card = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const node = card.current;
    if (!node || node.contains(document.activeElement)) return;
    node.querySelector<HTMLElement>(FOCUSABLE)?.focus();
  }, []);
  return (
    <div className="gate">
      <div ref={card} className="gate-card card">
        {children}
      </div>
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

/** The sentence for a failure of the core, or `fallback` for anything that is no error of the core. */
export const messageOf = explainOr;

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
