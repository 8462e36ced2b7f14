// Restoring a backup on a computer without a vault: the backup file and its passphrase, the whole
// archive checked, then a new vault made from it, which opens on the unlock screen.
import { useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { vaultApi } from '../../client/api';
import { queryKeys } from '../../client/queryKeys';
import type { RestorePreview } from '../../client/schemas';
import { Button, SectionHeading } from '../../components/ui';
import { vaultStore } from '../../store';
import { Actions, ErrorLine, Panel, useGateAction } from '../gate';
import { BackupFileRow, BackupPassphraseField, chooseBackupFile, PreviewSummary, RESTORED_PASSPHRASE_HINT } from '../restoreParts';

export const BACKUP_CHOOSER_TITLE = 'Choose a Quillfern backup';

export function RestoreStep({ initialPath, onBack }: { initialPath: string; onBack: () => void }) {
  const client = useQueryClient();
  const [path, setPath] = useState(initialPath);
  const [passphrase, setPassphrase] = useState('');
  const [preview, setPreview] = useState<RestorePreview | null>(null);
  const { busy, error, run } = useGateAction();

  // A preview stands for the file and passphrase it was made from; changing either asks again.
  const choose = async () => {
    const chosen = await chooseBackupFile(BACKUP_CHOOSER_TITLE);
    if (chosen) {
      setPath(chosen);
      setPreview(null);
    }
  };

  const check = (e: FormEvent) => {
    e.preventDefault();
    if (busy || path === '' || passphrase === '') return;
    void run(async () => setPreview(await vaultApi.restorePreview(path, passphrase)), 'Could not read the backup.');
  };

  const restore = (token: string) =>
    run(async () => {
      try {
        await vaultApi.restoreToNew(token);
      } catch (e) {
        // The core spends the check on any attempt, so a failed one needs the backup checked again.
        setPreview(null);
        throw e;
      }
      setPassphrase('');
      vaultStore.getState().toast('Restored into a new vault.', 'good');
      await client.refetchQueries({ queryKey: queryKeys.status });
    }, 'Could not restore the backup.');

  return (
    <Panel>
      <SectionHeading
        level={1}
        title="Restore from backup"
        hint="The backup becomes a new vault on this computer. It is checked end to end before anything is written."
      />
      <form className="stack" onSubmit={check}>
        <BackupFileRow path={path} disabled={busy} onChoose={() => void choose()} />
        <BackupPassphraseField
          value={passphrase}
          disabled={busy}
          onChange={(value) => {
            setPassphrase(value);
            setPreview(null);
          }}
        />
        {preview === null ? (
          <Button type="submit" variant="primary" disabled={busy || path === '' || passphrase === ''}>
            {busy ? 'Checking…' : 'Check this backup'}
          </Button>
        ) : null}
      </form>
      {preview ? (
        <div className="panel stack-tight">
          <PreviewSummary preview={preview} />
          <p className="hint">{RESTORED_PASSPHRASE_HINT}</p>
          <Button variant="primary" autoFocus disabled={busy} onClick={() => void restore(preview.token)}>
            {busy ? 'Restoring…' : 'Restore into a new vault'}
          </Button>
        </div>
      ) : null}
      <ErrorLine text={error} />
      <Actions>
        <Button disabled={busy} onClick={onBack}>
          Back
        </Button>
      </Actions>
    </Panel>
  );
}
