// Revealed values of the detail: each lives 30 seconds under its own timer, and all go when
// another record is chosen. They are never put in the query cache.
import { useCallback, useEffect, useRef, useState } from 'react';

export const REVEAL_SECONDS = 30;

export function useRevealed(recordId: string | null) {
  const [values, setValues] = useState<Record<string, string>>({});
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  const forgetAll = useCallback(() => {
    timers.current.forEach(clearTimeout);
    timers.current = [];
    setValues({});
  }, []);

  useEffect(() => forgetAll, [recordId, forgetAll]);

  const remember = useCallback((fieldId: string, value: string) => {
    setValues((v) => ({ ...v, [fieldId]: value }));
    timers.current.push(
      setTimeout(() => {
        setValues((v) => {
          const { [fieldId]: _gone, ...rest } = v;
          return rest;
        });
      }, REVEAL_SECONDS * 1000),
    );
  }, []);

  return { values, remember };
}
