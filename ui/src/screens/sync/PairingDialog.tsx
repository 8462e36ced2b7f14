// "Add a device": the inviting side (invite, join requests, approval) and the joining side of a
// pairing through the sync folder. Its fields live in the sync screen, so closing and opening the
// dialog keeps them; leaving the screen drops them.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { vaultApi } from '../../client/api';
import { besideField, reportError, useVaultMutation } from '../../client/mutation';
import type { PairingRequestView } from '../../client/schemas';
import { Dialog } from '../../components/Dialog';
import { useNewPassphrase } from '../../components/NewPassphrase';
import { Button, Field, Notice, Select, TextInput } from '../../components/ui';
import { copyToast } from '../../format';
import { vaultStore } from '../../store';
import { concernsInviteCode } from '../../client/messages';
import { inviteCodeOf, JoinSteps } from './JoinSteps';
import { afterVaultSwitch, JOINED_HINT, syncOutcome, syncRefresh } from './syncRefresh';

export type PairingRole = 'invite' | 'join';

export function usePairingState() {
  const [role, setRole] = useState<PairingRole>('invite');
  const [code, setCode] = useState('');
  const [words, setWords] = useState<string | null>(null);
  const [deviceName, setDeviceName] = useState('New device');
  const passphrase = useNewPassphrase();
  const [requests, setRequests] = useState<PairingRequestView[] | null>(null);
  return {
    role, setRole, code, setCode, words, setWords, deviceName, setDeviceName,
    passphrase, requests, setRequests,
  };
}

export type PairingState = ReturnType<typeof usePairingState>;

const ROLES = [
  { value: 'invite', label: 'This device already has the vault — invite another' },
  { value: 'join', label: 'This device is new — join an existing vault' },
];

export const APPROVED =
  'Device approved, and this device synced: the vault’s items are in the sync folder. On the new device, finish joining, then turn on sync there with the same folder.';
export const APPROVED_UNSYNCED =
  'Device approved. The new device takes the vault’s items from the sync folder: run Sync now here once it works again, then turn on sync on the new device with the same folder.';

/** The joined copy takes the vault's items from the sync folder, so this device puts them there
 *  at once, and says what the new device does next. */
async function syncAfterApproval(): Promise<void> {
  const toast = vaultStore.getState().toast;
  try {
    const outcome = syncOutcome(await vaultApi.syncNow());
    toast(APPROVED, 'good');
    if (outcome.tone !== 'good') toast(outcome.message, outcome.tone);
  } catch (error) {
    reportError(error);
    toast(APPROVED_UNSYNCED, 'warn');
  }
}

