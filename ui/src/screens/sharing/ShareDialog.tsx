// "Share…" of a record: the recipient's public key pasted, then the package file written where the
// save dialog says. The package holds every value of the item and cannot be taken back, so the
// dialog says so before anything is written.
import { useState } from 'react';
import { bridge, chosenPath } from '../../bridge';
import { vaultApi } from '../../client/api';
import { concernsRecipientKey, PUBLIC_KEY } from '../../client/messages';
import { besideField, useVaultMutation } from '../../client/mutation';
import { Dialog } from '../../components/Dialog';
import { Button, Field, Notice, TextInput } from '../../components/ui';
import { isRecipientKey, SHARE_FILE_NAME } from './share';


export function ShareDialog({
  recordId,
  title,
  open,
  onClose,
}: {
  recordId: string;
  title: string;
  open: boolean;
  onClose: () => void;
}) {
  const [key, setKey] = useState('');
  const [keyError, setKeyError] = useState<string | null>(null);
  const close = () => {
    setKey('');
    setKeyError(null);
    onClose();
  };
  const share = useVaultMutation(vaultApi.shareExportPackage, {
    successMessage: 'Share package written. Send the file to the recipient; it cannot be taken back.',
    onSuccess: close,
  });
  const typed = key.trim() !== '';
  const problem = keyError ?? (typed && !isRecipientKey(key) ? PUBLIC_KEY : null);
  const start = async () => {
    const path = chosenPath(await bridge.saveDialog({ defaultPath: SHARE_FILE_NAME }));
    if (path) share.runWith(besideField(concernsRecipientKey, setKeyError), recordId, key.trim(), path);
  };
  return (
    <Dialog
      open={open}
      onClose={close}
      title={`Share “${title}”`}
      description="Writes this item into a file that only the recipient’s identity opens."
    >
      <form
        className="stack"
        onSubmit={(e) => {
          e.preventDefault();
          if (typed && problem === null) void start();
        }}
      >
        <Field label="Recipient public key" hint="The key the recipient’s identity shows; they send it to you." error={problem}>
          <TextInput
            data-autofocus
            className="mono"
            autoComplete="off"
            spellCheck={false}
            value={key}
            onChange={(e) => {
              setKey(e.target.value);
              setKeyError(null);
            }}
          />
        </Field>
        <Notice tone="warn" title="What a share package holds">
          Every value of this item, passwords included. Anyone with the recipient’s identity file can open it, and a
          package cannot be revoked once written. The vault keeps no copy.
        </Notice>
        <div className="dialog-actions">
          <Button onClick={close}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={!typed || problem !== null || share.isPending}>
            Choose where to save and share
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
