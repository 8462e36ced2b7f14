import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { localDateTime, MASK } from '../src/format';
import { changeWords, HistoryDialog, versionLines } from '../src/screens/records/HistoryDialog';
import { fake } from './fakeBridge';
import { field, renderScreen } from './harness';

const row = (revisionNumber: number, changeType: string, createdAt: string) => ({
  id: `v${revisionNumber}`, revisionNumber, createdAt, changeType, deviceId: null,
});
const T = ['2026-03-01T10:00:00Z', '2026-03-02T10:00:00Z', '2026-03-03T10:00:00Z', '2026-03-04T10:00:00Z'] as const;
const at = (i: 0 | 1 | 2 | 3) => localDateTime(T[i]);

describe('what each version says', () => {
  it.each([
    ['create', 'Created'],
    ['update', 'Edited'],
    ['revision_restore', 'Restored from an earlier version'],
    ['a kind this build does not know', 'Changed'],
  ])('the change %s reads %s', (kind, words) => {
    expect(changeWords(kind)).toBe(words);
  });

  it.each([
    {
      // Created, edited twice, then an earlier version restored: the version the restore replaced
      // was made by the second edit, not by the restore.
      case: 'a restore after two edits',
      rows: [row(3, 'revision_restore', T[2]), row(2, 'update', T[1]), row(1, 'create', T[0])],
      lines: { v3: `Edited · ${at(1)}`, v2: `Edited · current until ${at(1)}`, v1: `Created · ${at(0)}` },
    },
    {
      case: 'a version made by a restore',
      rows: [row(4, 'update', T[3]), row(3, 'revision_restore', T[2]), row(2, 'update', T[1])],
      lines: { v4: `Restored from an earlier version · ${at(2)}`, v3: `Edited · ${at(1)}`, v2: `Edited · current until ${at(1)}` },
    },
    {
      // The first edit after the creation stores no version of its own, so its time is not known:
      // the version it made is still named by it, with the time it stayed current.
      case: 'a version made by the first edit',
      rows: [row(2, 'update', T[1]), row(1, 'create', T[0])],
      lines: { v2: `Edited · current until ${at(1)}`, v1: `Created · ${at(0)}` },
    },
    {
      // Archiving raises the number without a version: the gap changes nothing.
      case: 'numbers with a gap',
      rows: [row(5, 'update', T[2]), row(3, 'update', T[1])],
      lines: { v5: `Edited · ${at(1)}`, v3: `Edited · current until ${at(1)}` },
    },
  ])('$case', ({ rows, lines }) => {
    expect(Object.fromEntries(versionLines(rows))).toEqual(lines);
  });
});

describe('version history', () => {
  it('names versions in words, shows one’s content with its hidden values on request, and closes', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    fake.on('revisions_list', () => [row(3, 'revision_restore', T[2]), row(2, 'update', T[1]), row(1, 'create', T[0])]);
    fake.on('revision_get', (args) => ({
      revisionNumber: args.revisionNumber, title: 'Bank (old)', recordType: 'login', folderId: null, favourite: false,
      fields: [field('0', 'username', 'User', 'ada'), field('1', 'password', 'Password', null, true)], tagIds: [],
    }));
    fake.on('revision_reveal', () => 'old-secret');
    const onClose = vi.fn();
    renderScreen(<HistoryDialog recordId="rx" open onClose={onClose} />);
    const history = await screen.findByRole('dialog', { name: 'Version history' });
    expect(await within(history).findByText(`Edited · ${at(1)}`)).toBeTruthy();
    expect(history.textContent).not.toContain('revision_restore');

    const show = within(history).getAllByRole('button', { name: 'Show contents' })[0] as HTMLElement;
    fireEvent.click(show);
    const content = await within(history).findByRole('group', { name: 'Contents of version 3' });
    expect(fake.callsOf('revision_get')).toEqual([{ recordId: 'rx', revisionNumber: 3 }]);
    expect(within(content).getByText('Bank (old)')).toBeTruthy();
    expect(within(content).getByText('ada')).toBeTruthy();
    expect(within(content).getByText(MASK)).toBeTruthy();
    expect(fake.callsOf('revision_reveal')).toEqual([]);

    fireEvent.click(within(content).getByRole('button', { name: 'Reveal' }));
    expect(await within(content).findByText('old-secret')).toBeTruthy();
    expect(fake.callsOf('revision_reveal')).toEqual([{ recordId: 'rx', revisionNumber: 3, fieldId: '1' }]);
    expect(within(content).getByText('Hides again in 30 seconds.')).toBeTruthy();
    fireEvent.click(within(content).getByRole('button', { name: 'Shown' }));
    expect(within(content).queryByText('old-secret')).toBeNull();
    // Revealed again, it goes by itself after its 30 seconds.
    fireEvent.click(within(content).getByRole('button', { name: 'Reveal' }));
    expect(await within(content).findByText('old-secret')).toBeTruthy();
    vi.advanceTimersByTime(30_000);
    await waitFor(() => expect(within(content).queryByText('old-secret')).toBeNull());

    fireEvent.click(within(history).getByRole('button', { name: 'Hide contents' }));
    expect(within(history).queryByRole('group')).toBeNull();
    fireEvent.click(within(history).getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });
});
