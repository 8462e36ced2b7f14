// Creates and changes records. Sensitive values of a saved record are read before the form can be
// saved: the draft carries every value, so a value that is not loaded would be stored as empty.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState, type ClipboardEvent } from 'react';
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
import { TagEntry } from './TagEntry';
import { buildDraft, draftIsValid, isMultiLine, isSensitive, type Entry } from './draft';
import { useDraftState } from './draftState';
import { useHiddenValueLoader } from './hiddenValues';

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
  const form = useDraftState(record, presetType);
  const loadMissing = useHiddenValueLoader(record, form.latestEntries, form.fill);
  // Tags made by a save that then failed: the next save uses them instead of making them again.
  const madeTags = useRef(new Map<string, string>());
  const [error, setError] = useState<string | null>(null);
  const [discardAsked, setDiscardAsked] = useState(false);
  const [generateFor, setGenerateFor] = useState<string | null>(null);

  const save = useVaultMutation(
    async () => {
      const draft = buildDraft({
        recordType: form.recordType,
        title: form.title,
        folderId: form.folderId,
        favourite: record?.summary.favourite ?? false,
        tagIds: form.chosenTags.ids,
        entries: form.latestEntries.current,
      });
      if (!draftIsValid(draft)) throw new Error('draft refused by the checks');
      draft.tagIds = [...draft.tagIds, ...(await createTags(form.chosenTags.names))];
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
        form.saved();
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

  const hasUnloaded = form.entries.some((e) => e.unloaded);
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
          <Button onClick={() => (form.changed ? setDiscardAsked(true) : onCancel())}>Cancel</Button>
          <Button variant="primary" disabled={form.title.trim() === ''} onClick={onSave}>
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
          value={form.title}
          onChange={(e) => form.setTitle(e.target.value)}
        />
      </div>
      <Choice
        label="Type"
        name="Type"
        value={form.recordType}
        options={RECORD_OPTIONS}
        onPick={form.setRecordType}
      />
      <Choice
        label="Folder"
        name="Folder"
        value={form.folderId ?? ''}
        options={folderOptions}
        onPick={(v) => form.setFolderId(v === '' ? null : v)}
      />
      <TagEntry
        tags={tags.data ?? []}
        chosen={form.chosenTags}
        onChange={form.setChosenTags}
      />
      <h2>Fields</h2>
      {form.entries.map((entry, index) => {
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
                onChange={(e) => form.update(entry.key, { label: e.target.value })}
              />
            </div>
            <Choice
              label="Type"
              name={`Field ${index + 1} type`}
              value={entry.fieldType}
              options={FIELD_OPTIONS}
              onPick={(v) => form.update(entry.key, alwaysSensitive(v) ? { fieldType: v, isSensitive: true } : { fieldType: v })}
            />
            <div className="field">
              <span className="field-label">Value</span>
              <ValueControl entry={entry} onValue={(value) => form.update(entry.key, { value })} />
            </div>
            <div className="row-actions">
              {sensitive && !entry.unloaded ? (
                <Button size="small" variant="ghost" onClick={() => form.update(entry.key, { shown: !entry.shown })}>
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
                  if (!alwaysSensitive(entry.fieldType)) form.update(entry.key, { isSensitive: on });
                }}
              />
              <Button size="small" aria-label="Move field up" onClick={() => form.move(index, -1)}>
                ↑
              </Button>
              <Button size="small" aria-label="Move field down" onClick={() => form.move(index, 1)}>
                ↓
              </Button>
              <Button size="small" onClick={() => form.remove(entry.key)}>
                Remove
              </Button>
            </div>
          </div>
        );
      })}
      <Button onClick={form.add}>Add field</Button>

      <Dialog open={generateFor !== null} onClose={() => setGenerateFor(null)} title="Generate a value" wide>
        <Generator
          onUse={(value) => {
            if (generateFor) form.update(generateFor, { value });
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
