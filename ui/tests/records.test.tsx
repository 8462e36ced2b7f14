import { act, fireEvent, renderHook, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { counted, fileSize, kilobytes } from '../src/format';
import { arrowTarget, emptyListText, fetchWindow, formatCode, keyTarget, rowWindow, secondLine } from '../src/screens/records/listWindow';
import { copyToast } from '../src/format';
import { folderPath } from '../src/folders';
import { RecordDetail } from '../src/screens/records/RecordDetail';
import { RecentlyUsed } from '../src/screens/records/RecentlyUsed';
import { RecordList } from '../src/screens/records/RecordList';
import { useRevealed } from '../src/screens/records/reveal';
import { defaultFilter, MAX_RECENT, vaultStore } from '../src/store';
import { fake } from './fakeBridge';
import { error, settings, status } from './fixtures';
import { field, renderScreen, summary } from './harness';

describe('list arithmetic', () => {
  it.each([
    // offset, height, total, first, count
    [6000, 600, 1000, 92, 26],
    [0, 600, 1000, 0, 26],
    [0, 600, 5, 0, 5],
    [59, 61, 1000, 0, 18],
    [59940, 600, 1000, 991, 9],
  ])('offset %i, height %i, %i records: rows from %i, %i of them', (offset, height, total, first, count) => {
    expect(rowWindow(offset, height, total)).toEqual({ first, count });
  });

  it.each([
    // first row built, rows built, offset read, count read
    [0, 26, 0, 120],
    [39, 26, 0, 120],
    [40, 26, 0, 160],
    [92, 26, 40, 160],
    [100, 60, 40, 200],
  ])('rows from %i (%i of them) read %i+%i: a block more on each side', (first, count, offset, read) => {
    const part = fetchWindow(first, count);
    expect(part).toEqual({ offset, count: read });
    expect(part.offset <= Math.max(0, first - 40) && part.offset + part.count >= first + count + 40).toBe(true);
  });

  it.each([
    [0, 'ArrowUp', 3, 0],
    [2, 'ArrowDown', 3, 2],
    [1, 'ArrowDown', 3, 2],
    [-1, 'ArrowUp', 3, 0],
    [-1, 'ArrowDown', 3, 0],
  ] as const)('from %i, %s in %i records goes to %i', (from, key, total, to) => {
    expect(arrowTarget(from, key, total)).toBe(to);
  });

  it.each([
    // from, key, total, rows in a page, to
    [5, 'End', 100, 9, 99],
    [-1, 'End', 100, 9, 99],
    [50, 'Home', 100, 9, 0],
    [50, 'PageDown', 100, 9, 59],
    [95, 'PageDown', 100, 9, 99],
    [5, 'PageUp', 100, 9, 0],
    [-1, 'PageDown', 100, 9, 0],
    [3, 'PageDown', 100, 0, 4],
    [0, 'End', 0, 9, -1],
  ] as const)('from %i, %s in %i records (%i to a page) goes to %i', (from, key, total, page, to) => {
    expect(keyTarget(from, key, total, page)).toBe(to);
  });

  it('formats codes, sizes, second lines, empty texts and copy notices', () => {
    expect(['123456', '12345678', '1234567', '123'].map(formatCode)).toEqual(['123 456', '1234 5678', '123 4567', '123']);
    expect([511, 512, 1535, 1536].map(kilobytes)).toEqual([0, 1, 1, 2]);
    // Under a kilobyte a size reads in bytes, never "0 KB"; counts take their plural.
    expect([0, 1, 511, 1023, 1024, 1536, 1023 * 1024, 1024 * 1024 - 1, 3_000_000].map(fileSize)).toEqual([
      '0 bytes', '1 byte', '511 bytes', '1023 bytes', '1 KB', '2 KB', '1023 KB', '1.0 MB', '2.9 MB',
    ]);
    expect([counted(1, 'file'), counted(2, 'file'), counted(0, 'file')]).toEqual(['1 file', '2 files', '0 files']);
    expect([secondLine('alice', 'login'), secondLine(null, 'wifi_credential'), secondLine('', 'passkey')]).toEqual([
      'alice', 'Wi-Fi', 'passkey',
    ]);
    expect(emptyListText(null, 'active', true)).toBe(
      'This vault’s items arrive from its other devices once sync is on. Turn it on in Sync with the same folder they use.',
    );
    expect([emptyListText('x', 'trashed'), emptyListText(null, 'trashed'), emptyListText(null, 'active')]).toEqual([
      'Nothing matched that search.', 'The trash is empty.', 'Add your first item with the button in the top bar.',
    ]);
    expect([copyToast(30), copyToast(0), copyToast(1)]).toEqual([
      'Copied. Clipboard clears in 30 seconds.', 'Copied. Automatic clipboard clearing is off.', 'Copied. Clipboard clears in 1 second.',
    ]);
  });
});

describe('record list', () => {
  it('builds only the rows in view of 10,000 records and moves the selection with the arrow keys', async () => {
    const records = Array.from({ length: 10_000 }, () => summary());
    fake.on('records_list', () => records);
    renderScreen(<RecordList />);
    const list = await screen.findByRole('listbox', { name: 'Records' });
    expect(within(list).getAllByRole('option')).toHaveLength(26);

    fireEvent.keyDown(list, { key: 'ArrowDown' });
    expect(vaultStore.getState().selectedRecordId).toBe(records[0]?.id);
    fireEvent.keyDown(list, { key: 'ArrowUp' });
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    expect(vaultStore.getState().selectedRecordId).toBe(records[1]?.id);
    expect(list.getAttribute('aria-activedescendant')).toBe(`record-${records[1]?.id}`);
  });

  it('shows the empty state for the filter when the list cannot be read', async () => {
    fake.on('records_list', () => {
      throw error('VAULT_LOCKED', 'locked');
    });
    act(() => vaultStore.getState().setFilter({ query: 'bank' }));
    renderScreen(<RecordList />);
    expect(await screen.findByText('Nothing matched that search.')).toBeTruthy();
  });
});

describe('a long record list', () => {
  const windows = () => fake.callsOf('records_list').map((a) => a.window as { offset: number; count: number; anchorId: string | null });

  it('reads only the part around the rows in view, and the next part as it is scrolled', async () => {
    const records = Array.from({ length: 10_000 }, () => summary());
    fake.on('records_list', () => records);
    renderScreen(<RecordList />);
    const list = await screen.findByRole('listbox', { name: 'Records' });
    expect((list.firstElementChild as HTMLElement).style.height).toBe(`${10_000 * 60}px`);
    expect(windows()).toEqual([{ offset: 0, count: 120, anchorId: null }]);
    expect(within(list).getAllByRole('option').map((r) => r.id)).toEqual(records.slice(0, 26).map((r) => `record-${r.id}`));

    fireEvent.scroll(list, { target: { scrollTop: 6000 } });
    await waitFor(() => expect(windows().at(-1)).toEqual({ offset: 40, count: 160, anchorId: null }));
    await waitFor(() =>
      expect(within(list).getAllByRole('option').map((r) => r.id)).toEqual(records.slice(92, 118).map((r) => `record-${r.id}`)),
    );
    // Within the part already read, scrolling reads nothing more.
    const calls = windows().length;
    fireEvent.scroll(list, { target: { scrollTop: 6000 + 60 * 5 } });
    await waitFor(() => expect(document.getElementById(`record-${records[122]!.id}`)).not.toBeNull());
    expect(windows()).toHaveLength(calls);
  });

  it('finds a selected record outside the rows read and moves on from it with the arrow keys', async () => {
    const records = Array.from({ length: 10_000 }, () => summary());
    const chosen = records[7_000]!;
    fake.on('records_list', () => records);
    act(() => vaultStore.getState().selectRecord(chosen.id));
    renderScreen(<RecordList />);
    const list = await screen.findByRole('listbox', { name: 'Records' });
    // The core tells where it ranks; the list scrolls there and reads that part.
    await waitFor(() => expect(document.getElementById(`record-${chosen.id}`)?.getAttribute('aria-selected')).toBe('true'));
    expect(windows()).toContainEqual({ offset: 0, count: 0, anchorId: chosen.id });
    expect(list.scrollTop).toBe(7_000 * 60 - 300);

    // Scrolled away to the top, the arrow key still moves on from the selected record: the row
    // after it is read first, then selected.
    fireEvent.scroll(list, { target: { scrollTop: 0 } });
    await waitFor(() => expect(document.getElementById(`record-${records[0]!.id}`)).not.toBeNull());
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    await waitFor(() => expect(vaultStore.getState().selectedRecordId).toBe(records[7_001]!.id));
    expect(list.scrollTop).toBe(7_001 * 60 - 300);
    await waitFor(() => expect(document.getElementById(`record-${records[7_001]!.id}`)?.getAttribute('aria-selected')).toBe('true'));
    fireEvent.keyDown(list, { key: 'ArrowUp' });
    expect(vaultStore.getState().selectedRecordId).toBe(chosen.id);
  });

  it('goes to the last row on End and back on Home, selecting them, with the focus kept on the list', async () => {
    const records = Array.from({ length: 10_000 }, () => summary());
    fake.on('records_list', () => records);
    act(() => vaultStore.getState().selectRecord(records[3]!.id));
    renderScreen(<RecordList />);
    const list = await screen.findByRole('listbox', { name: 'Records' });
    await waitFor(() => expect(list.getAttribute('aria-activedescendant')).toBe(`record-${records[3]!.id}`));
    // A row is no place for the focus: it goes away as the list scrolls.
    expect(screen.getAllByRole('option').some((row) => row.hasAttribute('tabindex'))).toBe(false);
    list.focus();
    const end = fireEvent.keyDown(list, { key: 'End' });
    expect(end).toBe(false); // the browser's own scrolling is held back
    const last = records.at(-1)!;
    await waitFor(() => expect(vaultStore.getState().selectedRecordId).toBe(last.id));
    expect(list.scrollTop).toBe(9_999 * 60 - 300);
    await waitFor(() => expect(document.getElementById(`record-${last.id}`)?.getAttribute('aria-selected')).toBe('true'));
    expect(list.getAttribute('aria-activedescendant')).toBe(`record-${last.id}`);
    expect(document.activeElement).toBe(list);
    fireEvent.keyDown(list, { key: 'PageUp' });
    await waitFor(() => expect(vaultStore.getState().selectedRecordId).toBe(records[9_999 - 9]!.id));
    fireEvent.keyDown(list, { key: 'Home' });
    await waitFor(() => expect(vaultStore.getState().selectedRecordId).toBe(records[0]!.id));
    expect(document.activeElement).toBe(list);
  });

  it('shows the number of all matches, not of the rows read, and the empty state for none', async () => {
    let listed = Array.from({ length: 500 }, () => summary());
    fake.on('records_list', () => listed);
    renderScreen(<RecordList />);
    const list = await screen.findByRole('listbox', { name: 'Records' });
    expect((list.firstElementChild as HTMLElement).style.height).toBe(`${500 * 60}px`);
    listed = [];
    act(() => vaultStore.getState().setFilter({ query: 'zzqx' }));
    expect(await screen.findByText('Nothing matched that search.')).toBeTruthy();
  });
});

describe('revealed values', () => {
  it('hide 30 seconds after the first reveal, and all go with another record', () => {
    vi.useFakeTimers();
    const { result, rerender } = renderHook(({ id }) => useRevealed(id), { initialProps: { id: 'r1' } });
    act(() => result.current.remember('f1', 'hunter2'));
    act(() => vi.advanceTimersByTime(10_000));
    act(() => result.current.remember('f1', 'hunter2'));
    act(() => vi.advanceTimersByTime(19_999));
    expect(result.current.values).toEqual({ f1: 'hunter2' });
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.values).toEqual({});

    act(() => result.current.remember('f2', 'x'));
    rerender({ id: 'r2' });
    expect(result.current.values).toEqual({});
  });
});

