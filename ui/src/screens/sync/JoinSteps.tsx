// The joining side of a pairing: the invite code, the request, the words to compare and the
// passphrase of the new copy. Shared by the pairing dialog and the first-run screen, which run
// the commands themselves (the dialog through the mutation helper, the first run with its error line).
import { Button, Field, TextInput } from '../../components/ui';
import { passphraseLongEnough, passphraseShortfall } from '../../components/passphraseRule';
import './sync.css';

export function JoinSteps({
  code,
  onCode,
  words,
  passphrase,
  onPassphrase,
  onRequest,
  onFinish,
  requesting,
  finishing,
  canRequest = true,
}: {
  code: string;
  onCode: (code: string) => void;
  words: string | null;
  passphrase: string;
  onPassphrase: (passphrase: string) => void;
  onRequest: () => void;
  onFinish: () => void;
  requesting: boolean;
  finishing: boolean;
  canRequest?: boolean;
}) {
  const shortfall = passphraseShortfall(passphrase);
  return (
    <div className="stack">
      <Field label="Invite code from the other device">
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
            if (passphraseLongEnough(passphrase) && !finishing) onFinish();
          }}
        >
          <p>Confirm these words match on the other device, then approve there:</p>
          <p className="mono sync-words">{words}</p>
          <Field label="Passphrase for this device">
            <TextInput
              type="password"
              autoComplete="new-password"
              value={passphrase}
              onChange={(e) => onPassphrase(e.target.value)}
            />
          </Field>
          {shortfall !== null ? <p className="text-warn">{shortfall}</p> : null}
          <div>
            <Button type="submit" variant="primary" disabled={!passphraseLongEnough(passphrase) || finishing}>
              Finish joining
            </Button>
          </div>
        </form>
      ) : null}
    </div>
  );
}
