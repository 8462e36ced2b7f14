// The passphrase the vault has now, typed to prove who is asking: never shown, and offered to a
// password manager as the current one. The rest of the input's attributes (the focus on opening,
// disabled, a ref) are the caller's.
import type { ComponentProps } from 'react';
import { Field, TextInput } from './ui';

export function CurrentPassphraseField({
  label = 'Current passphrase',
  hideLabel = false,
  error,
  value,
  onChange,
  ...input
}: {
  label?: string;
  /** In a row that says what it is for: the label is read to assistive technology and stands in the field. */
  hideLabel?: boolean;
  error: string | null;
  value: string;
  onChange: (value: string) => void;
} & Omit<ComponentProps<'input'>, 'type' | 'autoComplete' | 'placeholder' | 'value' | 'onChange'>) {
  return (
    <Field label={label} hideLabel={hideLabel} error={error}>
      <TextInput
        type="password"
        autoComplete="current-password"
        placeholder={hideLabel ? label : undefined}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        {...input}
      />
    </Field>
  );
}
