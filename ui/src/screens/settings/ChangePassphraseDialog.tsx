// Changing the passphrase: only the key that protects the items is wrapped again.
import { useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { vaultApi } from '../../client/api';
import { besideField, useVaultMutation } from '../../client/mutation';
import { isWrongPassphrase } from '../../client/messages';
import { CurrentPassphraseField } from '../../components/CurrentPassphraseField';
import { Dialog } from '../../components/Dialog';
import { NewPassphrase, newPassphraseReady, useNewPassphrase } from '../../components/NewPassphrase';
import { Button, Notice } from '../../components/ui';
import { refreshAfterKeyChange } from './keyRefresh';

export function ChangePassphraseDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const client = useQueryClient();
  const [current, setCurrent] = useState('');
  const [wrong, setWrong] = useState<string | null>(null);
  const next = useNewPassphrase();
  // No passphrase stays in the page once the dialog is gone, whichever way it went.
  const close = () => {
    setCurrent('');
    setWrong(null);
    next.clear();
    onClose();
  };
  const change = useVaultMutation(vaultApi.changePassphrase, {
    successMessage: 'Passphrase changed.',
    onSuccess: async () => {
      close();
      await refreshAfterKeyChange(client);
    },
  });
  const ready = newPassphraseReady(next) && current !== '';
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (ready) void next.checkThen(() => change.runWith(besideField(isWrongPassphrase, setWrong), current, next.passphrase));
  };
  return (
    <Dialog open={open} onClose={close} title="Change passphrase">
      <form className="stack" onSubmit={submit}>
        <CurrentPassphraseField
          error={wrong}
          data-autofocus
          value={current}
          onChange={(value) => {
            setCurrent(value);
            setWrong(null);
          }}
        />
        <NewPassphrase entry={next} label="New passphrase" confirmLabel="Confirm new passphrase" />
        <Notice>
          Your items are not re-encrypted — only the key protecting them is re-wrapped, so this is fast even for a
          large vault. Existing recovery packages keep working.
        </Notice>
        <div className="dialog-actions">
          <Button onClick={close}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={!ready}>
            Change passphrase
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
