// The joining side of a pairing: the invite code, the request, the words to compare and the
// passphrase of the new copy. Shared by the pairing dialog and the first-run screen, which run
// the commands themselves (the dialog through the mutation helper, the first run with its error line);
// a refusal of the code is shown beside the code by both.
import { NewPassphrase, newPassphraseReady, type NewPassphraseEntry } from '../../components/NewPassphrase';
import { Button, Field, TextInput } from '../../components/ui';
import './sync.css';

/** An invite code as typed or pasted: blanks anywhere dropped, capitals read as small letters. */
export const inviteCodeOf = (typed: string): string => typed.replace(/\s+/g, '').toLowerCase();

export function JoinSteps({
  code,
  onCode,
  words,
  passphrase,
  onRequest,
  onFinish,
  requesting,
  finishing,
  canRequest = true,
  codeError = null,
}: {
  code: string;
  onCode: (code: string) => void;
  words: string | null;
  passphrase: NewPassphraseEntry;
  onRequest: () => void;
  onFinish: () => void;
  requesting: boolean;
  finishing: boolean;
  canRequest?: boolean;
  /** Why the code was refused, shown beside it. */
  codeError?: string | null;
}) {
  const ready = newPassphraseReady(passphrase) && !finishing;
  return (
    <div className="stack">
      <Field label="Invite code from the other device" error={codeError}>
        <TextInput
          className="mono"
          autoComplete="off"
          spellCheck={false}
          value={code}
          onChange={(e) => onCode(e.target.value)}
        />
      </Field>
      <div>
        <Button disabled={code.trim() === '' || requesting || !canRequest} onClick={onRequest}>
          Request to join
        </Button>
      </div>
      {words !== null ? (
        <form
          className="stack"
          onSubmit={(e) => {
            e.preventDefault();
            if (ready) void passphrase.checkThen(onFinish);
          }}
        >
          <p>Confirm these words match on the other device, then approve there:</p>
          <p className="mono sync-words">{words}</p>
          <NewPassphrase entry={passphrase} label="Passphrase for this device" confirmLabel="Confirm passphrase" />
          <div>
            <Button type="submit" variant="primary" disabled={!ready}>
              Finish joining
            </Button>
          </div>
        </form>
      ) : null}
    </div>
  );
}
