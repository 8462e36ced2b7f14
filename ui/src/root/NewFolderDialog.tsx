import { useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { vaultApi } from '../client/api';
import { useVaultMutation } from '../client/mutation';
import { useFoldersQuery } from '../client/queries';
import { queryKeys } from '../client/queryKeys';
import type { FolderView } from '../client/schemas';
import { Button, Field, TextInput } from '../components/ui';
import { Dialog } from '../components/Dialog';
import { sameName } from '../components/NameDialog';
import { folderPath } from '../folders';

/** Makes a top-level folder, or one inside `parent`. */
export function NewFolderDialog({ open, onClose, parent }: { open: boolean; onClose: () => void; parent: FolderView | null }) {
  const client = useQueryClient();
  // Kept while the dialog is closed with Cancel; emptied only once a folder was made.
  const [name, setName] = useState('');
  const folders = useFoldersQuery().data ?? [];
  // The sidebar lists the folders beside each other by name alone, so two of the same name there
  // could not be told apart.
  const beside = folders.filter((f) => (f.parentFolderId ?? null) === (parent?.id ?? null));
  const taken = name.trim() !== '' && sameName(name, beside) !== undefined;
  const create = useVaultMutation((folderName: string, parentId: string | null) => vaultApi.createFolder(folderName, parentId), {
    successMessage: 'Folder created.',
    onSuccess: async () => {
      setName('');
      onClose();
      await client.invalidateQueries({ queryKey: queryKeys.folders });
    },
  });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (name.trim() !== '' && !taken) create.run(name, parent?.id ?? null);
  };
  const title = parent ? `New folder inside “${folderPath(folders, parent.id) ?? parent.name}”` : 'New folder';
  return (
    <Dialog open={open} onClose={onClose} title={title}>
      <form onSubmit={submit} className="stack">
        <Field label="Folder name" error={taken ? 'A folder with this name already exists.' : null}>
          <TextInput data-autofocus value={name} onChange={(e) => setName(e.target.value)} />
        </Field>
        <div className="dialog-actions">
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={name.trim() === '' || taken}>
            Create
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
