// What the editor holds while a record is written: its title, type, folder, tags and entries, and
// whether the user changed any of it (then leaving the page asks first).
import { useCallback, useEffect, useRef, useState } from 'react';
import type { RecordView } from '../../client/schemas';
import type { ChosenTags } from './TagEntry';
import { entriesFromRecord, entriesFromTemplate, newEntry, type Entry } from './draft';

export function useDraftState(record: RecordView | undefined, presetType: string | undefined) {
  const [title, setTitle] = useState(record?.summary.title ?? '');
  const [recordType, setRecordType] = useState(record?.summary.recordType ?? presetType ?? 'login');
  const [folderId, setFolderId] = useState<string | null>(record?.summary.folderId ?? null);
  const [chosenTags, setChosenTags] = useState<ChosenTags>({ ids: record?.summary.tagIds ?? [], names: [] });
  const [entries, setEntries] = useState<Entry[]>(() =>
    record ? entriesFromRecord(record) : entriesFromTemplate(presetType),
  );
  const [changed, setChanged] = useState(false);
  // The entries as they are now, for what runs across renders (a save, the loading of hidden values).
  const latestEntries = useRef(entries);
  latestEntries.current = entries;

  useEffect(() => {
    if (!changed) return;
    const onUnload = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onUnload);
    return () => window.removeEventListener('beforeunload', onUnload);
  }, [changed]);

  const changing =
    <T>(set: (value: T) => void) =>
    (value: T) => {
      set(value);
      setChanged(true);
    };
  const change = (fn: (list: Entry[]) => Entry[]) => {
    setEntries(fn);
    setChanged(true);
  };
  const update = (key: string, patch: Partial<Entry>) =>
    change((list) => list.map((e) => (e.key === key ? { ...e, ...patch } : e)));
  const move = (index: number, step: number) =>
    change((list) => {
      const other = index + step;
      if (other < 0 || other >= list.length) return list;
      const next = [...list];
      [next[index], next[other]] = [next[other] as Entry, next[index] as Entry];
      return next;
    });
  // A hidden value read from the vault is what the record holds, not a change of the user's.
  const fill = useCallback(
    (key: string, value: string) =>
      setEntries((list) => list.map((e) => (e.key === key ? { ...e, value, unloaded: false } : e))),
    [],
  );

  return {
    title,
    recordType,
    folderId,
    chosenTags,
    entries,
    changed,
    latestEntries,
    setTitle: changing(setTitle),
    setRecordType: changing(setRecordType),
    setFolderId: changing(setFolderId),
    setChosenTags: changing(setChosenTags),
    update,
    move,
    remove: (key: string) => change((list) => list.filter((e) => e.key !== key)),
    add: () => change((list) => [...list, newEntry()]),
    fill,
    /** The draft was saved: nothing is left to lose. */
    saved: () => setChanged(false),
  };
}
