// Entering a passphrase that is to be set: the passphrase with its strength and the rule's
// shortfall, and the same passphrase again, since a typo in it would lock its owner out. One the
// estimator rates lowest is used only after the user said so once.
import { useRef, useState } from 'react';
import { vaultApi } from '../client/api';
import { Dialog } from './Dialog';
import { StrengthMeter } from './StrengthMeter';
import { MIN_PASSPHRASE, passphraseLongEnough, passphraseShortfall } from './passphraseRule';
import { Button, Field, TextInput } from './ui';

export const WEAK_PASSPHRASE_QUESTION = 'This passphrase is among the easiest to guess. Use it anyway?';

export interface NewPassphraseEntry {
  passphrase: string;
  confirmation: string;
  setPassphrase: (passphrase: string) => void;
  setConfirmation: (confirmation: string) => void;
  /** Empties both fields, once the passphrase has been used or the entry is abandoned. */
  clear: () => void;
  /** Runs `use` with the passphrase, after asking first when the estimate gives it the lowest score. */
  checkThen: (use: () => void) => Promise<void>;
  /** The question is open: its answer runs or drops the waiting use. */
  asking: boolean;
  answer: (useAnyway: boolean) => void;
}

export function useNewPassphrase(): NewPassphraseEntry {
  const [passphrase, setPassphrase] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [asking, setAsking] = useState(false);
  const waiting = useRef<(() => void) | null>(null);
  const clear = () => {
    setPassphrase('');
    setConfirmation('');
  };
  const checkThen = async (use: () => void) => {
    // An estimate that cannot be had does not stand in the way: the core's own rule still applies.
    const score = await vaultApi.estimateStrength(passphrase, []).then((r) => r.score, () => null);
    if (score !== 0) {
      use();
      return;
    }
    waiting.current = use;
    setAsking(true);
  };
  const answer = (useAnyway: boolean) => {
    const use = waiting.current;
    waiting.current = null;
    setAsking(false);
    if (useAnyway) use?.();
  };
  return { passphrase, confirmation, setPassphrase, setConfirmation, clear, checkThen, asking, answer };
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
  steady = false,
}: {
  entry: NewPassphraseEntry;
  label: string;
  confirmLabel: string;
  minimum?: number;
  hint?: string;
  disabled?: boolean;
  autoFocus?: boolean;
  /** Holds the room of the meter and of the length hint from the start, for a card centred on
   *  the screen (the first run), which would otherwise grow at both ends under the typing. */
  steady?: boolean;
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
        <StrengthMeter password={entry.passphrase} steady={steady} />
        {steady ? (
          <p className="text-warn steady-line">{shortfall ?? ''}</p>
        ) : shortfall !== null ? (
          <p className="text-warn">{shortfall}</p>
        ) : null}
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
      <Dialog open={entry.asking} onClose={() => entry.answer(false)} title="Weak passphrase">
        <div className="stack">
          <p>{WEAK_PASSPHRASE_QUESTION}</p>
          <div className="dialog-actions">
            <Button data-autofocus onClick={() => entry.answer(false)}>
              Choose another
            </Button>
            <Button variant="danger" onClick={() => entry.answer(true)}>
              Use it anyway
            </Button>
          </div>
        </div>
      </Dialog>
    </>
  );
}
