import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { useState } from 'react';
import { Dialog } from '../src/components/Dialog';
import { StrengthMeter } from '../src/components/StrengthMeter';
import { progressPercent, Select, type SelectOption } from '../src/components/ui';
import { WAITING_PERIODS } from '../src/screens/settings/grants';
import { IMPORT_FORMATS } from '../src/screens/settings/ImportExportTab';
import { CLIPBOARD_CHOICES, LOCK_TIMEOUT_CHOICES } from '../src/screens/settings/SecurityTab';
import { vaultStore } from '../src/store';
import { fake } from './fakeBridge';
import { error, status } from './fixtures';
import { renderApp, serveStatus } from './render';

describe('strength meter', () => {
  it('asks once, 180 ms after the last change, and ignores a failed estimate', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let fail = false;
    fake.on('estimate_strength', () => {
      if (fail) throw error('INTERNAL', 'boom');
      return { score: 3, guessesLog10: 11.2, crackTimeDisplay: '3 years', warning: 'Avoid dates.', suggestions: ['Add a word.', 'Another.'] };
    });
    const view = render(<StrengthMeter password="tr" context={['alice']} />);
    view.rerender(<StrengthMeter password="tro" context={['alice']} />);
    await act(async () => vi.advanceTimersByTime(179));
    expect(fake.calls).toEqual([]);
    view.rerender(<StrengthMeter password="troubadour" context={['alice']} />);
    await act(async () => vi.advanceTimersByTime(180));
    expect(fake.callsOf('estimate_strength')).toEqual([{ password: 'troubadour', context: ['alice'] }]);
    expect(screen.getByText('Strong · offline attack: 3 years')).toBeTruthy();
    expect(screen.getByText('Avoid dates.')).toBeTruthy();
    expect(screen.getByText('Add a word.')).toBeTruthy();
    expect(screen.queryByText('Another.')).toBeNull();

    fail = true;
    view.rerender(<StrengthMeter password="troubadour2" context={['alice']} />);
    await act(async () => vi.advanceTimersByTime(180));
    expect(screen.getByText('Very weak')).toBeTruthy();
    view.rerender(<StrengthMeter password="" />);
    expect(view.container.textContent).toBe('');
  });
});

