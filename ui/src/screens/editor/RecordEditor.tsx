// Creates and changes records. Sensitive values of a saved record are read before the form can be
// saved: the draft carries every value, so a value that is not loaded would be stored as empty.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState, type ClipboardEvent } from 'react';
import { vaultApi } from '../../client/api';
import { isVaultIpcError } from '../../client/errors';
import { explainOr } from '../../client/messages';
import { useVaultMutation } from '../../client/mutation';
import { useFoldersQuery, useTagsQuery } from '../../client/queries';
import { queryKeys } from '../../client/queryKeys';
import type { RecordView } from '../../client/schemas';
import { Button, CheckboxRow, Notice, Select, TextArea, TextInput } from '../../components/ui';
import { Dialog } from '../../components/Dialog';
import { vaultStore } from '../../store';
import { Generator } from '../generator/Generator';
import { folderPath } from '../../folders';
import { MASK } from '../../format';
import { alwaysSensitive, FIELD_TYPES, RECORD_TYPES } from './catalog';
import { TagEntry, type ChosenTags } from './TagEntry';
import {
  buildDraft,
  draftIsValid,
  entriesFromRecord,
  entriesFromTemplate,
  isMultiLine,
  isSensitive,
  newEntry,
  type Entry,
} from './draft';

export const NOT_LOADED =
  'Some hidden values are not loaded yet. Confirm your passphrase to load them; the item cannot be saved before that.';
/** A draft the editor itself refuses, with the reason shown in its error line. */
class DraftProblem extends Error {}

export function totpProblem(label: string, technical: string | null): string {
  const name = label.trim() === '' ? 'The one-time password secret' : `“${label}”`;
  if (technical === 'empty TOTP secret') return `${name} has no secret in it. Paste the setup key the site shows.`;
  return `${name} is not a valid one-time password secret. Use the setup key the site shows: letters A–Z and digits 2–7.`;
}

const RECORD_OPTIONS = RECORD_TYPES.map(([value, label]) => ({ value, label }));
const FIELD_OPTIONS = FIELD_TYPES.map(([value, label]) => ({ value, label }));
const GENERATED = new Set(['password', 'concealed']);

// Pasted text that has line breaks is kept whole: a one-line input would turn them into blanks
// (or drop them), which breaks a pasted private key. The entry then counts as multi-line.
function pasteWhole(e: ClipboardEvent<HTMLInputElement>, value: string, onValue: (value: string) => void) {
  const text = e.clipboardData.getData('text/plain');
  if (!/[\r\n]/.test(text)) return;
  e.preventDefault();
  const input = e.currentTarget;
  const start = input.selectionStart ?? value.length;
  const end = input.selectionEnd ?? value.length;
  onValue(value.slice(0, start) + text + value.slice(end));
}

function ValueControl({ entry, onValue }: { entry: Entry; onValue: (value: string) => void }) {
  const sensitive = isSensitive(entry);
  if (entry.unloaded) return <TextInput aria-label="Value" disabled value="" placeholder="Not loaded" />;
  const multi = isMultiLine(entry);
  // A hidden multi-line value is shown as a mask, never in a one-line input, which would drop its
  // line breaks. Pasting onto the mask replaces the value, byte for byte.
  if (sensitive && !entry.shown && multi) {
    return (
      <div
        className="input mono masked"
        role="textbox"
        aria-multiline="true"
        aria-readonly="true"
        aria-label="Value"
        tabIndex={0}
        onPaste={(e) => {
          const text = e.clipboardData.getData('text/plain');
          if (text === '') return;
          e.preventDefault();
          onValue(text);
        }}
      >
        {MASK}
      </div>
    );
  }
  if (multi) return <TextArea aria-label="Value" value={entry.value} onChange={(e) => onValue(e.target.value)} />;
  return (
    <TextInput
      aria-label="Value"
      type={sensitive && !entry.shown ? 'password' : 'text'}
      autoComplete="off"
      spellCheck={false}
      className={sensitive ? 'mono' : undefined}
      value={entry.value}
      onChange={(e) => onValue(e.target.value)}
      onPaste={(e) => pasteWhole(e, entry.value, onValue)}
    />
  );
}

/** A labelled choice; any pick marks the editor as changed. */
function Choice({
  label,
  name,
  value,
  options,
  onPick,
}: {
  label: string;
  name: string;
  value: string;
  options: { value: string; label: string }[];
  onPick: (value: string) => void;
}) {
  return (
    <div className="field">
      <span className="field-label">{label}</span>
      <Select label={name} value={value} options={options} onChange={onPick} />
    </div>
  );
}

