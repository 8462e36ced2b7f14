import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import type { QueryClient } from '@tanstack/react-query';
import { describe, expect, it } from 'vitest';
import { deletionText } from '../src/root/Groupings';
import { shortcutLabel, syncBadge } from '../src/root/Shell';
import { vaultStore } from '../src/store';
import { fake } from './fakeBridge';
import { error, status } from './fixtures';
import { renderApp, serveStatus } from './render';

const summary = {
  id: 'r1', recordType: 'login', title: 'Bank', subtitle: 'alice', favourite: false, folderId: null,
  tagIds: [], archived: false, trashed: false, hasTotp: false, attachmentCount: 0,
  createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z',
};

// What stays cached while locked: the status and the known vaults, read from outside every vault.
const KEPT_WHILE_LOCKED = [['known-vaults'], ['status']];
const cachedKeys = (client: QueryClient) =>
  client.getQueryCache().getAll().map((q) => q.queryKey).sort((a, b) => String(a[0]).localeCompare(String(b[0])));

function serveUnlockedVault() {
  let state: 'locked' | 'unlocked' = 'unlocked';
  serveStatus(() => status({ state, displayName: state === 'unlocked' ? 'Home' : null, deviceCount: 2 }));
  fake.on('folders_list', () => [
    { id: 'f1', parentFolderId: null, name: 'Taxes 2026', icon: null, sortOrder: 0, recordCount: 3 },
  ]);
  fake.on('tags_list', () => []);
  fake.on('sync_status', () => ({
    enabled: false, adapter: null, target: null, lastSyncedAt: null, pendingPush: 0, unresolvedConflicts: 0, lastError: null, lastRunRejected: 0,
  }));
  fake.on('vault_lock', () => {
    state = 'locked';
    return status();
  });
  return { lockNow: () => (state = 'locked') };
}

describe('choosing the screen', () => {
  it('shows the opening text while the first status read runs', () => {
    fake.on('vault_bootstrap', () => new Promise(() => {}));
    renderApp();
    expect(screen.getByText('Opening Quillfern Vault…')).toBeTruthy();
  });

  it('shows the first run when the status cannot be read or no vault is selected', async () => {
    fake.on('vault_bootstrap', () => {
      throw error('VAULT_CORRUPT', 'vault data is corrupt');
    });
    fake.on('vault_status', () => {
      throw 'no core';
    });
    renderApp();
    expect(await screen.findByRole('button', { name: 'Create a vault' })).toBeTruthy();
  });

  it('opens on the unlock screen of the first known vault', async () => {
    const known = {
      vaultId: 'v1', path: '/home/u/.local/share/vaults/vault-1a2b3c4d', createdAt: 'x', lastOpenedAt: null,
    };
    fake.on('vault_bootstrap', () => [[known], status({ vaultId: 'v1' })]);
    renderApp();
    expect(await screen.findByRole('heading', { name: 'Vault locked' })).toBeTruthy();
    // Not the first-run screen (whose choices the unlock screen offers too, under the unlock).
    expect(screen.queryByRole('heading', { name: 'Quillfern Vault' })).toBeNull();
    expect(fake.calls.map((c) => c.command)).toEqual(['vault_bootstrap']);
  });

  it('replaces an unknown route by the list and shows the shell with its badges', async () => {
    serveUnlockedVault();
    renderApp('/unknown');
    expect(await screen.findByRole('heading', { name: 'Items' })).toBeTruthy();
    expect(screen.getByText('Unlocked')).toBeTruthy();
    expect(await screen.findByText('2 devices')).toBeTruthy();
    expect(await screen.findByText('Sync off')).toBeTruthy();
    expect(await screen.findByText('Taxes 2026')).toBeTruthy();
  });
});

