// A modal dialog: keeps the keyboard inside, closes on Escape or a click on the overlay, and
// gives the focus back to where it was.
import { useEffect, useId, useRef, type ReactNode } from 'react';

// The dialogs open now, the last one on top: only that one answers the keyboard.
const openDialogs: object[] = [];
import { createPortal } from 'react-dom';
import { cx } from './ui';

export const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function Dialog({
  open,
  onClose,
  title,
  description,
  wide = false,
  fixedSize = false,
  children,
}: {
  open: boolean;
  onClose: () => void;
  title: string;
  description?: ReactNode;
  wide?: boolean;
  /** Keeps one size whatever it shows (contents that open and close inside it scroll). */
  fixedSize?: boolean;
  children: ReactNode;
}) {
  const id = useId();
  const panel = useRef<HTMLDivElement>(null);
  const token = useRef({});
  const closeNow = useRef(onClose);
  closeNow.current = onClose;

  useEffect(() => {
    if (!open) return;
    const me = token.current;
    openDialogs.push(me);
    // When the control that had the focus goes away (a request answered, a button disabled), the
    // focus falls to the page: the keys still belong to this dialog, and the focus comes back to it.
    const stray = (e: KeyboardEvent) => {
      const node = panel.current;
      if (openDialogs.at(-1) !== me || !node || node.contains(document.activeElement)) return;
      if (document.activeElement !== document.body && document.activeElement !== null) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        closeNow.current();
      } else if (e.key === 'Tab') {
        e.preventDefault();
        (node.querySelector<HTMLElement>(FOCUSABLE) ?? node).focus();
      }
    };
    document.addEventListener('keydown', stray);
    return () => {
      document.removeEventListener('keydown', stray);
      openDialogs.splice(openDialogs.indexOf(me), 1);
    };
  }, [open]);

  // After any change of what the dialog shows: a focus that fell out of it is put back on it.
  useEffect(() => {
    if (!open || openDialogs.at(-1) !== token.current) return;
    if (document.activeElement === document.body || document.activeElement === null) panel.current?.focus();
  });

  useEffect(() => {
    if (!open) return;
    // Controls inside mark their first focus with data-autofocus (React's autoFocus would move
    // the focus before this runs, and the way back would be lost).
    const before = document.activeElement as HTMLElement | null;
    const node = panel.current;
    (node?.querySelector<HTMLElement>('[data-autofocus]') ?? node)?.focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, [open]);

  if (!open) return null;

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      onClose();
      return;
    }
    if (e.key !== 'Tab' || !panel.current) return;
    const items = Array.from(panel.current.querySelectorAll<HTMLElement>(FOCUSABLE));
    const first = items[0];
    const last = items[items.length - 1];
    if (!first || !last) return;
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };

  return createPortal(
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${id}-title`}
        // Described only by a description of its own: the title again would be read twice.
        aria-describedby={description ? `${id}-desc` : undefined}
        tabIndex={-1}
        className={cx('dialog', wide && 'dialog-wide', fixedSize && 'dialog-fixed')}
        onKeyDown={onKeyDown}
      >
        <h2 id={`${id}-title`} className="dialog-title">
          {title}
        </h2>
        {description ? (
          <p id={`${id}-desc`} className="dialog-desc">
            {description}
          </p>
        ) : null}
        <div className="dialog-body">{children}</div>
      </div>
    </div>,
    document.body,
  );
}