describe('a record chosen elsewhere', () => {
  it('is brought into view in the list, once', async () => {
    const records = Array.from({ length: 1000 }, () => summary());
    const chosen = records[700]!;
    fake.on('records_list', () => records);
    act(() => vaultStore.getState().selectRecord(chosen.id));
    renderScreen(<RecordList />);
    const list = await screen.findByRole('listbox', { name: 'Records' });
    await waitFor(() => expect(document.getElementById(`record-${chosen.id}`)?.getAttribute('aria-selected')).toBe('true'));
    expect(list.scrollTop).toBe(700 * 60 - 300);
    // Scrolling away afterwards is the user's own: the list does not jump back.
    fireEvent.scroll(list, { target: { scrollTop: 0 } });
    await waitFor(() => expect(document.getElementById(`record-${records[0]!.id}`)).not.toBeNull());
    expect(list.scrollTop).toBe(0);
  });
});

describe('record list badges', () => {
  it('gives a title cut short in the list its whole text as a tooltip', async () => {
    const long = `Router admin ${'with a very long name '.repeat(20)}end`;
    fake.on('records_list', () => [summary({ title: long, favourite: true })]);
    renderScreen(<RecordList />);
    const title = (await screen.findByRole('option')).querySelector('.record-row-title') as HTMLElement;
    expect(title.getAttribute('title')).toBe(long);
  });

  it('counts files in the plural', async () => {
    fake.on('records_list', () => [summary({ title: 'One', attachmentCount: 1 }), summary({ title: 'Two', attachmentCount: 2 })]);
    renderScreen(<RecordList />);
    expect(await screen.findByText('1 file')).toBeTruthy();
    expect(screen.getByText('2 files')).toBeTruthy();
  });
});

