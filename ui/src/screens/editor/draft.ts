// The editor's entries, the draft built from them and the checks made before anything is sent.
import type { RecordDraft } from '../../client/api';
import type { RecordView } from '../../client/schemas';
import { alwaysSensitive, FIELD_TYPES, RECORD_TYPES, templateFor } from './catalog';

export interface Entry {
  key: string;
  id: string | null;
  fieldType: string;
  label: string;
  value: string;
  isSensitive: boolean;
  shown: boolean;
  /** A sensitive value of a saved field that has not been read yet (or could not be). */
  unloaded: boolean;
}

let counter = 0;
const nextKey = () => `f${++counter}`;

export const isSensitive = (e: Pick<Entry, 'fieldType' | 'isSensitive'>) => e.isSensitive || alwaysSensitive(e.fieldType);

export function newEntry(fieldType = 'text', label = '', isSensitiveFlag = false): Entry {
  return { key: nextKey(), id: null, fieldType, label, value: '', isSensitive: isSensitiveFlag, shown: false, unloaded: false };
}

export function entriesFromTemplate(kind: string | null | undefined): Entry[] {
  return templateFor(kind).fields.map((x) => newEntry(x.fieldType, x.label, x.sensitive || alwaysSensitive(x.fieldType)));
}

export function entriesFromRecord(record: RecordView): Entry[] {
  return record.fields.map((field) => ({
    key: nextKey(),
    id: field.id,
    fieldType: field.fieldType,
    label: field.label,
    value: field.value ?? '',
    isSensitive: field.isSensitive,
    shown: false,
    unloaded: field.isSensitive,
  }));
}

export interface DraftInput {
  recordType: string;
  title: string;
  folderId: string | null;
  favourite: boolean;
  tagIds: string[];
  entries: Entry[];
}

export function buildDraft(input: DraftInput): RecordDraft {
  return {
    recordType: input.recordType,
    title: input.title.trim(),
    folderId: input.folderId,
    favourite: input.favourite,
    tagIds: input.tagIds,
    fields: input.entries
      .filter((e) => e.value !== '' || e.label !== '')
      .map((e, sortOrder) => ({
        id: e.id,
        fieldType: e.fieldType,
        label: e.label,
        value: e.value,
        isSensitive: isSensitive(e),
        sortOrder,
      })),
  };
}

const OFFERED_RECORD = new Set(RECORD_TYPES.map(([v]) => v));
const OFFERED_FIELD = new Set(FIELD_TYPES.map(([v]) => v));
const isText = (v: unknown) => typeof v === 'string';

/** Whether a draft passes the checks made before sending; lengths in UTF-16 code units. */
export function draftIsValid(d: RecordDraft): boolean {
  const title = d.title.trim();
  return (
    OFFERED_RECORD.has(d.recordType) &&
    title.length >= 1 &&
    title.length <= 500 &&
    (d.folderId === null || isText(d.folderId)) &&
    typeof d.favourite === 'boolean' &&
    d.fields.length <= 200 &&
    d.fields.every(
      (x) =>
        x.label.length <= 200 &&
        x.value.length <= 100_000 &&
        OFFERED_FIELD.has(x.fieldType) &&
        (x.id === null || x.id === undefined || isText(x.id)),
    ) &&
    d.tagIds.every(isText)
  );
}

/** A value shown in a text area: the multi-line type, or any value that has line breaks. */
export const isMultiLine = (e: Pick<Entry, 'fieldType' | 'value'>) => e.fieldType === 'multiline' || /[\r\n]/.test(e.value);
