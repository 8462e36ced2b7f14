// Joining a vault another device holds, through a transfer folder both can reach.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { chooseFolder } from '../../bridge';
import { vaultApi } from '../../client/api';
import { queryKeys } from '../../client/queryKeys';
import { useNewPassphrase } from '../../components/NewPassphrase';
import { Button, SectionHeading } from '../../components/ui';
import { vaultStore } from '../../store';
import { concernsInviteCode, explainOr } from '../../client/messages';
import { inviteCodeOf, JoinSteps } from '../sync/JoinSteps';
import { JOINED_HINT } from '../sync/syncRefresh';
import { Actions, ErrorLine, Panel, useGateAction } from '../gate';

/** What the join has reached; it outlives a step back to the welcome screen. */
export function useJoinDraft() {
  const [transferDir, setTransferDir] = useState<string | null>(null);
  const [code, setCode] = useState('');
  const [words, setWords] = useState<string | null>(null);
  const passphrase = useNewPassphrase();
  return { transferDir, setTransferDir, code, setCode, words, setWords, passphrase };
}

export type JoinDraft = ReturnType<typeof useJoinDraft>;

export function JoinStep({ draft, onBack }: { draft: JoinDraft; onBack: () => void }) {
  const client = useQueryClient();
  const { busy, error, setError, run } = useGateAction();
  const { transferDir } = draft;

  const chooseTransferFolder = async () => {
    const path = await chooseFolder('Choose the transfer folder');
    if (path === null) return;
    setError(null);
    draft.setTransferDir(path);
  };

  // The joining side's two commands; failures show in the error line, as on the rest of this screen.
  const [codeError, setCodeError] = useState<string | null>(null);
  const requestToJoin = (dir: string) => {
    setCodeError(null);
    return run(async () => {
      try {
        draft.setWords(await vaultApi.joinBegin(dir, inviteCodeOf(draft.code)));
      } catch (e) {
        // A refused code is said beside the code, not in the error line.
        if (!concernsInviteCode(e)) throw e;
        setCodeError(explainOr(e, ''));
      }
    }, 'Could not ask to join.');
  };

  const finishJoining = (dir: string) =>
    run(async () => {
      await vaultApi.joinComplete(dir, draft.passphrase.passphrase);
      draft.passphrase.clear();
      vaultStore.getState().toast('This device joined the vault.', 'good');
      vaultStore.getState().toast(JOINED_HINT, 'neutral');
      await client.refetchQueries({ queryKey: queryKeys.status });
    }, 'Could not join the vault.');

  return (
    <Panel>
      <SectionHeading
        level={1}
        title="Join an existing vault"
        hint="Pair this device with a vault another device holds, through a folder both can reach — the sync folder of that device."
      />
      <div className="stack">
        <div>
          <Button onClick={() => void chooseTransferFolder()} disabled={busy}>
            Choose the transfer folder
          </Button>
        </div>
        {transferDir !== null ? <p className="mono sync-path">{transferDir}</p> : null}
        {transferDir !== null ? (
          <JoinSteps
            transferDir={transferDir}
            code={draft.code}
            onCode={(code) => {
              setCodeError(null);
              draft.setCode(code);
            }}
            codeError={codeError}
            words={draft.words}
            onWords={draft.setWords}
            onWaitError={(e) => {
              draft.setWords(null);
              setError(explainOr(e, 'Could not ask to join.'));
            }}
            passphrase={draft.passphrase}
            onRequest={() => void requestToJoin(transferDir)}
            onFinish={() => void finishJoining(transferDir)}
            requesting={busy}
            finishing={busy}
          />
        ) : (
          <p className="hint">On the other device, open Sync &amp; devices, choose “Add a device” and create an invite.</p>
        )}
        <ErrorLine text={error} />
        <Actions>
          <Button disabled={busy} onClick={onBack}>
            Back
          </Button>
        </Actions>
      </div>
    </Panel>
  );
}