export function RecordEditor({
  record,
  presetType,
  onDone,
  onCancel,
}: {
  record?: RecordView;
  presetType?: string;
  onDone: (recordId: string) => void | Promise<void>;
  onCancel: () => void;
}) {
  const editing = record !== undefined;
  const client = useQueryClient();
  const folders = useFoldersQuery();
  const tags = useTagsQuery();
  const [title, setTitle] = useState(record?.summary.title ?? '');
  const [recordType, setRecordType] = useState(record?.summary.recordType ?? presetType ?? 'login');
  const [folderId, setFolderId] = useState<string | null>(record?.summary.folderId ?? null);
  const [chosenTags, setChosenTags] = useState<ChosenTags>({ ids: record?.summary.tagIds ?? [], names: [] });
  // Tags made by a save that then failed: the next save uses them instead of making them again.
  const madeTags = useRef(new Map<string, string>());
  const [entries, setEntries] = useState<Entry[]>(() =>
    record ? entriesFromRecord(record) : entriesFromTemplate(presetType),
  );
  const [changed, setChanged] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [discardAsked, setDiscardAsked] = useState(false);
  const [generateFor, setGenerateFor] = useState<string | null>(null);
  const current = useRef(entries);
  current.current = entries;
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const change = (fn: (list: Entry[]) => Entry[]) => {
    setEntries(fn);
    setChanged(true);
  };
  const update = (key: string, patch: Partial<Entry>) =>
    change((list) => list.map((e) => (e.key === key ? { ...e, ...patch } : e)));

  // Reads the values not loaded yet, one after the other in field order. A refusal that asks for
  // the passphrase stops here and carries on after the confirmation.
  const loadMissing = useCallback(async () => {
    if (!record) return;
    for (const entry of current.current) {
      if (!entry.unloaded || entry.id === null) continue;
      try {
        const value = await vaultApi.revealField(record.summary.id, entry.id);
        if (!alive.current) return;
        setEntries((list) => list.map((e) => (e.key === entry.key ? { ...e, value, unloaded: false } : e)));
      } catch (failure) {
        if (!alive.current) return;
        if (isVaultIpcError(failure) && failure.code === 'REAUTH_REQUIRED') {
          vaultStore.getState().requestReauth(failure.payload.action ?? 'Confirm your passphrase to edit this item.', () =>
            loadMissing(),
          );
          return;
        }
      }
    }
  }, [record]);

  useEffect(() => {
    void loadMissing();
  }, [loadMissing]);

  useEffect(() => {
    if (!changed) return;
    const onUnload = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onUnload);
    return () => window.removeEventListener('beforeunload', onUnload);
  }, [changed]);

  const save = useVaultMutation(
    async () => {
      const draft = buildDraft({
        recordType,
        title,
        folderId,
        favourite: record?.summary.favourite ?? false,
        tagIds: chosenTags.ids,
        entries: current.current,
      });
      if (!draftIsValid(draft)) throw new Error('draft refused by the checks');
      draft.tagIds = [...draft.tagIds, ...(await createTags(chosenTags.names))];
      // A secret that gives no code would be saved and then show "Code unavailable" for good.
      for (const f of draft.fields) {
        if (f.fieldType !== 'totp_secret' || f.value.trim() === '') continue;
        try {
          await vaultApi.totpPreview(f.value);
        } catch (failure) {
          if (isVaultIpcError(failure) && failure.code === 'INVALID_INPUT') throw new DraftProblem(totpProblem(f.label, failure.payload.technical));
          throw failure;
        }
      }
      return record ? vaultApi.updateRecord(record.summary.id, draft) : vaultApi.createRecord(draft);
    },
    {
      successMessage: editing ? 'Saved.' : 'Item created.',
      onSuccess: async (saved) => {
        setChanged(false);
        await onDone(saved.summary.id);
      },
    },
  );

  // The typed names that no tag has yet become tags now, each once.
  async function createTags(names: string[]): Promise<string[]> {
    const ids: string[] = [];
    for (const name of names) {
      const key = name.toLocaleLowerCase();
      let tagId = madeTags.current.get(key);
      if (tagId === undefined) {
        tagId = (await vaultApi.createTag(name)).id;
        madeTags.current.set(key, tagId);
        await client.invalidateQueries({ queryKey: queryKeys.tags });
      }
      ids.push(tagId);
    }
    return ids;
  }

  const hasUnloaded = entries.some((e) => e.unloaded);
  useEffect(() => {
    if (!hasUnloaded) setError((e) => (e === NOT_LOADED ? null : e));
  }, [hasUnloaded]);
  const onSave = () => {
    setError(null);
    if (hasUnloaded) {
      setError(NOT_LOADED);
      void loadMissing();
      return;
    }
    save.runWith({
      onError: (e) => setError(e instanceof DraftProblem ? e.message : explainOr(e, 'Could not save.')),
    });
  };

  const move = (index: number, step: number) =>
    change((list) => {
      const other = index + step;
      if (other < 0 || other >= list.length) return list;
      const next = [...list];
      [next[index], next[other]] = [next[other] as Entry, next[index] as Entry];
      return next;
    });

  // Each folder by its path, as folders inside different folders may bear the same name.
  const folderList = folders.data ?? [];
  const folderOptions = [
    { value: '', label: 'No folder' },
    ...folderList
      .map((x) => ({ value: x.id, label: folderPath(folderList, x.id) ?? x.name }))
      .sort((a, b) => a.label.localeCompare(b.label)),
  ];

  return (
    <div className="editor">
      <div className="editor-head">
        <h1>{editing ? 'Edit item' : 'New item'}</h1>
        <div className="row-actions">
          <Button onClick={() => (changed ? setDiscardAsked(true) : onCancel())}>Cancel</Button>
          <Button variant="primary" disabled={title.trim() === ''} onClick={onSave}>
            Save
          </Button>
        </div>
      </div>
      {error ? (
        <p role="alert" className="field-error">
          {error}
        </p>
      ) : null}
      {hasUnloaded ? (
        <Notice tone="warn">
          {NOT_LOADED}{' '}
          <Button size="small" onClick={() => void loadMissing()}>
            Load hidden values
          </Button>
        </Notice>
      ) : null}
      <div className="field">
        <label className="field-label" htmlFor="editor-title">
          Title
        </label>
        <TextInput
          id="editor-title"
          autoFocus
          maxLength={500}
          value={title}
          onChange={(e) => {
            setTitle(e.target.value);
            setChanged(true);
          }}
        />
      </div>
      <Choice
        label="Type"
        name="Type"
        value={recordType}
        options={RECORD_OPTIONS}
        onPick={(v) => {
          setRecordType(v);
          setChanged(true);
        }}
      />
      <Choice
        label="Folder"
        name="Folder"
        value={folderId ?? ''}
        options={folderOptions}
        onPick={(v) => {
          setFolderId(v === '' ? null : v);
          setChanged(true);
        }}
      />
      <TagEntry
        tags={tags.data ?? []}
        chosen={chosenTags}
        onChange={(next) => {
          setChosenTags(next);
          setChanged(true);
        }}
      />
      <h2>Fields</h2>
      {entries.map((entry, index) => {
        const sensitive = isSensitive(entry);
        return (
          <div key={entry.key} className="card editor-field" role="group" aria-label={`Field ${index + 1}`}>
            <div className="field">
              <label className="field-label" htmlFor={`${entry.key}-label`}>
                Label
              </label>
              <TextInput
                id={`${entry.key}-label`}
                maxLength={200}
                value={entry.label}
                onChange={(e) => update(entry.key, { label: e.target.value })}
              />
            </div>
            <Choice
              label="Type"
              name={`Field ${index + 1} type`}
              value={entry.fieldType}
              options={FIELD_OPTIONS}
              onPick={(v) => update(entry.key, alwaysSensitive(v) ? { fieldType: v, isSensitive: true } : { fieldType: v })}
            />
            <div className="field">
              <span className="field-label">Value</span>
              <ValueControl entry={entry} onValue={(value) => update(entry.key, { value })} />
            </div>
            <div className="row-actions">
              {sensitive && !entry.unloaded ? (
                <Button size="small" variant="ghost" onClick={() => update(entry.key, { shown: !entry.shown })}>
                  {entry.shown ? 'Hide' : 'Show'}
                </Button>
              ) : null}
              {GENERATED.has(entry.fieldType) && !entry.unloaded ? (
                <Button size="small" variant="ghost" onClick={() => setGenerateFor(entry.key)}>
                  Generate
                </Button>
              ) : null}
              <CheckboxRow
                label="Sensitive"
                checked={sensitive}
                onChange={(on) => {
                  if (!alwaysSensitive(entry.fieldType)) update(entry.key, { isSensitive: on });
                }}
              />
              <Button size="small" aria-label="Move field up" onClick={() => move(index, -1)}>
                ↑
              </Button>
              <Button size="small" aria-label="Move field down" onClick={() => move(index, 1)}>
                ↓
              </Button>
              <Button size="small" onClick={() => change((list) => list.filter((e) => e.key !== entry.key))}>
                Remove
              </Button>
            </div>
          </div>
        );
      })}
      <Button onClick={() => change((list) => [...list, newEntry()])}>Add field</Button>

      <Dialog open={generateFor !== null} onClose={() => setGenerateFor(null)} title="Generate a value" wide>
        <Generator
          onUse={(value) => {
            if (generateFor) update(generateFor, { value });
            setGenerateFor(null);
            vaultStore.getState().toast('Value inserted. Save the item to keep it.', 'neutral');
          }}
        />
      </Dialog>
      <Dialog
        open={discardAsked}
        onClose={() => setDiscardAsked(false)}
        title="Discard changes?"
        description="Your edits have not been saved."
      >
        <Notice tone="warn">Closing now loses everything typed since the last save.</Notice>
        <div className="dialog-actions">
          <Button onClick={() => setDiscardAsked(false)}>Keep editing</Button>
          <Button variant="danger" onClick={onCancel}>
            Discard
          </Button>
        </div>
      </Dialog>
    </div>
  );
}