describe('locking', () => {
  it('locks on Control+L (not with Shift), drops every cached result but the status and the known vaults, and shows the unlock screen', async () => {
    serveUnlockedVault();
    const { client } = renderApp();
    await screen.findByText('Taxes 2026');
    client.setQueryData(['records', vaultStore.getState().filter], [summary]);
    client.setQueryData(['record', 'r1'], { summary });
    client.setQueryData(['settings'], { reauthForReveal: true });
    vaultStore.getState().setFilter({ query: 'bank', folderId: 'f1' });

    fireEvent.keyDown(window, { key: 'L', ctrlKey: true, shiftKey: true });
    expect(fake.callsOf('vault_lock')).toHaveLength(0);

    fireEvent.keyDown(window, { key: 'l', ctrlKey: true });
    expect(await screen.findByRole('heading', { name: 'Vault locked' })).toBeTruthy();
    expect(fake.callsOf('vault_lock')).toHaveLength(1);
    await waitFor(() => expect(cachedKeys(client)).toEqual(KEPT_WHILE_LOCKED));
    expect(vaultStore.getState().filter.query).toBeNull();
    expect(vaultStore.getState().filter.folderId).toBe('f1');
  });

  it('answers the lock event with a toast, the unlock screen and an empty cache', async () => {
    const vault = serveUnlockedVault();
    const { client, unmount } = renderApp();
    await screen.findByText('Taxes 2026');
    client.setQueryData(['records', vaultStore.getState().filter], [summary]);
    expect(fake.listenerCount('vault:locked')).toBe(1);

    vault.lockNow();
    act(() => fake.emit('vault:locked'));
    expect(await screen.findByRole('heading', { name: 'Vault locked' })).toBeTruthy();
    expect(screen.getByText('Vault locked automatically.')).toBeTruthy();
    await waitFor(() => expect(cachedKeys(client)).toEqual(KEPT_WHILE_LOCKED));
    unmount();
    expect(fake.listenerCount('vault:locked')).toBe(0);
  });
});

describe('the unlock screen after a lock', () => {
  const home = { vaultId: 'v1', path: '/home/u/.local/share/quillfern/vaults/vault-1a2b3c4d', createdAt: 'x', lastOpenedAt: null };
  const copy = { ...home, path: '/home/u/.local/share/quillfern/vaults/restored-5e6f7a8b' };

  it.each([
    { how: 'the Lock shortcut', lock: () => fireEvent.keyDown(window, { key: 'l', ctrlKey: true }) },
    { how: 'the automatic lock', lock: () => act(() => fake.emit('vault:locked')) },
  ])('offers every known vault by its folder after $how, with the vaults read again', async ({ lock }) => {
    const vault = serveUnlockedVault();
    let registry = [home];
    fake.on('vault_bootstrap', () => [registry, status({ state: 'unlocked', displayName: 'Home', deviceCount: 2 })]);
    renderApp();
    await screen.findByText('Taxes 2026');
    // A copy restored beside the vault since the page read the list.
    registry = [home, copy];
    vault.lockNow();
    lock();
    expect(await screen.findByRole('heading', { name: 'Vault locked' })).toBeTruthy();
    const chooser = await screen.findByRole('button', { name: 'Vault to open' });
    fireEvent.click(chooser);
    const options = await screen.findAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual(['vault-1a2b3c4dCreated x', 'restored-5e6f7a8bCreated x']);
  });
});

