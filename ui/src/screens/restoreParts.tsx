// What restoring a backup looks like wherever it is offered (the Backup tab, the first run): the
// file, its passphrase, and what the checked backup holds.
import { bridge, chosenPath } from '../bridge';
import type { RestorePreview } from '../client/schemas';
import { Badge, Button, Field, TextInput } from '../components/ui';
import { counted, localDateTime } from '../format';

export const RESTORED_PASSPHRASE_HINT =
  'The restored vault opens with the passphrase the vault had when the backup was made, not with the backup passphrase.';

/** The open dialog for one backup file; `title` where the screen names what it asks for. */
export async function chooseBackupFile(title?: string): Promise<string | null> {
  return chosenPath(await bridge.openDialog({ ...(title ? { title } : {}), multiple: false, directory: false }));
}

export function BackupFileRow({ path, disabled, onChoose }: { path: string; disabled: boolean; onChoose: () => void }) {
  return (
    <div className="file-row">
      <Field label="Backup file">
        <TextInput readOnly placeholder="No file chosen" value={path} />
      </Field>
      <Button disabled={disabled} onClick={onChoose}>
        Choose
      </Button>
    </div>
  );
}

export function BackupPassphraseField({
  value,
  disabled,
  onChange,
}: {
  value: string;
  disabled: boolean;
  onChange: (value: string) => void;
}) {
  return (
    <Field label="Backup passphrase">
      <TextInput
        type="password"
        autoComplete="off"
        value={value}
        disabled={disabled}
        onChange={(e) => onChange(e.target.value)}
      />
    </Field>
  );
}

/** What the checked backup holds, and that it passed the check. */
export function PreviewSummary({ preview }: { preview: RestorePreview }) {
  return (
    <>
      <p className="row-label">{`${preview.records} items · created ${localDateTime(preview.createdAt)}`}</p>
      <p className="hint">
        {`${counted(preview.attachments, 'attachment')} · ${counted(preview.folders, 'folder')} · ${counted(preview.tags, 'tag')}`}
      </p>
      <div>
        <Badge tone="good">Integrity verified.</Badge>
      </div>
    </>
  );
}
