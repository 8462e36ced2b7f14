import { useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { vaultApi } from '../client/api';
import { useVaultMutation } from '../client/mutation';
import { queryKeys } from '../client/queryKeys';
import { Button, Field, TextInput } from '../components/ui';
import { Dialog } from '../components/Dialog';

export function NewFolderDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const client = useQueryClient();
  // Kept while the dialog is closed with Cancel; emptied only once a folder was made.
  const [name, setName] = useState('');
  const create = useVaultMutation((folderName: string) => vaultApi.createFolder(folderName), {
    successMessage: 'Folder created.',
    onSuccess: async () => {
      setName('');
      onClose();
      await client.invalidateQueries({ queryKey: queryKeys.folders });
    },
  });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (name.trim() !== '') create.run(name);
  };
  return (
    <Dialog open={open} onClose={onClose} title="New folder">
      <form onSubmit={submit} className="stack">
        <Field label="Folder name">
          <TextInput data-autofocus value={name} onChange={(e) => setName(e.target.value)} />
        </Field>
        <div className="dialog-actions">
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={name.trim() === ''}>
            Create
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
