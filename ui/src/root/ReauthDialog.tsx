import { useState, type FormEvent } from 'react';
import { vaultApi } from '../client/api';
import { CurrentPassphraseField } from '../components/CurrentPassphraseField';
import { Button } from '../components/ui';
import { Dialog } from '../components/Dialog';
import { useVaultStore, vaultStore } from '../store';

export function ReauthDialog() {
  const prompt = useVaultStore((s) => s.reauthPrompt);
  const [passphrase, setPassphrase] = useState('');
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Any way of leaving without confirming drops the pending action for good.
  const dismiss = () => {
    setPassphrase('');
    setError(null);
    vaultStore.getState().clearReauth();
  };

  const confirm = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!prompt || checking || passphrase === '') return;
    setChecking(true);
    setError(null);
    let ok: boolean;
    try {
      ok = await vaultApi.reauth(passphrase);
    } catch {
      vaultStore.getState().toast('Could not verify the passphrase.', 'bad');
      return;
    } finally {
      setChecking(false);
    }
    if (!ok) {
      setError('That passphrase is not correct.');
      return;
    }
    setPassphrase('');
    vaultStore.getState().notePassphraseConfirmed();
    vaultStore.getState().clearReauth();
    await prompt.resume();
  };

  return (
    <Dialog open={prompt !== null} onClose={dismiss} title="Confirm it’s you" description={prompt?.reason}>
      <form onSubmit={confirm} className="stack">
        <CurrentPassphraseField label="Passphrase" error={error} data-autofocus value={passphrase} onChange={setPassphrase} />
        <div className="dialog-actions">
          <Button onClick={dismiss}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={checking || passphrase === ''}>
            {checking ? 'Checking…' : 'Confirm'}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
