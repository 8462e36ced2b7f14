// The Recovery tab: the offline recovery package, written under its own passphrase.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { bridge, chosenPath } from '../../bridge';
import { vaultApi } from '../../client/api';
import { queryKeys } from '../../client/queryKeys';
import type { VaultStatus } from '../../client/schemas';
import { Badge, Busy, Button, Card, Field, Notice, TextInput } from '../../components/ui';
import { StrengthMeter } from '../../components/StrengthMeter';
import { useBusyAction } from './busyAction';

export const RECOVERY_FILE_NAME = 'quillfern-recovery.qfrecovery';
export const MIN_RECOVERY_PASSPHRASE = 12;

export function RecoveryTab({ status }: { status: VaultStatus }) {
  const client = useQueryClient();
  const [passphrase, setPassphrase] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const create = useBusyAction(vaultApi.createRecovery, {
    successMessage: 'Recovery package written.',
    onSuccess: async () => {
      setPassphrase('');
      setConfirmation('');
      await client.invalidateQueries({ queryKey: queryKeys.status });
    },
  });
  const mismatch = confirmation !== '' && confirmation !== passphrase;
  const ready = !create.busy && passphrase.length >= MIN_RECOVERY_PASSPHRASE && passphrase === confirmation;
  const start = async () => {
    const path = chosenPath(await bridge.saveDialog({ defaultPath: RECOVERY_FILE_NAME }));
    if (path) create.run(path, passphrase);
  };
  return (
    <Card className="stack">
      <div className="section-heading">
        <h2>
          {'Recovery package '}
          {status.recoveryEnabled ? <Badge tone="good">Configured</Badge> : <Badge tone="warn">Not set up</Badge>}
        </h2>
        <p className="hint">An offline file that can restore access if the vault passphrase is ever lost.</p>
      </div>
      <Field
        label="Recovery passphrase"
        hint={`At least ${MIN_RECOVERY_PASSPHRASE} characters, and different from your vault passphrase.`}
      >
        <TextInput
          type="password"
          autoComplete="new-password"
          value={passphrase}
          disabled={create.busy}
          onChange={(e) => setPassphrase(e.target.value)}
        />
      </Field>
      <StrengthMeter password={passphrase} />
      <Field label="Confirm" error={mismatch ? 'Passphrases do not match.' : null}>
        <TextInput
          type="password"
          autoComplete="new-password"
          value={confirmation}
          disabled={create.busy}
          onChange={(e) => setConfirmation(e.target.value)}
        />
      </Field>
      <div className="action-row" aria-busy={create.busy}>
        <Button variant="primary" disabled={!ready} onClick={() => void start()}>
          Create recovery package
        </Button>
        {create.busy ? <Busy>Writing the recovery package…</Busy> : null}
      </div>
      <Notice tone="warn">
        Store the file and its passphrase in different places. Anyone holding both can open this vault. Creating a new
        package retires the previous one.
      </Notice>
    </Card>
  );
}
