// A menu of actions behind a small button, as a native menu works from the keyboard: the arrow
// keys, Home and End walk the items, Escape closes it, and the focus goes back to the button
// (where a dialog an item opened takes it from, and gives it back to when it closes).
import { useId } from 'react';
import { useListKeyboard } from './listKeyboard';

export interface MenuItem {
  label: string;
  onSelect: () => void;
  danger?: boolean;
}

export function Menu({ label, items, text = '⋯' }: { label: string; items: MenuItem[]; text?: string }) {
  const id = useId();
  const { open, setOpen, trigger, list, close, onListKey } = useListKeyboard({
    items: '[role="menuitem"]',
    wrap: true,
    startAt: () => 0,
  });

  return (
    <div className="menu">
      <button
        ref={trigger}
        type="button"
        className="icon-btn"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? `${id}-menu` : undefined}
        onClick={() => setOpen(!open)}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown' && !open) {
            e.preventDefault();
            setOpen(true);
          }
        }}
      >
        {text}
      </button>
      {open ? (
        <ul ref={list} id={`${id}-menu`} role="menu" aria-label={label} className="menu-list" onKeyDown={onListKey}>
          {items.map((item) => (
            <li key={item.label} role="none">
              <button
                type="button"
                role="menuitem"
                tabIndex={-1}
                className={item.danger ? 'menu-item menu-item-danger' : 'menu-item'}
                onClick={() => {
                  close();
                  item.onSelect();
                }}
              >
                {item.label}
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
