// A code that renews itself: the next call is scheduled from the last answer.
import { useEffect, useState } from 'react';
import { vaultApi } from '../../client/api';
import { formatCode } from './listWindow';

interface Shown {
  code: string;
  period: number;
  left: number;
}

export function TotpDisplay({ recordId, fieldId }: { recordId: string; fieldId: string }) {
  const [shown, setShown] = useState<Shown | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let stopped = false;
    let next: ReturnType<typeof setTimeout> | undefined;
    let tick: ReturnType<typeof setInterval> | undefined;
    const fetchCode = async () => {
      try {
        const answer = await vaultApi.totpCode(recordId, fieldId);
        if (stopped) return;
        setShown({ code: answer.code, period: answer.period, left: answer.secondsRemaining });
        clearInterval(tick);
        tick = setInterval(() => setShown((s) => (s ? { ...s, left: Math.max(0, s.left - 1) } : s)), 1000);
        next = setTimeout(fetchCode, Math.max(1, answer.secondsRemaining) * 1000);
      } catch {
        if (stopped) return;
        clearInterval(tick);
        setFailed(true);
      }
    };
    void fetchCode();
    return () => {
      stopped = true;
      clearTimeout(next);
      clearInterval(tick);
    };
  }, [recordId, fieldId]);

  if (failed) return <span className="tone-warn-text">Code unavailable</span>;
  if (!shown) return <span className="mono">…</span>;
  const fill = shown.period === 0 ? 0 : (shown.left / shown.period) * 100;
  const low = shown.left <= 5;
  return (
    <span className="totp">
      <span className="mono totp-code">{formatCode(shown.code)}</span>
      <span className={low ? 'totp-left tone-warn-text' : 'totp-left'}>{`${shown.left}s`}</span>
      <span className="totp-bar" aria-hidden="true">
        <span className={low ? 'totp-fill totp-fill-low' : 'totp-fill'} style={{ width: `${fill}%` }} />
      </span>
    </span>
  );
}