describe('record detail', () => {
  const record = (over: Record<string, unknown> = {}, fields = [
    field('f1', 'password', 'Password', null, true, 0),
    field('f2', 'url', 'Website', 'https://example.org', false, 1),
    field('f3', 'url', 'Secret link', null, true, 2),
  ]) => ({ summary: summary({ id: 'rx', title: 'Bank', ...over }), fields, attachments: [], revision: 1, accessedAt: null });

  it('reveals after re-authentication, copies with the clearing notice and opens only plain links', async () => {
    let reauthed = false;
    fake.on('record_get', () => record());
    fake.on('settings_get', () => { throw error('X', 'no'); });
    fake.on('field_reveal', () => {
      if (!reauthed) throw error('REAUTH_REQUIRED', 'Confirm it is you', { action: 'Confirm your passphrase to reveal.' });
      return 'hunter2';
    });
    fake.on('reauth', () => (reauthed = true));
    fake.on('field_copy', () => 0);
    act(() => vaultStore.getState().selectRecord('rx'));
    renderScreen(<RecordDetail />);
    expect(await screen.findByText('Bank')).toBeTruthy();
    expect(screen.getAllByText('••••••••••••')).toHaveLength(2);
    expect(screen.getAllByRole('button', { name: 'Open' })).toHaveLength(1);
    // Whether the item is a favourite is said to screen readers too, not only by the star.
    expect(screen.getByRole('button', { name: /Favourite/ }).getAttribute('aria-pressed')).toBe('false');

    fireEvent.click(screen.getAllByRole('button', { name: 'Reveal' })[0] as HTMLElement);
    const dialog = await screen.findByRole('dialog');
    fireEvent.change(within(dialog).getByLabelText('Passphrase'), { target: { value: 'pw' } });
    fireEvent.submit(within(dialog).getByLabelText('Passphrase'));
    expect(await screen.findByText('hunter2')).toBeTruthy();
    expect(screen.getByText('Hides again in 30 seconds.')).toBeTruthy();
    expect(screen.getAllByRole('button', { name: 'Open' })).toHaveLength(1);

    fireEvent.click(screen.getAllByRole('button', { name: 'Copy' })[0] as HTMLElement);
    expect(await screen.findByText('Copied. Automatic clipboard clearing is off.')).toBeTruthy();
    // Settings not read: the link asks first.
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    expect(await screen.findByRole('dialog', { name: 'Open this link?' })).toBeTruthy();
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Open this link?' })).getByRole('button', { name: 'Cancel' }));

    // "Shown" hides the value again before its 30 seconds.
    const shown = screen.getByRole('button', { name: 'Shown' });
    expect(shown.getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(shown);
    await waitFor(() => expect(screen.queryByText('hunter2')).toBeNull());
    expect(screen.getAllByText('••••••••••••')).toHaveLength(2);
    expect(screen.getAllByRole('button', { name: 'Reveal' })).toHaveLength(2);
  });

  it('says in plain words, with its name, that a file to attach cannot be read', async () => {
    fake.on('record_get', () => record({}, []));
    fake.on('settings_get', () => ({}));
    const failures: Record<string, unknown> = {
      '/home/u/gone.pdf': error('INTERNAL', 'internal error: io: No such file or directory', { technical: 'io: No such file or directory' }),
      '/home/u/locked.pdf': error('PERMISSION_DENIED', 'permission denied', { technical: 'Permission denied' }),
      '/home/u/odd.pdf': error('INTERNAL', 'internal error: io: Input/output error', { technical: 'io: Input/output error' }),
      '/home/u/huge.iso': error('ATTACHMENT_TOO_LARGE', 'attachment exceeds the configured size limit'),
    };
    fake.on('attachment_add', (args) => {
      throw failures[args.sourcePath as string];
    });
    act(() => vaultStore.getState().selectRecord('rx'));
    renderScreen(<RecordDetail />);
    for (const [path, message] of [
      ['/home/u/gone.pdf', '“gone.pdf” could not be found. It may have been moved, renamed or deleted.'],
      ['/home/u/locked.pdf', '“locked.pdf” could not be read: this account is not allowed to open it.'],
      ['/home/u/odd.pdf', '“odd.pdf” could not be read.'],
      ['/home/u/huge.iso', 'The file is larger than an attachment may be.'],
    ]) {
      fake.dialogAnswer = path;
      fireEvent.click(await screen.findByRole('button', { name: 'Add file' }));
      await waitFor(() => expect(vaultStore.getState().toasts.map((t) => t.message)).toContain(message));
    }
    expect(vaultStore.getState().toasts.map((t) => t.message).join(' ')).not.toMatch(/internal error|io:/);
  });

  it('names its folder, with the folders it is in, and its tags', async () => {
    const folder = (id: string, name: string, parentFolderId: string | null) => ({ id, name, parentFolderId, icon: null, sortOrder: 0, recordCount: 1 });
    fake.on('record_get', () => record({ folderId: 'f2', tagIds: ['t1', 't2'] }, []));
    fake.on('settings_get', () => ({}));
    fake.on('folders_list', () => [folder('f1', 'Banking', null), folder('f2', 'Cards', 'f1')]);
    fake.on('tags_list', () => [{ id: 't1', name: 'urgent', recordCount: 1 }, { id: 't2', name: 'home', recordCount: 1 }]);
    act(() => vaultStore.getState().selectRecord('rx'));
    renderScreen(<RecordDetail />);
    expect(await screen.findByText('Folder: Banking / Cards')).toBeTruthy();
    expect(await screen.findByText('Tag: urgent')).toBeTruthy();
    expect(screen.getByText('Tag: home')).toBeTruthy();
    // Folders of the same name nest; a loop in damaged data ends the path.
    expect(folderPath([folder('a', 'Work', null), folder('b', 'Work', 'a')], 'b')).toBe('Work / Work');
    expect(folderPath([folder('a', 'A', 'b'), folder('b', 'B', 'a')], 'a')).toBe('B / A');
    expect(folderPath([], 'gone')).toBeNull();
  });

  it.each([
    // devices, attachments, what the section says
    [1, 0, 'No attachments.'],
    [2, 0, 'No attachments on this device. Attachments stay on the device that added them: files added on another device of this vault are not here.'],
    [2, 1, 'Attachments stay on the device that added them: files added on another device of this vault are not here, and these do not reach the others.'],
  ])('with %i devices and %i attachments the attachments say where they are', async (deviceCount, attached, text) => {
    const files = [{ id: 'a1', recordId: 'rx', displayName: 'scan.pdf', mimeType: null, sizeBytes: 512, createdAt: 'x' }].slice(0, attached);
    fake.on('record_get', () => ({ ...record({}, []), attachments: files }));
    fake.on('settings_get', () => ({}));
    fake.on('vault_status', () => status({ deviceCount }));
    act(() => vaultStore.getState().selectRecord('rx'));
    renderScreen(<RecordDetail />);
    expect(await screen.findByText(text)).toBeTruthy();
    if (deviceCount === 1) expect(screen.queryByText(/stay on the device/)).toBeNull();
  });

  it('asks before deleting an attachment or the record, and restores a version', async () => {
    const trashed = {
      ...record({ trashed: true }, []),
      attachments: [{ id: 'a1', recordId: 'rx', displayName: 'scan.pdf', mimeType: null, sizeBytes: 512, createdAt: 'x' }],
    };
    fake.on('record_get', () => trashed);
    fake.on('settings_get', () => ({}));
    fake.on('attachment_delete', () => null);
    fake.on('record_purge', () => null);
    fake.on('revisions_list', () => [{ id: 'v1', revisionNumber: 1, createdAt: '2026-01-01T00:00:00Z', changeType: 'create', deviceId: null }]);
    fake.on('revision_restore', () => trashed);
    act(() => vaultStore.getState().selectRecord('rx'));
    renderScreen(<RecordDetail />);
    expect(await screen.findByText('512 bytes · unknown type')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    const ask = await screen.findByRole('dialog', { name: 'Delete this attachment?' });
    expect(fake.callsOf('attachment_delete')).toHaveLength(0);
    fireEvent.click(within(ask).getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(fake.callsOf('attachment_delete')).toEqual([{ attachmentId: 'a1' }]));

    fireEvent.click(screen.getByRole('button', { name: 'Delete permanently' }));
    const purge = await screen.findByRole('dialog', { name: 'Delete permanently?' });
    expect(fake.callsOf('record_purge')).toHaveLength(0);
    fireEvent.click(within(purge).getByRole('button', { name: 'Delete permanently' }));
    expect(await screen.findByText('Permanently deleted.')).toBeTruthy();
    expect(vaultStore.getState().selectedRecordId).toBeNull();

    act(() => vaultStore.getState().selectRecord('rx'));
    fireEvent.click(await screen.findByRole('button', { name: 'History' }));
    const history = await screen.findByRole('dialog', { name: 'Version history' });
    fireEvent.click(await within(history).findByRole('button', { name: 'Restore' }));
    expect(await screen.findByText('Earlier version restored.')).toBeTruthy();
    expect(fake.callsOf('revision_restore')).toEqual([{ recordId: 'rx', revisionNumber: 1 }]);
  });
});

describe('recently used', () => {
  const titles = () =>
    [...screen.getByRole('region', { name: 'Recently used' }).querySelectorAll('.record-row-title')].map((b) => b.textContent);
  function serve(showRecent: boolean) {
    fake.on('settings_get', () => settings({ showRecent }));
    fake.on('record_get', (args) => {
      const id = args.recordId as string;
      return { summary: summary({ id, title: `Item ${id}`, trashed: id === 'gone' }), fields: [], attachments: [], revision: 1, accessedAt: null };
    });
  }

  it('lists the records last opened or copied from, the latest first, the trashed left out', async () => {
    serve(true);
    fake.on('field_copy', () => 30);
    act(() => {
      for (const id of ['a', 'b', 'gone', 'c', 'd', 'e', 'f']) vaultStore.getState().selectRecord(id);
    });
    // The group keeps the last five; "a" and "b" fell out, "gone" is in the trash.
    expect(vaultStore.getState().recentIds).toHaveLength(MAX_RECENT);
    renderScreen(<RecentlyUsed />);
    await waitFor(() => expect(titles()).toEqual(['Item f', 'Item e', 'Item d', 'Item c']));

    // Copying a value from a record brings it to the top, as opening it does.
    fake.on('record_get', () => ({ summary: summary({ id: 'c', title: 'Item c' }), fields: [field('p', 'password', 'Password', null, true)], attachments: [], revision: 1, accessedAt: null }));
    act(() => vaultStore.setState({ selectedRecordId: 'c' }));
    renderScreen(<RecordDetail />);
    fireEvent.click(await screen.findByRole('button', { name: 'Copy' }));
    await waitFor(() => expect(vaultStore.getState().recentIds[0]).toBe('c'));
    fireEvent.click(within(screen.getByRole('region', { name: 'Recently used' })).getByRole('button', { name: /Item e/ }));
    expect(vaultStore.getState().selectedRecordId).toBe('e');
  });

  it('counts a record opened with a click or Enter, not one the arrow keys pass, and keeps still while the list is used', async () => {
    serve(true);
    const records = ['a', 'b', 'c', 'd'].map((id) => summary({ id, title: `Item ${id}` }));
    fake.on('records_list', () => records);
    act(() => vaultStore.getState().selectRecord('d'));
    renderScreen(
      <>
        <RecentlyUsed />
        <RecordList />
      </>,
    );
    const list = await screen.findByRole('listbox', { name: 'Records' });
    await waitFor(() => expect(titles()).toEqual(['Item d']));
    act(() => vaultStore.getState().selectRecord(null));

    for (let i = 0; i < 3; i += 1) fireEvent.keyDown(list, { key: 'ArrowDown' });
    expect(vaultStore.getState().selectedRecordId).toBe('c');
    expect(vaultStore.getState().recentIds).toEqual(['d']);
    fireEvent.keyDown(list, { key: 'Enter' });
    expect(vaultStore.getState().recentIds).toEqual(['c', 'd']);
    fireEvent.click(within(list).getByRole('option', { name: /Item a/ }));
    expect(vaultStore.getState().recentIds).toEqual(['a', 'c', 'd']);
    // The group shows what it showed when the list appeared, so nothing above the list moves.
    expect(titles()).toEqual(['Item d']);
  });

  it.each([
    ['the setting off', false, {}],
    ['a search', true, { query: 'bank' }],
    ['a folder', true, { folderId: 'f1' }],
    ['the trash', true, { scope: 'trashed' as const }],
    ['favourites', true, { favouritesOnly: true }],
  ])('is not shown with %s', async (_case, on, filter) => {
    serve(on);
    let settingsRead = false;
    fake.on('settings_get', () => {
      settingsRead = true;
      return settings({ showRecent: on });
    });
    act(() => {
      vaultStore.getState().selectRecord('a');
      vaultStore.getState().setFilter({ ...defaultFilter, ...filter });
    });
    renderScreen(<RecentlyUsed />);
    await waitFor(() => expect(settingsRead).toBe(true));
    await act(async () => {});
    expect(screen.queryByRole('region', { name: 'Recently used' })).toBeNull();
  });

  it('is emptied when the vault locks', async () => {
    const { dropVaultData } = await import('../src/client/lock');
    const { createQueryClient } = await import('../src/client/queryClient');
    act(() => vaultStore.getState().selectRecord('a'));
    dropVaultData(createQueryClient());
    expect(vaultStore.getState().recentIds).toEqual([]);
  });
});
