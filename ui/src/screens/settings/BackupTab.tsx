// The Backup tab: an encrypted backup written to a file of the user's choosing, and a backup
// checked end to end before it is restored into a new vault or merged into the open one.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { bridge, chosenPath } from '../../bridge';
import { vaultApi } from '../../client/api';
import { queryKeys } from '../../client/queryKeys';
import type { BackupResult, RestorePreview, VaultStatus } from '../../client/schemas';
import { NewPassphrase, newPassphraseReady, useNewPassphrase } from '../../components/NewPassphrase';
import { Busy, Button, Card, SectionHeading } from '../../components/ui';
import { counted, fileSize, localDateTime } from '../../format';
import { BackupFileRow, BackupPassphraseField, chooseBackupFile, PreviewSummary, RESTORED_PASSPHRASE_HINT } from '../restoreParts';
import { useBusyAction } from './busyAction';
import { ConfirmDialog } from './ConfirmDialog';

export const BACKUP_FILE_NAME = 'quillfern-vault.qfvbackup';

export const backupWritten = (r: BackupResult) =>
  `Backup written: ${counted(r.records, 'item')}, ${counted(r.attachments, 'attachment')}, ${fileSize(r.sizeBytes)}.`;

export const mergeResult = ([applied, skipped, diverged]: [number, number, number]) =>
  `Merged: ${applied} written from the backup, ${skipped} kept as they were (this vault had the same or a newer version), ` +
  `${diverged} changed on both sides and kept as this vault has them, with the backup's version in their history.`;

function CreateBackupCard({ status }: { status: VaultStatus }) {
  const client = useQueryClient();
  const entry = useNewPassphrase();
  const [written, setWritten] = useState<BackupResult | null>(null);
  const backup = useBusyAction(vaultApi.createBackup, {
    successMessage: 'Encrypted backup written.',
    onSuccess: async (result) => {
      entry.clear();
      setWritten(result);
      await client.invalidateQueries({ queryKey: queryKeys.status });
    },
  });
  const start = async () => {
    const path = chosenPath(await bridge.saveDialog({ defaultPath: BACKUP_FILE_NAME }));
    if (path) backup.run(path, entry.passphrase);
  };
  return (
    <Card className="stack">
      <SectionHeading
        title="Create a backup"
        hint="A backup is a single encrypted file protected by its own passphrase. Keep it somewhere separate from this computer."
      />
      <p className="row-label">{`Last backup: ${status.lastBackupAt ? localDateTime(status.lastBackupAt) : 'never'}`}</p>
      <NewPassphrase
        entry={entry}
        label="Backup passphrase"
        confirmLabel="Confirm backup passphrase"
        hint="Use a different passphrase from the vault’s own."
        disabled={backup.busy}
      />
      <div className="action-row" aria-busy={backup.busy}>
        <Button
          variant="primary"
          disabled={backup.busy || !newPassphraseReady(entry)}
          onClick={() => void start()}
        >
          Choose location and back up
        </Button>
        {backup.busy ? <Busy>Writing the encrypted backup…</Busy> : null}
      </div>
      {written && !backup.busy ? (
        <p className="result-line" role="status">
          {backupWritten(written)}
        </p>
      ) : null}
    </Card>
  );
}

function RestoreCard() {
  const client = useQueryClient();
  const [path, setPath] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const [preview, setPreview] = useState<RestorePreview | null>(null);
  const [merged, setMerged] = useState<[number, number, number] | null>(null);
  const [askMerge, setAskMerge] = useState(false);
  // The core takes a restore session out before it checks anything, so a preview serves one
  // attempt whatever its outcome: a failed one closes the panel, and the backup is checked again.
  const closeOnFailure = { onError: () => setPreview(null) };
  const check = useBusyAction(vaultApi.restorePreview, {
    onSuccess: (p) => {
      setMerged(null);
      setPreview(p);
    },
  });
  const toNew = useBusyAction(vaultApi.restoreToNew, {
    successMessage: 'Restored into a new vault.',
    onSuccess: async () => {
      setPreview(null);
      await client.invalidateQueries({ queryKey: queryKeys.status });
    },
  });
  const merge = useBusyAction(vaultApi.restoreMerge, {
    successMessage: 'Backup merged into this vault.',
    onSuccess: async (counts) => {
      setPreview(null);
      setMerged(counts);
      await Promise.all([
        client.invalidateQueries({ queryKey: queryKeys.allRecords }),
        client.invalidateQueries({ queryKey: queryKeys.allRecord }),
        client.invalidateQueries({ queryKey: queryKeys.folders }),
        client.invalidateQueries({ queryKey: queryKeys.tags }),
      ]);
    },
  });
  const busy = check.busy || toNew.busy || merge.busy;
  const choose = async () => {
    const chosen = await chooseBackupFile();
    if (chosen) setPath(chosen);
  };
  return (
    <Card className="stack">
      <SectionHeading
        title="Restore a backup"
        hint="Restoring never overwrites the open vault until the archive has been validated end to end."
      />
      <BackupFileRow path={path} disabled={busy} onChoose={() => void choose()} />
      <BackupPassphraseField value={passphrase} disabled={busy} onChange={setPassphrase} />
      <div className="action-row" aria-busy={check.busy}>
        <Button disabled={busy || path === '' || passphrase === ''} onClick={() => check.run(path, passphrase)}>
          Check this backup
        </Button>
        {check.busy ? <Busy>Checking the backup…</Busy> : null}
      </div>
      {preview ? (
        <div className="panel stack-tight" aria-busy={toNew.busy || merge.busy}>
          <PreviewSummary preview={preview} />
          <div className="action-row">
            <Button variant="primary" disabled={busy} onClick={() => toNew.runWith(closeOnFailure, preview.token)}>
              Restore into a new vault
            </Button>
            <Button disabled={busy} onClick={() => setAskMerge(true)}>
              Merge into this vault
            </Button>
            {toNew.busy ? <Busy>Restoring into a new vault…</Busy> : null}
            {merge.busy ? <Busy>Merging the backup…</Busy> : null}
          </div>
          <p className="hint">{RESTORED_PASSPHRASE_HINT}</p>
          <p className="hint">
            Merging writes the backup's version of an item only where this vault has not changed it since; an item
            changed on both sides keeps this vault's version, with the backup's in its history.
          </p>
        </div>
      ) : null}
      {merged ? (
        <p className="result-line" role="status">
          {mergeResult(merged)}
        </p>
      ) : null}
      <ConfirmDialog
        open={askMerge && preview !== null}
        title="Merge this backup into this vault?"
        confirmLabel="Merge into this vault"
        tone="primary"
        onClose={() => setAskMerge(false)}
        onConfirm={() => preview && merge.runWith(closeOnFailure, preview.token)}
      >
        <p>
          Items of this backup are written into the open vault wherever the backup holds a newer version of them and
          this vault has not changed them since. An item changed on both sides keeps this vault's version, and the
          backup's goes into its history. Nothing is silently overwritten, but what a merge writes cannot be taken out
          again.
        </p>
      </ConfirmDialog>
    </Card>
  );
}

export function BackupTab({ status }: { status: VaultStatus }) {
  return (
    <div className="stack">
      <CreateBackupCard status={status} />
      <RestoreCard />
    </div>
  );
}
