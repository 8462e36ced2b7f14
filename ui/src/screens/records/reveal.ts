// Revealed values of the detail: each lives 30 seconds under its own timer, or until hidden again,
// and all go when another record is chosen. They are never put in the query cache.
import { useCallback, useEffect, useRef, useState } from 'react';

export const REVEAL_SECONDS = 30;

export function useRevealed(recordId: string | null) {
  const [values, setValues] = useState<Record<string, string>>({});
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const forgetAll = useCallback(() => {
    timers.current.forEach(clearTimeout);
    timers.current.clear();
    setValues({});
  }, []);

  const forget = useCallback((fieldId: string) => {
    clearTimeout(timers.current.get(fieldId));
    timers.current.delete(fieldId);
    setValues((v) => {
      const { [fieldId]: _gone, ...rest } = v;
      return rest;
    });
  }, []);

  useEffect(() => forgetAll, [recordId, forgetAll]);

  const remember = useCallback(
    (fieldId: string, value: string) => {
      setValues((v) => ({ ...v, [fieldId]: value }));
      // A second reveal while shown does not extend the first one's time.
      if (!timers.current.has(fieldId)) timers.current.set(fieldId, setTimeout(() => forget(fieldId), REVEAL_SECONDS * 1000));
    },
    [forget],
  );

  return { values, remember, forget };
}
