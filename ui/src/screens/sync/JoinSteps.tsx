// The joining side of a pairing: the invite code, the request, the wait for the other device, the
// words to compare and the passphrase of the new copy. Shared by the pairing dialog and the
// first-run screen, which run the commands themselves (the dialog through the mutation helper, the
// first run with its error line); a refusal of the code is shown beside the code by both.
import { useEffect, useRef } from 'react';
import { vaultApi } from '../../client/api';
import { NewPassphrase, newPassphraseReady, type NewPassphraseEntry } from '../../components/NewPassphrase';
import { Button, Field, TextInput } from '../../components/ui';
import './sync.css';

/** An invite code as typed or pasted: blanks anywhere dropped, capitals read as small letters. */
export const inviteCodeOf = (typed: string): string => typed.replace(/\s+/g, '').toLowerCase();

/** How often the words are asked for while the other device has not seen the request. */
export const WORDS_POLL_MS = 1000;

/**
 * While `words` is the empty text (requested, not yet revealed), asks the core for them every
 * WORDS_POLL_MS until they come, then hands them to `onWords`. A refusal ends the wait.
 */
function useAwaitedWords(
  transferDir: string,
  words: string | null,
  onWords: (words: string) => void,
  onWaitError: (error: unknown) => void,
) {
  const handlers = useRef({ onWords, onWaitError });
  handlers.current = { onWords, onWaitError };
  useEffect(() => {
    if (words !== '') return undefined;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      try {
        const found = await vaultApi.joinWords(transferDir);
        if (stopped) return;
        if (found !== '') handlers.current.onWords(found);
        else timer = setTimeout(() => void ask(), WORDS_POLL_MS);
      } catch (error) {
        if (!stopped) handlers.current.onWaitError(error);
      }
    };
    void ask();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [transferDir, words]);
}

export function JoinSteps({
  transferDir,
  code,
  onCode,
  words,
  onWords,
  onWaitError,
  passphrase,
  onRequest,
  onFinish,
  requesting,
  finishing,
  canRequest = true,
  codeError = null,
}: {
  transferDir: string;
  code: string;
  onCode: (code: string) => void;
  /** null before the request, the empty text while the other device has not seen it, then the words. */
  words: string | null;
  onWords: (words: string) => void;
  /** A refusal while waiting for the words (the wait ends). */
  onWaitError: (error: unknown) => void;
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
  useAwaitedWords(transferDir, words, onWords, onWaitError);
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
      {words === '' ? <p role="status">Waiting for the other device to see your request…</p> : null}
      {words !== null && words !== '' ? (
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
