// The shared building blocks every screen is made of.
import {
  cloneElement,
  isValidElement,
  useId,
  useRef,
  type ButtonHTMLAttributes,
  type ComponentProps,
  type ReactElement,
  type ReactNode,
} from 'react';
import { useListKeyboard } from './listKeyboard';

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger';
export type BadgeTone = 'neutral' | 'good' | 'warn' | 'bad' | 'accent';
export type NoticeTone = 'neutral' | 'good' | 'warn' | 'bad' | 'accent';

export const cx = (...names: (string | false | null | undefined)[]) => names.filter(Boolean).join(' ');

export function Button({
  variant = 'secondary',
  size = 'medium',
  full = false,
  className,
  type = 'button',
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & {
  variant?: ButtonVariant;
  size?: 'small' | 'medium';
  full?: boolean;
}) {
  return (
    <button
      type={type}
      className={cx('btn', `btn-${variant}`, `btn-${size}`, full && 'btn-full', className)}
      {...rest}
    />
  );
}

export function TextInput({ className, ...rest }: ComponentProps<'input'>) {
  return <input className={cx('input', className)} {...rest} />;
}

export function TextArea({ className, ...rest }: ComponentProps<'textarea'>) {
  return <textarea className={cx('input', 'textarea', className)} {...rest} />;
}

/** A label, its control (which gets the field's id), a hint unless there is an error, the error. */
export function Field({
  label,
  hint,
  error,
  hideLabel = false,
  children,
}: {
  label: string;
  hint?: ReactNode;
  error?: string | null;
  /** The label is read to assistive technology only, where the row says what the field is for. */
  hideLabel?: boolean;
  children: ReactElement<{ id?: string; 'aria-describedby'?: string; 'aria-invalid'?: boolean }>;
}) {
  const id = useId();
  const noteId = `${id}-note`;
  const note = error ? (
    <p id={noteId} role="alert" className="field-error">
      {error}
    </p>
  ) : hint ? (
    <p id={noteId} className="field-hint">
      {hint}
    </p>
  ) : null;
  const control = isValidElement(children)
    ? cloneElement(children, {
        id,
        'aria-describedby': note ? noteId : undefined,
        'aria-invalid': error ? true : undefined,
      })
    : children;
  return (
    <div className="field">
      <label htmlFor={id} className={hideLabel ? 'visually-hidden' : 'field-label'}>
        {label}
      </label>
      {control}
      {note}
    </div>
  );
}

export function Card({ className, children }: { className?: string; children: ReactNode }) {
  return <section className={cx('card', className)}>{children}</section>;
}

export function SectionHeading({
  title,
  hint,
  level = 2,
}: {
  title: string;
  hint?: ReactNode;
  level?: 1 | 2 | 3;
}) {
  const Heading = `h${level}` as 'h1' | 'h2' | 'h3';
  return (
    <div className="section-heading">
      <Heading>{title}</Heading>
      {hint ? <p className="hint">{hint}</p> : null}
    </div>
  );
}

export function Badge({ tone = 'neutral', children }: { tone?: BadgeTone; children: ReactNode }) {
  return <span className={cx('badge', `tone-${tone}`)}>{children}</span>;
}

export function Notice({
  tone = 'neutral',
  title,
  children,
}: {
  tone?: NoticeTone;
  title?: string;
  children: ReactNode;
}) {
  return (
    <div className={cx('notice', `tone-${tone}`)}>
      {title ? <strong className="notice-title">{title}</strong> : null}
      <div>{children}</div>
    </div>
  );
}

export function EmptyState({
  title,
  text,
  action,
}: {
  title: string;
  text?: ReactNode;
  action?: ReactNode;
}) {
  return (
    <div className="empty-state">
      <p className="empty-title">{title}</p>
      {text ? <p className="hint">{text}</p> : null}
      {action}
    </div>
  );
}

export function Switch({
  checked,
  onChange,
  disabled,
  id,
  labelledBy,
  describedBy,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  id?: string;
  labelledBy?: string;
  describedBy?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      id={id}
      aria-checked={checked}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      disabled={disabled}
      className={cx('switch', checked && 'switch-on')}
      onClick={() => onChange(!checked)}
    >
      <span className="switch-thumb" />
    </button>
  );
}

export function SwitchRow({
  label,
  hint,
  checked,
  onChange,
  disabled,
}: {
  label: string;
  hint?: ReactNode;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div className="switch-row">
      <div>
        <div id={`${id}-label`} className="row-label">
          {label}
        </div>
        {hint ? (
          <div id={`${id}-hint`} className="hint">
            {hint}
          </div>
        ) : null}
      </div>
      <Switch
        checked={checked}
        onChange={onChange}
        disabled={disabled}
        labelledBy={`${id}-label`}
        describedBy={hint ? `${id}-hint` : undefined}
      />
    </div>
  );
}

export function CheckboxRow({
  label,
  checked,
  onChange,
  disabled,
}: {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div className="checkbox-row">
      <input
        id={id}
        type="checkbox"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
      />
      <label htmlFor={id}>{label}</label>
    </div>
  );
}

export function SliderRow({
  label,
  value,
  min,
  max,
  onChange,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  onChange: (value: number) => void;
}) {
  const id = useId();
  return (
    <div className="slider-row">
      <div className="slider-head">
        <label htmlFor={id}>{label}</label>
        <span className="mono">{value}</span>
      </div>
      <input
        id={id}
        type="range"
        min={min}
        max={max}
        step={1}
        value={value}
        onChange={(e) => onChange(Number(e.target.value))}
      />
    </div>
  );
}

export interface SelectOption {
  value: string;
  label: string;
  /** A second line under the label in the list, such as the folder a vault is in. */
  detail?: string;
}

/**
 * A button showing the chosen option that opens the list of options, worked from the keyboard as a
 * native select is: the arrow keys (also on the closed button), Home and End move among the
 * options, Enter or Space chooses, Escape closes; either way the focus goes back to the button.
 */
export function Select({
  value,
  options,
  onChange,
  label,
}: {
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
  label?: string;
}) {
  const id = useId();
  const { open, setOpen, trigger, list, close, onListKey } = useListKeyboard({
    items: '.select-option',
    wrap: false,
    startAt: () => Math.max(0, options.findIndex((o) => o.value === value)),
  });
  const chosen = options.find((o) => o.value === value);
  const pick = (v: string) => {
    onChange(v);
    close();
  };
  return (
    <div className="select">
      <button
        ref={trigger}
        type="button"
        className="btn btn-secondary btn-medium select-trigger"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={`${id}-list`}
        aria-label={label}
        onClick={() => setOpen(!open)}
        onKeyDown={(e) => {
          if (!open && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
            e.preventDefault();
            setOpen(true);
          }
        }}
      >
        {chosen?.label ?? ''}
        <span aria-hidden="true" className="select-caret">
          ▾
        </span>
      </button>
      {open ? (
        <ul ref={list} id={`${id}-list`} role="listbox" className="select-list" aria-label={label} onKeyDown={onListKey}>
          {options.map((o) => (
            <li key={o.value} role="option" aria-selected={o.value === value}>
              <button type="button" tabIndex={-1} className="select-option" onClick={() => pick(o.value)}>
                {o.label}
                {o.detail !== undefined ? <span className="select-option-detail mono">{o.detail}</span> : null}
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

export interface TabItem {
  value: string;
  label: string;
  content: ReactNode;
}

/**
 * With keepMounted a panel, once shown, stays built while hidden, so what a tab holds (its fields,
 * a running action) survives a visit to another tab; tabs never shown are not built.
 */
export function Tabs({
  tabs,
  value,
  onChange,
  keepMounted = false,
}: {
  tabs: TabItem[];
  value: string;
  onChange: (value: string) => void;
  keepMounted?: boolean;
}) {
  const id = useId();
  const current = tabs.find((t) => t.value === value) ?? tabs[0];
  const shown = useRef(new Set<string>());
  if (current) shown.current.add(current.value);
  const move = (step: number) => {
    const i = tabs.findIndex((t) => t.value === current?.value);
    const next = tabs[(i + step + tabs.length) % tabs.length];
    if (!next) return;
    onChange(next.value);
    // The focus follows the chosen tab, so the keys keep walking from where the user is.
    document.getElementById(`${id}-${next.value}`)?.focus();
  };
  return (
    <div className="tabs">
      <div
        role="tablist"
        className="tab-list"
        onKeyDown={(e) => {
          if (e.key === 'ArrowRight') move(1);
          if (e.key === 'ArrowLeft') move(-1);
        }}
      >
        {tabs.map((t) => (
          <button
            key={t.value}
            type="button"
            role="tab"
            id={`${id}-${t.value}`}
            aria-selected={t.value === current?.value}
            aria-controls={`${id}-${t.value}-panel`}
            tabIndex={t.value === current?.value ? 0 : -1}
            className="tab"
            onClick={() => onChange(t.value)}
          >
            {t.label}
          </button>
        ))}
      </div>
      {tabs
        .filter((t) => t.value === current?.value || (keepMounted && shown.current.has(t.value)))
        .map((t) => (
          <div
            key={t.value}
            role="tabpanel"
            id={`${id}-${t.value}-panel`}
            aria-labelledby={`${id}-${t.value}`}
            hidden={t.value !== current?.value}
          >
            {t.content}
          </div>
        ))}
    </div>
  );
}

/** A small turning ring beside the text of what is running; the text is announced. */
export function Busy({ children }: { children: ReactNode }) {
  return (
    <p className="busy" role="status">
      <span className="spinner" aria-hidden="true" />
      {children}
    </p>
  );
}

export function progressPercent(value: number, maximum: number): number {
  return maximum === 0 ? 0 : Math.round((value / maximum) * 100);
}

export function ProgressBar({ value, maximum, label }: { value: number; maximum: number; label?: string }) {
  const percent = progressPercent(value, maximum);
  return (
    <div
      className="progress"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={maximum}
      aria-valuenow={value}
    >
      <div className="progress-fill" style={{ width: `${percent}%` }} />
    </div>
  );
}
