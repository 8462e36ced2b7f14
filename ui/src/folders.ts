// Folders as the tree they form: each folder under its parent, found by id (never by its name,
// which may hold any text, a "/" too), siblings in the order the core lists them.

export interface FolderLike {
  id: string;
  parentFolderId?: string | null;
  name: string;
}

/** An entry of the sidebar with the entries under it (none for a tag). */
export interface TreeNode<T> {
  item: T;
  children: TreeNode<T>[];
}

/**
 * The top-level folders with the folders inside each. A folder whose parent is not in the list
 * stands at the top, as do the folders of a parent loop (which damaged data alone can hold), so
 * that every folder is shown exactly once.
 */
export function folderTree<T extends FolderLike>(folders: T[]): TreeNode<T>[] {
  const nodes = new Map(folders.map((folder) => [folder.id, { item: folder, children: [] as TreeNode<T>[] }]));
  const roots: TreeNode<T>[] = [];
  for (const node of nodes.values()) {
    const parent = node.item.parentFolderId ? nodes.get(node.item.parentFolderId) : undefined;
    (parent && parent !== node ? parent.children : roots).push(node);
  }
  // Folders in a loop are reached from no top-level folder: the first of each loop is put on top.
  const reached = new Set<string>();
  const walk = (list: TreeNode<T>[]) => {
    for (const n of list) {
      if (reached.has(n.item.id)) continue;
      reached.add(n.item.id);
      walk(n.children);
    }
  };
  walk(roots);
  for (const node of nodes.values()) {
    if (reached.has(node.item.id)) continue;
    const parent = nodes.get(node.item.parentFolderId ?? '');
    if (parent) parent.children = parent.children.filter((c) => c !== node);
    roots.push(node);
    walk([node]);
  }
  return roots;
}

/** A folder named with the folders it is in, outermost first: "Banking / Cards". */
export function folderPath(folders: FolderLike[], folderId: string): string | null {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const names: string[] = [];
  const seen = new Set<string>();
  // A parent seen twice would be a loop in damaged data: the path stops there.
  for (let f = byId.get(folderId); f && !seen.has(f.id); f = f.parentFolderId ? byId.get(f.parentFolderId) : undefined) {
    seen.add(f.id);
    names.unshift(f.name);
  }
  return names.length > 0 ? names.join(' / ') : null;
}
