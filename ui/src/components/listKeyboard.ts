// A list that opens under its button (a menu's actions, a select's options), worked from the
// keyboard as a native one is: the arrow keys, Home and End walk the items, Escape closes the list
// and gives the focus back to the button, Tab closes it and moves on; a press elsewhere closes it.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';

export function useListKeyboard({
  items,
  wrap,
  startAt,
}: {
  /** The selector of the list's items, in their order. */
  items: string;
  /** Past the last item the arrow keys go round to the first (a menu), or stay (a select). */
  wrap: boolean;
  /** The item that has the focus when the list opens. */
  startAt: () => number;
}) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const entries = () => Array.from(list.current?.querySelectorAll<HTMLElement>(items) ?? []);

  useEffect(() => {
    if (!open) return;
    entries()[startAt()]?.focus();
    // A press anywhere else closes the list and leaves the focus where that press puts it.
    const outside = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!list.current?.contains(target) && !trigger.current?.contains(target)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
    // Only opening moves the focus into the list.
  }, [open]);

  const close = () => {
    setOpen(false);
    trigger.current?.focus();
  };

  const onListKey = (e: KeyboardEvent) => {
    const all = entries();
    const at = all.indexOf(document.activeElement as HTMLElement);
    const go = (index: number) =>
      all[wrap ? (index + all.length) % all.length : Math.min(all.length - 1, Math.max(0, index))]?.focus();
    if (e.key === 'ArrowDown') go(at + 1);
    else if (e.key === 'ArrowUp') go(at - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(all.length - 1);
    else if (e.key === 'Escape') {
      // Only the list closes, not a dialog it stands in.
      e.stopPropagation();
      close();
    } else if (e.key === 'Tab') setOpen(false);
    else return;
    if (e.key !== 'Tab') e.preventDefault();
  };

  return { open, setOpen, trigger, list, close, onListKey };
}
