// Entering a passphrase that is to be set: the passphrase with its strength and the rule's
// shortfall, and the same passphrase again, since a typo in it would lock its owner out.
import { useState } from 'react';
import { StrengthMeter } from './StrengthMeter';
import { MIN_PASSPHRASE, passphraseLongEnough, passphraseShortfall } from './passphraseRule';
import { Field, TextInput } from './ui';

export interface NewPassphraseEntry {
  passphrase: string;
  confirmation: string;
  setPassphrase: (passphrase: string) => void;
  setConfirmation: (confirmation: string) => void;
  /** Empties both fields, once the passphrase has been used or the entry is abandoned. */
  clear: () => void;
}

export function useNewPassphrase(): NewPassphraseEntry {
  const [passphrase, setPassphrase] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const clear = () => {
    setPassphrase('');
    setConfirmation('');
  };
  return { passphrase, confirmation, setPassphrase, setConfirmation, clear };
}

/** The passphrase meets the rule and was typed the same twice. */
export const newPassphraseReady = (entry: NewPassphraseEntry, minimum = MIN_PASSPHRASE): boolean =>
  passphraseLongEnough(entry.passphrase, minimum) && entry.passphrase === entry.confirmation;

export function NewPassphrase({
  entry,
  label,
  confirmLabel,
  minimum = MIN_PASSPHRASE,
  hint,
  disabled = false,
  autoFocus = false,
}: {
  entry: NewPassphraseEntry;
  label: string;
  confirmLabel: string;
  minimum?: number;
  hint?: string;
  disabled?: boolean;
  autoFocus?: boolean;
}) {
  const shortfall = passphraseShortfall(entry.passphrase, minimum);
  const mismatch = entry.confirmation !== '' && entry.confirmation !== entry.passphrase;
  return (
    <>
      <div className="stack-tight">
        <Field label={label} hint={hint}>
          <TextInput
            type="password"
            autoComplete="new-password"
            autoFocus={autoFocus}
            value={entry.passphrase}
            disabled={disabled}
            onChange={(e) => entry.setPassphrase(e.target.value)}
          />
        </Field>
        <StrengthMeter password={entry.passphrase} />
        {shortfall !== null ? <p className="text-warn">{shortfall}</p> : null}
      </div>
      <Field label={confirmLabel} error={mismatch ? 'Passphrases do not match.' : null}>
        <TextInput
          type="password"
          autoComplete="new-password"
          value={entry.confirmation}
          disabled={disabled}
          onChange={(e) => entry.setConfirmation(e.target.value)}
        />
      </Field>
    </>
  );
}