function InviteRole({ folder, state }: { folder: string; state: PairingState }) {
  const client = useQueryClient();
  // The code goes the way of a generated value: cleared from the clipboard again after the delay.
  const copy = useVaultMutation(vaultApi.copyGenerated, {
    onSuccess: (seconds) => vaultStore.getState().toast(copyToast(seconds), 'good'),
  });
  const invite = useVaultMutation((dir: string) => vaultApi.pairInvite(dir), {
    onSuccess: async (created) => {
      state.setCode(created.token);
      await syncRefresh(client);
    },
  });
  const check = useVaultMutation((dir: string) => vaultApi.pairRequests(dir), {
    onSuccess: async (found) => {
      state.setRequests(found);
      await syncRefresh(client);
    },
  });
  const approve = useVaultMutation(
    (dir: string, token: string, name: string, hash: string) => vaultApi.pairApprove(dir, token, name, hash),
    {
      onSuccess: async (_done, [dir]) => {
        // The invite is spent: its code opens nothing more.
        state.setCode('');
        await syncAfterApproval();
        await syncRefresh(client);
        try {
          state.setRequests(await vaultApi.pairRequests(dir));
        } catch (error) {
          reportError(error);
        }
      },
    },
  );
  const requests = state.requests;
  return (
    <div className="stack">
      <div>
        <Button variant="primary" disabled={invite.isPending} onClick={() => invite.run(folder)}>
          Create an invite
        </Button>
      </div>
      {state.code !== '' ? (
        <div className="sync-code-box">
          <p>Enter this code on the other device:</p>
          <p className="mono sync-code">{state.code}</p>
          <div>
            <Button size="small" disabled={copy.isPending} onClick={() => copy.run(state.code)}>
              Copy code
            </Button>
          </div>
        </div>
      ) : null}
      <div>
        <Button disabled={check.isPending} onClick={() => check.run(folder)}>
          Check for join requests
        </Button>
      </div>
      {requests !== null && requests.length === 0 ? <p className="hint">No join requests yet.</p> : null}
      {requests !== null && requests.length > 0 ? (
        <>
          <Field label="Name this device">
            <TextInput maxLength={80} value={state.deviceName} onChange={(e) => state.setDeviceName(e.target.value)} />
          </Field>
          <ul className="sync-list">
            {requests.map((request) => (
              <li key={request.token} className="sync-entry">
                <p>Confirm these words match on the other device:</p>
                <p className="mono sync-words">{request.sasWords}</p>
                <p className="mono sync-small">{request.joinerFingerprint}</p>
                <div>
                  <Button
                    variant="primary"
                    disabled={approve.isPending}
                    onClick={() => approve.run(folder, request.token, state.deviceName, request.requestHash)}
                  >
                    Words match — approve
                  </Button>
                </div>
              </li>
            ))}
          </ul>
        </>
      ) : null}
      <Notice tone="warn">
        Only approve when the words shown here are identical to those on the other device. Different words mean
        something interfered with the exchange.
      </Notice>
    </div>
  );
}

function JoinRole({ folder, state, onJoined }: { folder: string; state: PairingState; onJoined: () => void }) {
  const client = useQueryClient();
  const [codeError, setCodeError] = useState<string | null>(null);
  const begin = useVaultMutation((dir: string, token: string) => vaultApi.joinBegin(dir, token), {
    onSuccess: async (words) => {
      state.setWords(words);
      await syncRefresh(client);
    },
  });
  const complete = useVaultMutation((dir: string, passphrase: string) => vaultApi.joinComplete(dir, passphrase), {
    successMessage: 'This device joined the vault.',
    onSuccess: async () => {
      vaultStore.getState().toast(JOINED_HINT, 'neutral');
      state.passphrase.clear();
      state.setWords(null);
      onJoined();
      await afterVaultSwitch(client);
    },
  });
  return (
    <JoinSteps
      transferDir={folder}
      code={state.code}
      words={state.words}
      onWords={state.setWords}
      onWaitError={(error) => {
        state.setWords(null);
        reportError(error);
      }}
      passphrase={state.passphrase}
      onCode={(code) => {
        setCodeError(null);
        state.setCode(code);
      }}
      codeError={codeError}
      onRequest={() => {
        setCodeError(null);
        begin.runWith(
          besideField(concernsInviteCode, setCodeError),
          folder,
          inviteCodeOf(state.code),
        );
      }}
      onFinish={() => complete.run(folder, state.passphrase.passphrase)}
      requesting={begin.isPending}
      finishing={complete.isPending}
    />
  );
}

export function PairingDialog({
  open,
  onClose,
  folder,
  state,
}: {
  open: boolean;
  onClose: () => void;
  folder: string;
  state: PairingState;
}) {
  return (
    <Dialog open={open} onClose={onClose} title="Add a device" wide>
      <div className="stack">
        <div className="field">
          <span className="field-label">Role</span>
          <Select
            label="Pairing role"
            value={state.role}
            options={ROLES}
            onChange={(role) => state.setRole(role as PairingRole)}
          />
        </div>
        {state.role === 'invite' ? (
          <InviteRole folder={folder} state={state} />
        ) : (
          <JoinRole folder={folder} state={state} onJoined={onClose} />
        )}
        <div className="dialog-actions">
          <Button onClick={onClose}>Close</Button>
        </div>
      </div>
    </Dialog>
  );
}
