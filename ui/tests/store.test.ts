import { describe, expect, it, vi } from 'vitest';
import { createVaultStore, defaultFilter } from '../src/store';

const messages = (store: ReturnType<typeof createVaultStore>) => store.getState().toasts.map((t) => t.message);

describe('toast queue', () => {
  it('keeps one toast per message, at most three, newest last', () => {
    const store = createVaultStore();
    const { toast } = store.getState();
    toast('a');
    toast('b', 'good');
    toast('a', 'bad');
    expect(store.getState().toasts).toEqual([
      { id: 't2', tone: 'good', message: 'b' },
      { id: 't3', tone: 'bad', message: 'a' },
    ]);
    toast('c');
    toast('d');
    expect(messages(store)).toEqual(['a', 'c', 'd']);
    expect(store.getState().toasts.at(-1)).toEqual({ id: 't5', tone: 'neutral', message: 'd' });
  });

  it('removes a toast 4,000 ms after it was shown; showing it again restarts the time', () => {
    vi.useFakeTimers();
    const store = createVaultStore();
    const { toast, dismissToast } = store.getState();
    toast('saved');
    toast('other');
    vi.advanceTimersByTime(3000);
    toast('saved'); // replaces the first, with a new id and a new timer
    vi.advanceTimersByTime(1000);
    expect(messages(store)).toEqual(['saved']);
    dismissToast(store.getState().toasts[0]!.id);
    toast('late');
    vi.advanceTimersByTime(2999);
    expect(messages(store)).toEqual(['late']); // the dismissed toast's timer touched nothing
    vi.advanceTimersByTime(1001);
    expect(messages(store)).toEqual([]);
  });
});

describe('filter and selection', () => {
  it('merges a partial filter and keeps the other keys', () => {
    const store = createVaultStore();
    store.getState().setFilter({ query: 'bank', scope: 'trashed' });
    store.getState().setFilter({ folderId: 'f1' });
    expect(store.getState().filter).toEqual({ ...defaultFilter, query: 'bank', scope: 'trashed', folderId: 'f1' });
    store.getState().selectRecord('r1');
    expect(store.getState().selectedRecordId).toBe('r1');
  });
});
