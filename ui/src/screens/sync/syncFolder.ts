// What is wrong with a folder chosen as the sync folder, said before it is used: the pairing folder
// inside a sync folder (a file dialog's completion easily lands there), or a folder of a vault on
// this computer, whose own files must not travel with a sync tool.

/** The subfolder of a sync folder where two devices exchange their pairing files. */
export const PAIRING_FOLDER = 'pairing';

export interface SyncFolderConcern {
  /** The sentence the question shows. */
  said: string;
  /** The folder to use instead, when there is one (the sync folder around the pairing folder). */
  instead: { path: string; name: string } | null;
}

const parts = (path: string) => path.split('/').filter((p) => p !== '');
const joined = (names: string[]) => `/${names.join('/')}`;

const PAIRING_REASON =
  'pairing files come and go there while devices pair, and this vault’s objects belong in the sync folder itself.';
const VAULT_REASON =
  'A sync tool that copies the sync folder would then copy the vault’s own files too, which stay on this computer. Give sync a folder of its own outside it.';

/** `vaultDirs`: the folders of the vaults this computer knows. */
export function syncFolderConcern(path: string, vaultDirs: readonly string[]): SyncFolderConcern | null {
  const names = parts(path);
  const last = names[names.length - 1] ?? '';
  for (const dir of vaultDirs) {
    const vault = parts(dir);
    if (vault.length === 0 || vault.length > names.length || vault.some((n, i) => n !== names[i])) continue;
    const said =
      vault.length === names.length
        ? `“${last}” is a vault folder of this computer. ${VAULT_REASON}`
        : `“${last}” is inside a vault folder of this computer (“${vault[vault.length - 1]}”). ${VAULT_REASON}`;
    return { said, instead: null };
  }
  const at = names.lastIndexOf(PAIRING_FOLDER);
  if (at < 1) return null;
  const around = names.slice(0, at);
  const sync = around[around.length - 1];
  const said =
    at === names.length - 1
      ? `“${PAIRING_FOLDER}” is the pairing folder inside the sync folder “${sync}”: ${PAIRING_REASON}`
      : `“${last}” is inside the pairing folder of the sync folder “${sync}”: ${PAIRING_REASON}`;
  return { said, instead: { path: joined(around), name: sync } };
}