describe('new folder dialog', () => {
  it('keeps its text on Cancel and after a failure, and empties it once a folder was made', async () => {
    serveStatus(() => status({ state: 'unlocked' }));
    let folders: unknown[] = [];
    fake.on('folders_list', () => folders);
    fake.on('tags_list', () => []);
    fake.on('sync_status', () => ({
      enabled: false, adapter: null, target: null, lastSyncedAt: null, pendingPush: 0, unresolvedConflicts: 0, lastError: null, lastRunRejected: 0,
    }));
    let refuse = true;
    fake.on('folder_create', ({ name }) => {
      if (refuse) throw error('INVALID_INPUT', 'invalid input: folder name must be 1-120 characters', {
        severity: 'warning', technical: 'folder name must be 1-120 characters',
      });
      folders = [{ id: 'f9', parentFolderId: null, name, icon: null, sortOrder: 0, recordCount: 0 }];
      return folders[0];
    });
    renderApp();
    expect(await screen.findByText('None yet')).toBeTruthy();
    const plus = screen.getByRole('button', { name: 'New folder' });
    const open = () => {
      plus.focus();
      fireEvent.click(plus);
    };
    open();
    let dialog = screen.getByRole('dialog', { name: 'New folder' });
    expect(document.activeElement).toBe(within(dialog).getByLabelText('Folder name'));
    const create = () => within(dialog).getByRole('button', { name: 'Create' }) as HTMLButtonElement;
    fireEvent.change(within(dialog).getByLabelText('Folder name'), { target: { value: '   ' } });
    expect(create().disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText('Folder name'), { target: { value: ' Travel ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(document.activeElement).toBe(plus);
    open();
    dialog = screen.getByRole('dialog', { name: 'New folder' });
    expect((within(dialog).getByLabelText('Folder name') as HTMLInputElement).value).toBe(' Travel ');

    await act(async () => fireEvent.click(create()));
    expect(vaultStore.getState().toasts.map((t) => [t.tone, t.message])).toEqual([
      ['warn', 'A folder name needs 1 to 120 characters. Choose another name.'],
    ]);
    expect(screen.getByRole('dialog', { name: 'New folder' })).toBeTruthy();

    refuse = false;
    await act(async () => fireEvent.click(create()));
    expect(fake.callsOf('folder_create').at(-1)).toEqual({ name: ' Travel ', parentId: null });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(await screen.findByText(' Travel ', { normalizer: (s) => s })).toBeTruthy();
    expect(screen.getByText('Folder created.')).toBeTruthy();
    open();
    expect((screen.getByLabelText('Folder name') as HTMLInputElement).value).toBe('');
  });
});

describe('select from the keyboard', () => {
  function Chooser({ options, initial, onClosed }: { options: SelectOption[]; initial: string; onClosed: () => void }) {
    const [value, setValue] = useState(initial);
    return (
      <Dialog open onClose={onClosed} title="Settings">
        <Select label="Choice" value={value} options={options} onChange={setValue} />
      </Dialog>
    );
  }

  it.each([
    ['auto-lock', LOCK_TIMEOUT_CHOICES, '300'],
    ['clipboard', CLIPBOARD_CHOICES, '30'],
    ['import format', IMPORT_FORMATS, 'generic_csv'],
    ['waiting period', WAITING_PERIODS, '7'],
  ])('the %s select moves with the arrow keys, Home and End, and gives the focus back to its button', async (_name, options, initial) => {
    let dialogClosed = 0;
    render(<Chooser options={options} initial={initial} onClosed={() => (dialogClosed += 1)} />);
    const trigger = screen.getByRole('button', { name: 'Choice' });
    const at = options.findIndex((o) => o.value === initial);
    const label = (i: number) => options[i]!.label;
    expect(trigger.textContent).toContain(label(at));
    trigger.focus();

    // The closed button opens on an arrow key with the chosen option focused; Down moves on and Enter picks.
    fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    const list = await screen.findByRole('listbox', { name: 'Choice' });
    expect(document.activeElement?.textContent).toBe(label(at));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe(label(at + 1));
    fireEvent.click(document.activeElement!);
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(trigger.textContent).toContain(label(at + 1));

    // Home and End reach the ends and stop there; Escape closes the list only, not the dialog.
    fireEvent.click(trigger);
    const again = await screen.findByRole('listbox');
    for (const [key, index] of [['End', options.length - 1], ['ArrowDown', options.length - 1], ['Home', 0], ['ArrowUp', 0]] as const) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect(document.activeElement?.textContent).toBe(label(index));
    }
    fireEvent.keyDown(again, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(trigger.textContent).toContain(label(at + 1));
    expect(dialogClosed).toBe(0);
    expect(list.isConnected).toBe(false);
  });
});

describe('progress bar', () => {
  it.each([
    [0, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [5, 5, 100],
  ])('%i of %i fills %i per cent', (value, maximum, percent) => {
    expect(progressPercent(value, maximum)).toBe(percent);
  });
});

describe('dialog', () => {
  it('is named by its title once, and described only by a description of its own', () => {
    render(
      <>
        <Dialog open onClose={() => {}} title="Plain">
          <p>Body</p>
        </Dialog>
        <Dialog open onClose={() => {}} title="Described" description="What it does.">
          <p>Body</p>
        </Dialog>
      </>,
    );
    const plain = screen.getByRole('dialog', { name: 'Plain' });
    expect(plain.getAttribute('aria-describedby')).toBeNull();
    expect(within(plain).getAllByText('Plain')).toHaveLength(1);
    const described = screen.getByRole('dialog', { name: 'Described' });
    expect(document.getElementById(described.getAttribute('aria-describedby') ?? '')?.textContent).toBe('What it does.');
  });
});
