// The sidebar's folders and tags: each with its count, the filter it sets, and a menu to rename or
// delete it. Deleting a folder or a tag never deletes an item, and the question says so.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { vaultApi } from '../client/api';
import { useVaultMutation } from '../client/mutation';
import { queryKeys } from '../client/queryKeys';
import type { FolderView } from '../client/schemas';
import { Menu } from '../components/Menu';
import { NameDialog, sameName } from '../components/NameDialog';
import { counted } from '../format';
import { ConfirmDialog } from '../screens/settings/ConfirmDialog';
import { vaultStore } from '../store';

export const FOLDER_NAME_LIMIT = 120;
export const TAG_NAME_LIMIT = 60;

type Kind = 'folder' | 'tag';
type Grouping = { id: string; name: string; recordCount: number };

/** What deleting a folder or a tag does to its items, said before it is done. */
export function deletionText(kind: Kind, grouping: Grouping, hasChildren = false): string {
  const n = grouping.recordCount;
  if (kind === 'folder') {
    const items =
      n === 0
        ? 'No items are in it.'
        : `The ${counted(n, 'item')} in it ${n === 1 ? 'stays' : 'stay'} in the vault, in no folder.`;
    const children = hasChildren ? ' The folders inside it become top-level folders.' : '';
    return `${items}${children} Deleting a folder never deletes items.`;
  }
  const items =
    n === 0
      ? 'No items carry it.'
      : n === 1
        ? 'The 1 item that carries it keeps everything else; only the tag comes off.'
        : `The ${n} items that carry it keep everything else; only the tag comes off.`;
  return `${items} Deleting a tag never deletes items.`;
}

function useGroupingActions(kind: Kind, onRenamed: () => void) {
  const client = useQueryClient();
  // A folder's or tag's name is in the search text of its items, and their summaries name it.
  const refresh = async () => {
    await Promise.all(
      [kind === 'folder' ? queryKeys.folders : queryKeys.tags, queryKeys.allRecords, queryKeys.allRecord].map((queryKey) =>
        client.invalidateQueries({ queryKey }),
      ),
    );
  };
  const rename = useVaultMutation(
    (id: string, name: string) => (kind === 'folder' ? vaultApi.renameFolder(id, name) : vaultApi.renameTag(id, name)),
    {
      successMessage: kind === 'folder' ? 'Folder renamed.' : 'Tag renamed.',
      onSuccess: async () => {
        onRenamed();
        await refresh();
      },
    },
  );
  const remove = useVaultMutation((id: string) => (kind === 'folder' ? vaultApi.deleteFolder(id) : vaultApi.deleteTag(id)), {
    successMessage: kind === 'folder' ? 'Folder deleted. Its items are still in the vault.' : 'Tag deleted. Its items are still in the vault.',
    onSuccess: async (_done, [id]) => {
      // The list must not go on filtering by something that is gone.
      const store = vaultStore.getState();
      if (kind === 'folder' && store.filter.folderId === id) store.setFilter({ folderId: null });
      if (kind === 'tag' && store.filter.tagId === id) store.setFilter({ tagId: null });
      await refresh();
    },
  });
  return { rename, remove };
}

export function GroupingList<T extends Grouping>({
  kind,
  list,
  currentId,
  onShow,
  hasChildren = () => false,
}: {
  kind: Kind;
  list: T[];
  currentId: string | null;
  onShow: (grouping: T) => void;
  hasChildren?: (grouping: T) => boolean;
}) {
  const [renaming, setRenaming] = useState<T | null>(null);
  const [deleting, setDeleting] = useState<T | null>(null);
  const { rename, remove } = useGroupingActions(kind, () => setRenaming(null));
  const noun = kind === 'folder' ? 'Folder' : 'Tag';
  return (
    <>
      <ul>
        {list.map((g) => (
          <li key={g.id} className="nav-row">
            <button
              type="button"
              className="nav-entry"
              aria-current={currentId === g.id ? 'page' : undefined}
              onClick={() => onShow(g)}
            >
              <span className="nav-label" title={g.name}>
                {g.name}
              </span>
              {/* Read as "Work 3", not "Work3"; a blank between flex items takes no room. */}{' '}
              <span className="nav-count">{g.recordCount}</span>
            </button>
            <Menu
              label={`${noun} actions for ${g.name}`}
              items={[
                { label: 'Rename…', onSelect: () => setRenaming(g) },
                { label: 'Delete…', danger: true, onSelect: () => setDeleting(g) },
              ]}
            />
          </li>
        ))}
      </ul>
      <NameDialog
        open={renaming !== null}
        onClose={() => setRenaming(null)}
        title={`Rename ${kind}`}
        label={`${noun} name`}
        current={renaming?.name ?? ''}
        limit={kind === 'folder' ? FOLDER_NAME_LIMIT : TAG_NAME_LIMIT}
        // The sidebar tells them apart by name alone.
        takenText={`A ${kind} with this name already exists.`}
        isTaken={(name) => sameName(name, list.filter((g) => g.id !== renaming?.id)) !== undefined}
        busy={rename.isPending}
        onRename={(name) => renaming && rename.run(renaming.id, name)}
      />
      <ConfirmDialog
        open={deleting !== null}
        title={`Delete the ${kind} “${deleting?.name ?? ''}”?`}
        confirmLabel={`Delete ${kind}`}
        onClose={() => setDeleting(null)}
        onConfirm={() => deleting && remove.run(deleting.id)}
      >
        <p>{deleting ? deletionText(kind, deleting, hasChildren(deleting)) : ''}</p>
      </ConfirmDialog>
    </>
  );
}

export const folderHasChildren = (folders: FolderView[]) => (folder: FolderView) =>
  folders.some((f) => f.parentFolderId === folder.id);
