// The Recovery tab: the offline recovery package, written under its own passphrase.
import { useQueryClient } from '@tanstack/react-query';
import { bridge, chosenPath } from '../../bridge';
import { vaultApi } from '../../client/api';
import { queryKeys } from '../../client/queryKeys';
import type { VaultStatus } from '../../client/schemas';
import { NewPassphrase, newPassphraseReady, useNewPassphrase } from '../../components/NewPassphrase';
import { MIN_RECOVERY_PASSPHRASE } from '../../components/passphraseRule';
import { Badge, Busy, Button, Card, Notice } from '../../components/ui';
import { useBusyAction } from './busyAction';

export const RECOVERY_FILE_NAME = 'quillfern-recovery.qfrecovery';

export function RecoveryTab({ status }: { status: VaultStatus }) {
  const client = useQueryClient();
  const entry = useNewPassphrase();
  const create = useBusyAction(vaultApi.createRecovery, {
    successMessage: 'Recovery package written.',
    onSuccess: async () => {
      entry.clear();
      await client.invalidateQueries({ queryKey: queryKeys.status });
    },
  });
  const ready = !create.busy && newPassphraseReady(entry, MIN_RECOVERY_PASSPHRASE);
  const start = async () => {
    const path = chosenPath(await bridge.saveDialog({ defaultPath: RECOVERY_FILE_NAME }));
    if (path) create.run(path, entry.passphrase);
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
      <NewPassphrase
        entry={entry}
        label="Recovery passphrase"
        confirmLabel="Confirm"
        minimum={MIN_RECOVERY_PASSPHRASE}
        hint={`At least ${MIN_RECOVERY_PASSPHRASE} characters, and different from your vault passphrase.`}
        disabled={create.busy}
      />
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