describe('re-authentication dialog', () => {
  it('refuses a wrong passphrase, and Escape drops the pending action for good', async () => {
    serveUnlockedVault();
    fake.on('reauth', () => false);
    renderApp();
    await screen.findByText('Taxes 2026');
    let resumed = 0;
    act(() => vaultStore.getState().requestReauth('Confirm your passphrase to export.', () => void (resumed += 1)));
    const dialog = await screen.findByRole('dialog', { name: 'Confirm it’s you' });
    expect(within(dialog).getByText('Confirm your passphrase to export.')).toBeTruthy();
    const field = within(dialog).getByLabelText('Passphrase');
    fireEvent.change(field, { target: { value: 'nope' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Confirm' }));
    expect(await within(dialog).findByText('That passphrase is not correct.')).toBeTruthy();

    fireEvent.keyDown(field, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(vaultStore.getState().reauthPrompt).toBeNull();
    expect(resumed).toBe(0);
  });

  it('runs the pending action after a correct passphrase', async () => {
    serveUnlockedVault();
    fake.on('reauth', () => true);
    renderApp();
    await screen.findByText('Taxes 2026');
    let resumed = 0;
    act(() => vaultStore.getState().requestReauth('Confirm.', () => void (resumed += 1)));
    const dialog = await screen.findByRole('dialog');
    fireEvent.change(within(dialog).getByLabelText('Passphrase'), { target: { value: 'right one' } });
    fireEvent.submit(within(dialog).getByLabelText('Passphrase'));
    await waitFor(() => expect(resumed).toBe(1));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.callsOf('reauth')).toEqual([{ passphrase: 'right one' }]);
  });
});

describe('sidebar', () => {
  it('sets the filter by entry and marks the current one', async () => {
    serveUnlockedVault();
    renderApp();
    await screen.findByText('Taxes 2026');
    fireEvent.change(screen.getByLabelText('Search items'), { target: { value: 'bank' } });
    fireEvent.click(screen.getByRole('button', { name: /^Taxes 2026/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Favourites' }));
    expect(vaultStore.getState().filter).toMatchObject({ folderId: 'f1', favouritesOnly: true, query: 'bank' });
    fireEvent.click(screen.getByRole('button', { name: 'Archive' }));
    expect(vaultStore.getState().filter).toMatchObject({ folderId: null, scope: 'archived', query: 'bank' });
    expect(screen.getByRole('button', { name: 'Archive' }).getAttribute('aria-current')).toBe('page');
    expect(screen.getByRole('button', { name: 'All items' }).getAttribute('aria-current')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Trash' }));
    expect(vaultStore.getState().filter).toMatchObject({ scope: 'trashed', query: 'bank' });
  });
});

describe('finding your way as a new user', () => {
  it('clears the favourites filter on Archive and Trash, as it clears folder and tag', async () => {
    serveUnlockedVault();
    renderApp();
    await screen.findByText('Taxes 2026');
    for (const [entry, scope] of [['Trash', 'trashed'], ['Archive', 'archived']] as const) {
      fireEvent.click(screen.getByRole('button', { name: 'Favourites' }));
      fireEvent.click(screen.getByRole('button', { name: entry }));
      expect(vaultStore.getState().filter).toMatchObject({ scope, favouritesOnly: false });
      expect(screen.getByRole('button', { name: 'Favourites' }).getAttribute('aria-current')).toBeNull();
    }
  });

  it('moves from the search box into the results with Down, opens the first with Enter, and skips to the list', async () => {
    serveUnlockedVault();
    const found = ['Bank', 'Broker'].map((title, i) => ({ ...summary, id: `r${i}`, title }));
    fake.on('records_list', () => found);
    fake.on('record_get', () => { throw error('RECORD_NOT_FOUND', 'gone'); });
    renderApp();
    await screen.findByText('Broker');
    const search = screen.getByLabelText('Search items');
    const list = screen.getByRole('listbox', { name: 'Records' });
    // Down only shows the first result; Enter opens it, so it counts as used.
    for (const [key, used] of [['ArrowDown', []], ['Enter', ['r0']]] as const) {
      act(() => vaultStore.setState({ selectedRecordId: null, recentIds: [] }));
      search.focus();
      fireEvent.keyDown(search, { key });
      await waitFor(() => expect(vaultStore.getState().selectedRecordId).toBe('r0'));
      expect(document.activeElement).toBe(list);
      await waitFor(() => expect(vaultStore.getState().recentIds).toEqual(used));
    }
    search.focus();
    fireEvent.click(screen.getByRole('button', { name: 'Skip to the items' }));
    await waitFor(() => expect(document.activeElement).toBe(list));
  });

  it('shows a search typed on another screen in the record list', async () => {
    serveUnlockedVault();
    fake.on('audit_list', () => []);
    fake.on('records_list', () => []);
    renderApp('/audit');
    await screen.findByText('No entries on this page');
    fireEvent.change(screen.getByLabelText('Search items'), { target: { value: 'bank' } });
    expect(await screen.findByText('Nothing matched that search.')).toBeTruthy();
    expect(fake.callsOf('records_list').at(-1)).toMatchObject({ filter: { query: 'bank' } });
  });

  it('asks the core for the search typed last, not for each letter typed while an answer was on its way', async () => {
    serveUnlockedVault();
    const held: (() => void)[] = [];
    fake.on('records_list', (args) => {
      const query = (args.filter as { query: string | null }).query;
      const answer = [{ ...summary, id: `r-${query ?? 'all'}`, title: `Found by ${query ?? 'nothing'}` }];
      // The answer to "b" waits until the test lets it go.
      return query === 'b' ? new Promise((resolve) => held.push(() => resolve(answer))) : answer;
    });
    renderApp();
    await screen.findByText('Found by nothing');
    const search = screen.getByLabelText('Search items');
    fireEvent.change(search, { target: { value: 'b' } });
    expect(fake.callsOf('records_list').at(-1)).toMatchObject({ filter: { query: 'b' } });
    fireEvent.change(search, { target: { value: 'bl' } });
    fireEvent.change(search, { target: { value: 'blu' } });
    await waitFor(() => expect(held).toHaveLength(1));
    held[0]!();
    expect(await screen.findByText('Found by blu')).toBeTruthy();
    const queries = fake.callsOf('records_list').map((a) => (a.filter as { query: string | null }).query);
    expect(queries.slice(queries.indexOf('b'))).toEqual(['b', 'blu']);
  });

  it('puts the focus in the type filter after Control+N and after "Add item"', async () => {
    serveUnlockedVault();
    fake.on('records_list', () => []);
    renderApp();
    await screen.findByText('Taxes 2026');
    fireEvent.keyDown(window, { key: 'n', ctrlKey: true });
    const filter = await screen.findByPlaceholderText('Search item types…');
    await waitFor(() => expect(document.activeElement).toBe(filter));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await screen.findByText('Nothing selected');
    fireEvent.click(screen.getByRole('button', { name: 'Add item' }));
    const again = await screen.findByPlaceholderText('Search item types…');
    await waitFor(() => expect(document.activeElement).toBe(again));
  });

  it('names the shortcuts by the platform’s own modifier', async () => {
    serveUnlockedVault();
    fake.on('records_list', () => []);
    renderApp();
    const exact = { normalizer: (text: string) => text };
    expect(await screen.findByPlaceholderText('Search  (Ctrl+F)', exact)).toBeTruthy();
    expect(screen.getByText('Lock  (Ctrl+L)', exact).tagName).toBe('BUTTON');
    expect([shortcutLabel('F', 'Linux x86_64'), shortcutLabel('L', 'MacIntel')]).toEqual(['Ctrl+F', '⌘L']);
  });

  it('refuses a folder name already in use, whatever its case', async () => {
    serveUnlockedVault();
    fake.on('records_list', () => []);
    fake.on('folder_create', () => ({ id: 'f2', parentFolderId: null, name: 'Work', icon: null, sortOrder: 1, recordCount: 0 }));
    renderApp();
    await screen.findByText('Taxes 2026');
    fireEvent.click(screen.getByRole('button', { name: 'New folder' }));
    const dialog = await screen.findByRole('dialog', { name: 'New folder' });
    const name = within(dialog).getByLabelText('Folder name');
    fireEvent.change(name, { target: { value: ' taxes 2026 ' } });
    expect(within(dialog).getByRole('alert').textContent).toBe('A folder with this name already exists.');
    expect((within(dialog).getByRole('button', { name: 'Create' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.submit(name);
    expect(fake.callsOf('folder_create')).toHaveLength(0);
    fireEvent.change(name, { target: { value: 'Work' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create' }));
    await waitFor(() => expect(fake.callsOf('folder_create')).toEqual([{ name: 'Work', parentId: null }]));
  });
});

describe('folders and tags in the sidebar', () => {
  function serveGroupings() {
    serveUnlockedVault();
    fake.on('records_list', () => []);
    const core = {
      folders: [
        { id: 'f1', parentFolderId: null, name: 'Taxes 2026', icon: null, sortOrder: 0, recordCount: 3 },
        { id: 'f2', parentFolderId: 'f1', name: 'Receipts', icon: null, sortOrder: 0, recordCount: 1 },
        { id: 'f3', parentFolderId: null, name: 'Work', icon: null, sortOrder: 0, recordCount: 0 },
      ],
      tags: [{ id: 't1', name: 'urgent', recordCount: 2 }, { id: 't2', name: 'home', recordCount: 0 }],
    };
    fake.on('folders_list', () => core.folders);
    fake.on('tags_list', () => core.tags);
    fake.on('folder_create', (args) => {
      const made = { id: `f${core.folders.length + 1}`, parentFolderId: (args.parentId as string | null) ?? null, name: String(args.name), icon: null, sortOrder: 0, recordCount: 0 };
      core.folders = [...core.folders, made];
      return made;
    });
    fake.on('folder_rename', (args) => {
      core.folders = core.folders.map((f) => (f.id === args.folderId ? { ...f, name: String(args.name) } : f));
      return null;
    });
    fake.on('tag_rename', (args) => {
      core.tags = core.tags.map((t) => (t.id === args.tagId ? { ...t, name: String(args.name) } : t));
      return null;
    });
    fake.on('folder_delete', (args) => {
      core.folders = core.folders.filter((f) => f.id !== args.folderId);
      return null;
    });
    fake.on('tag_delete', (args) => {
      core.tags = core.tags.filter((t) => t.id !== args.tagId);
      return null;
    });
    return core;
  }
  const menuItem = (name: string) => screen.getByRole('menuitem', { name });

  it('lists both with their counts and filters by a tag', async () => {
    serveGroupings();
    renderApp();
    const tag = await screen.findByRole('button', { name: 'urgent 2' });
    expect(screen.getByRole('button', { name: 'Taxes 2026 3' })).toBeTruthy();
    fireEvent.click(tag);
    expect(vaultStore.getState().filter).toMatchObject({ tagId: 't1', folderId: null });
    expect(tag.getAttribute('aria-current')).toBe('page');
  });

  it.each([
    ['folder', 'Folder actions for Taxes 2026', 'Folder name', 'Taxes', 'work', 'folder_rename', { folderId: 'f1', name: 'Taxes' }, 'Folder renamed.'],
    ['tag', 'Tag actions for urgent', 'Tag name', 'Soon', 'HOME', 'tag_rename', { tagId: 't1', name: 'Soon' }, 'Tag renamed.'],
  ])('renames a %s from its menu, refusing a name in use', async (_kind, menu, label, newName, taken, command, sent, toast) => {
    serveGroupings();
    renderApp();
    const trigger = await screen.findByRole('button', { name: menu });
    fireEvent.click(trigger);
    fireEvent.click(menuItem('Rename…'));
    const dialog = await screen.findByRole('dialog');
    const field = within(dialog).getByLabelText(label);
    fireEvent.change(field, { target: { value: ` ${taken} ` } });
    expect(within(dialog).getByRole('alert').textContent).toMatch(/with this name already exists\.$/);
    fireEvent.change(field, { target: { value: ` ${newName} ` } });
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: 'Rename' })));
    expect(fake.callsOf(command)).toEqual([sent]);
    expect(vaultStore.getState().toasts.map((t) => t.message)).toContain(toast);
    expect(await screen.findByRole('button', { name: new RegExp(`^${newName} `) })).toBeTruthy();
    // The focus goes back to the menu's button once the dialog is gone.
    await waitFor(() => expect(document.activeElement).toBe(trigger));
  });

  it.each([
    ['folder', 'Folder actions for Taxes 2026', 'Delete the folder “Taxes 2026”?',
      'The 3 items in it stay in the vault, in no folder. The folders inside it become top-level folders. Deleting a folder never deletes items.',
      'Delete folder', 'folder_delete', { folderId: 'f1' }, { folderId: 'f1' }, { folderId: null }],
    ['tag', 'Tag actions for urgent', 'Delete the tag “urgent”?',
      'The 2 items that carry it keep everything else; only the tag comes off. Deleting a tag never deletes items.',
      'Delete tag', 'tag_delete', { tagId: 't1' }, { tagId: 't1' }, { tagId: null }],
  ])('deletes a %s after saying its items stay', async (_kind, menu, title, text, confirm, command, sent, before, after) => {
    serveGroupings();
    renderApp();
    vaultStore.getState().setFilter(before);
    fireEvent.click(await screen.findByRole('button', { name: menu }));
    fireEvent.click(menuItem('Delete…'));
    const dialog = await screen.findByRole('dialog', { name: title });
    expect(within(dialog).getByText(text)).toBeTruthy();
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: confirm })));
    expect(fake.callsOf(command)).toEqual([sent]);
    await waitFor(() => expect(screen.queryByRole('button', { name: menu })).toBeNull());
    expect(vaultStore.getState().filter).toMatchObject(after);
  });

  it('shows a folder under its parent, folds it away, and makes a folder inside another', async () => {
    serveGroupings();
    renderApp();
    // The list entry a sidebar entry stands in, and the entry of the folder that holds it.
    const holder = (entry: HTMLElement) => entry.closest('li')?.parentElement?.closest('li')?.querySelector('.nav-entry')?.textContent ?? null;
    const parentOf = (name: string) => holder(screen.getByRole('button', { name }));
    await screen.findByRole('button', { name: 'Receipts 1' });
    expect([parentOf('Taxes 2026 3'), parentOf('Receipts 1'), parentOf('Work 0')]).toEqual([null, 'Taxes 2026 3', null]);
    // Only a folder with folders inside has the fold button.
    const fold = screen.getByRole('button', { name: 'Folders inside Taxes 2026' });
    expect(screen.queryByRole('button', { name: 'Folders inside Work' })).toBeNull();
    expect(fold.getAttribute('aria-expanded')).toBe('true');
    fireEvent.click(fold);
    expect(fold.getAttribute('aria-expanded')).toBe('false');
    expect(screen.queryByRole('button', { name: 'Receipts 1' })).toBeNull();
    // Choosing the parent shows its own items; "New folder inside…" unfolds it.
    fireEvent.click(screen.getByRole('button', { name: 'Taxes 2026 3' }));
    expect(vaultStore.getState().filter).toMatchObject({ folderId: 'f1', tagId: null });
    fireEvent.click(screen.getByRole('button', { name: 'Folder actions for Taxes 2026' }));
    fireEvent.click(menuItem('New folder inside…'));
    expect(fold.getAttribute('aria-expanded')).toBe('true');
    const dialog = await screen.findByRole('dialog', { name: 'New folder inside “Taxes 2026”' });
    const name = within(dialog).getByLabelText('Folder name');
    // A name is refused only beside a folder of that name: here the parent's own name is free.
    fireEvent.change(name, { target: { value: 'RECEIPTS' } });
    expect(within(dialog).getByRole('alert').textContent).toBe('A folder with this name already exists.');
    fireEvent.change(name, { target: { value: 'Work' } });
    expect(within(dialog).queryByRole('alert')).toBeNull();
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: 'Create' })));
    expect(fake.callsOf('folder_create')).toEqual([{ name: 'Work', parentId: 'f1' }]);
    expect(vaultStore.getState().toasts.map((t) => t.message)).toContain('Folder created.');
    await waitFor(() => expect(screen.getAllByRole('button', { name: 'Work 0' })).toHaveLength(2));
    expect(screen.getAllByRole('button', { name: 'Work 0' }).map(holder).sort()).toEqual(['Taxes 2026 3', null].sort());
    // The "+" beside the heading still makes a top-level folder.
    fireEvent.click(screen.getByRole('button', { name: 'New folder' }));
    const top = await screen.findByRole('dialog', { name: 'New folder' });
    fireEvent.change(within(top).getByLabelText('Folder name'), { target: { value: 'Home' } });
    await act(async () => fireEvent.click(within(top).getByRole('button', { name: 'Create' })));
    expect(fake.callsOf('folder_create')[1]).toEqual({ name: 'Home', parentId: null });
  });

  it('walks the menu with the keyboard, and Escape closes it with the focus back on its button', async () => {
    serveGroupings();
    renderApp();
    const trigger = await screen.findByRole('button', { name: 'Folder actions for Taxes 2026' });
    trigger.focus();
    fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    const menu = await screen.findByRole('menu');
    await waitFor(() => expect(document.activeElement).toBe(menuItem('New folder inside…')));
    for (const [key, focused] of [['ArrowDown', 'Rename…'], ['ArrowDown', 'Delete…'], ['ArrowDown', 'New folder inside…'], ['End', 'Delete…'], ['Home', 'New folder inside…'], ['ArrowUp', 'Delete…']]) {
      fireEvent.keyDown(document.activeElement as HTMLElement, { key });
      expect(document.activeElement).toBe(menuItem(focused as string));
    }
    fireEvent.keyDown(menu, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });
});

describe('sync badge', () => {
  const sync = (enabled: boolean, unresolvedConflicts: number, pendingPush: number) => ({
    enabled, adapter: null, target: null, lastSyncedAt: null, pendingPush, unresolvedConflicts, lastError: null, lastRunRejected: 0,
  });
  it.each([
    [sync(true, 1, 0), 'warn', '1 conflict'],
    [sync(true, 2, 5), 'warn', '2 conflicts'],
    [sync(true, 0, 3), 'neutral', 'Sync on · 3 queued'],
    [sync(true, 0, 0), 'neutral', 'Sync on'],
    [sync(false, 4, 4), 'neutral', 'Sync off'],
    [undefined, 'neutral', 'Sync off'],
  ])('%o reads %s %s', (value, tone, text) => {
    expect(syncBadge(value)).toEqual({ tone, text });
  });

  it('says what deleting a folder or a tag does with the verb agreeing with one item or more', () => {
    const g = (recordCount: number) => ({ id: 'g', name: 'G', recordCount }) as Parameters<typeof deletionText>[1];
    expect([deletionText('folder', g(1)), deletionText('folder', g(2)), deletionText('tag', g(1)), deletionText('tag', g(2))]).toEqual([
      'The 1 item in it stays in the vault, in no folder. Deleting a folder never deletes items.',
      'The 2 items in it stay in the vault, in no folder. Deleting a folder never deletes items.',
      'The 1 item that carries it keeps everything else; only the tag comes off. Deleting a tag never deletes items.',
      'The 2 items that carry it keep everything else; only the tag comes off. Deleting a tag never deletes items.',
    ]);
  });
});
