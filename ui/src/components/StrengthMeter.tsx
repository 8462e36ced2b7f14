import { useEffect, useState } from 'react';
import { vaultApi } from '../client/api';
import type { StrengthReport } from '../client/schemas';

const LABELS = ['Very weak', 'Weak', 'Fair', 'Strong', 'Very strong'];
export const STRENGTH_DELAY_MS = 180;
const NO_CONTEXT: string[] = [];

function barTone(score: number): string {
  if (score <= 1) return 'bad';
  if (score === 2) return 'warn';
  return 'good';
}

/** Asks the core for an estimate shortly after the typing stops; a newer change wins. `steady`:
 *  the meter holds its room from the start, also while nothing is typed, and the room of its
 *  longest text, so that what stands under it never moves while a passphrase is typed. */
export function StrengthMeter({
  password,
  context = NO_CONTEXT,
  steady = false,
}: {
  password: string;
  context?: string[];
  steady?: boolean;
}) {
  const [report, setReport] = useState<StrengthReport | null>(null);
  const contextKey = JSON.stringify(context);

  useEffect(() => {
    setReport(null);
    if (password === '') return;
    let current = true;
    const timer = setTimeout(() => {
      vaultApi
        .estimateStrength(password, JSON.parse(contextKey) as string[])
        .then((r) => current && setReport(r))
        .catch(() => current && setReport(null));
    }, STRENGTH_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [password, contextKey]);

  if (password === '') {
    return steady ? <div className="strength strength-steady strength-idle" aria-hidden="true" /> : null;
  }
  const score = Math.max(0, Math.min(4, report?.score ?? 0));
  return (
    <div className={steady ? 'strength strength-steady' : 'strength'}>
      <div className="strength-bars" aria-hidden="true">
        {[0, 1, 2, 3, 4].map((i) => (
          <span key={i} className={i <= score ? `strength-bar tone-${barTone(score)}` : 'strength-bar'} />
        ))}
      </div>
      <div className="strength-text" aria-live="polite">
        <div>
          {LABELS[score]}
          {report?.crackTimeDisplay ? ` · offline attack: ${report.crackTimeDisplay}` : ''}
        </div>
        {report?.warning ? <div className="text-warn">{report.warning}</div> : null}
        {report?.suggestions[0] ? <div className="hint">{report.suggestions[0]}</div> : null}
      </div>
    </div>
  );
}
