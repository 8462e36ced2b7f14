// The sidebar's folders and tags: each with its count, the filter it sets, and a menu to rename or
// delete it; folders as the tree they form. Deleting a folder or a tag never deletes an item, and
// the question says so.
import { useQueryClient } from '@tanstack/react-query';
import { useId, useState } from 'react';
import { vaultApi } from '../client/api';
import { useVaultMutation } from '../client/mutation';
import { queryKeys } from '../client/queryKeys';
import { Menu } from '../components/Menu';
import { NameDialog, sameName } from '../components/NameDialog';
import type { TreeNode } from '../folders';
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

/**
 * Folders or tags as sidebar entries: a folder's folders indented under it in a list of their own,
 * behind a button that folds them away. Every entry has a menu to rename or delete it, and a
 * folder's also makes a folder inside it.
 */
export function GroupingList<T extends Grouping>({
  kind,
  nodes,
  currentId,
  onShow,
  onNewInside,
}: {
  kind: Kind;
  nodes: TreeNode<T>[];
  currentId: string | null;
  onShow: (grouping: T) => void;
  onNewInside?: (grouping: T) => void;
}) {
  // The one renamed is told apart from those beside it (the same list) by its name.
  const [renaming, setRenaming] = useState<{ item: T; beside: T[] } | null>(null);
  const [deleting, setDeleting] = useState<TreeNode<T> | null>(null);
  // Folded away by the user for as long as the sidebar is shown; open otherwise.
  const [folded, setFolded] = useState<ReadonlySet<string>>(new Set());
  const setFold = (id: string, fold: boolean) =>
    setFolded((now) => {
      const next = new Set(now);
      if (fold) next.add(id);
      else next.delete(id);
      return next;
    });
  const { rename, remove } = useGroupingActions(kind, () => setRenaming(null));
  const listId = useId();
  const noun = kind === 'folder' ? 'Folder' : 'Tag';

  const entries = (list: TreeNode<T>[], id?: string) => (
    <ul id={id}>
      {list.map((node) => {
        const g = node.item;
        const inside = node.children.length > 0;
        const open = inside && !folded.has(g.id);
        const childList = `${listId}-${g.id}`;
        return (
          <li key={g.id}>
            <div className="nav-row">
              {inside ? (
                <button
                  type="button"
                  className="icon-btn nav-fold"
                  aria-label={`Folders inside ${g.name}`}
                  aria-expanded={open}
                  aria-controls={open ? childList : undefined}
                  onClick={() => setFold(g.id, open)}
                >
                  <span aria-hidden="true">{open ? '▾' : '▸'}</span>
                </button>
              ) : onNewInside ? (
                // Keeps the names of a folder level in one column, with a fold button or without.
                <span className="nav-fold" />
              ) : null}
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
                  ...(onNewInside
                    ? [
                        {
                          label: 'New folder inside…',
                          onSelect: () => {
                            // The new folder is shown where it goes.
                            setFold(g.id, false);
                            onNewInside(g);
                          },
                        },
                      ]
                    : []),
                  { label: 'Rename…', onSelect: () => setRenaming({ item: g, beside: list.map((n) => n.item) }) },
                  { label: 'Delete…', danger: true, onSelect: () => setDeleting(node) },
                ]}
              />
            </div>
            {open ? entries(node.children, childList) : null}
          </li>
        );
      })}
    </ul>
  );

  return (
    <>
      {entries(nodes)}
      <NameDialog
        open={renaming !== null}
        onClose={() => setRenaming(null)}
        title={`Rename ${kind}`}
        label={`${noun} name`}
        current={renaming?.item.name ?? ''}
        limit={kind === 'folder' ? FOLDER_NAME_LIMIT : TAG_NAME_LIMIT}
        // The sidebar tells those side by side apart by name alone.
        takenText={`A ${kind} with this name already exists.`}
        isTaken={(name) => sameName(name, renaming?.beside.filter((g) => g.id !== renaming.item.id) ?? []) !== undefined}
        busy={rename.isPending}
        onRename={(name) => renaming && rename.run(renaming.item.id, name)}
      />
      <ConfirmDialog
        open={deleting !== null}
        title={`Delete the ${kind} “${deleting?.item.name ?? ''}”?`}
        confirmLabel={`Delete ${kind}`}
        onClose={() => setDeleting(null)}
        onConfirm={() => deleting && remove.run(deleting.item.id)}
      >
        <p>{deleting ? deletionText(kind, deleting.item, deleting.children.length > 0) : ''}</p>
      </ConfirmDialog>
    </>
  );
}

/** Tags as sidebar entries: none has any under it. */
export const flatNodes = <T,>(list: T[]): TreeNode<T>[] => list.map((item) => ({ item, children: [] }));
