// A security-log entry in words: its summary, the item it names (by its title), and its stored
// detail, which the core keeps as compact JSON, said as short phrases. The stored events and
// details stay as they are; only the way they are shown differs.
import type { AuditEventView } from '../../client/schemas';
import { counted, fileSize } from '../../format';
import { FIELD_TYPES, RECORD_TYPES } from '../editor/catalog';

export interface EventWords {
  headline: string;
  /** "Item: …" for an event that names a record, once the titles are read; else null. */
  item: string | null;
  details: string[];
}

const FIELD_LABELS = new Map(FIELD_TYPES);
const RECORD_LABELS = new Map(RECORD_TYPES);
const METHODS: Record<string, string> = {
  passphrase: 'the passphrase',
  os_credential: 'this computer’s credential store',
  recovery: 'a recovery package',
  pairing: 'pairing (this device joined the vault)',
};
const RESOLUTIONS: Record<string, string> = {
  keep_local: 'Kept this device’s version',
  keep_remote: 'Kept the other device’s version',
  keep_both: 'Kept both versions',
};
const PLATFORMS: Record<string, string> = { linux: 'Linux', macos: 'macOS', windows: 'Windows' };

const text = (v: unknown) => String(v);
const num = (v: unknown) => (typeof v === 'number' ? v : Number(v));
const spaced = (v: unknown) => text(v).replaceAll('_', ' ');

// One phrase per key of a stored detail, said in this order (an import's counts after its format);
// null leaves a key that says nothing worth reading (a zero count of a rare case) unsaid. A key not
// listed is said as its name and value, after the others.
const PHRASES: Record<string, (v: unknown, eventType: string) => string | null> = {
  recordType: (v) => `Kind: ${RECORD_LABELS.get(text(v)) ?? spaced(v)}`,
  fieldType: (v) => `Field: ${FIELD_LABELS.get(text(v)) ?? spaced(v)}`,
  sizeBytes: (v) => `Size: ${fileSize(num(v))}`,
  matches: (v) => `${counted(num(v), 'password')} found in the dataset`,
  platform: (v) => `Platform: ${PLATFORMS[text(v)] ?? text(v)}`,
  method: (v) => `Unlocked with ${METHODS[text(v)] ?? spaced(v)}`,
  records: (v, type) => (type === 'record_keys_rotated' ? `${counted(num(v), 'item')} given new keys` : counted(num(v), 'item')),
  state: (v) => `Marked “${text(v)}”`,
  missingBlobs: (v) => (num(v) > 0 ? `${counted(num(v), 'attachment file')} could not be read` : null),
  applied: (v) => `${num(v)} taken from the backup`,
  format: (v) => `Format: ${spaced(v)}`,
  imported: (v) => `${num(v)} imported`,
  replaced: (v) => `${num(v)} replaced`,
  skipped: (v, type) => (type === 'restore_merged' ? `${num(v)} already as the backup has them` : `${num(v)} skipped`),
  diverged: (v) => `${num(v)} changed on both sides (the backup’s version went into their history)`,
  failed: (v) => `${num(v)} failed`,
  code: (v) => `Error: ${text(v)}`,
  resolution: (v) => RESOLUTIONS[text(v)] ?? spaced(v),
  object_id: (v) => (text(v) === '' ? null : `Object: ${text(v)}`),
  reason: (v) => `Why: ${text(v)}`,
  high_risk_fields_excluded: (v) => (num(v) > 0 ? `${counted(num(v), 'high-risk field')} left out` : null),
  high_risk_included: (v) => (v === true ? 'High-risk fields included' : null),
};

type Detail = Record<string, unknown>;

// The stored detail as an object, or null for one that is none (said as it is, then).
function objectOf(detail: string): Detail | null {
  try {
    const value: unknown = JSON.parse(detail);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Detail) : null;
  } catch {
    return null;
  }
}

const ORDER = Object.keys(PHRASES);
const rank = (key: string) => (ORDER.includes(key) ? ORDER.indexOf(key) : ORDER.length);

function phrasesOf(eventType: string, detail: Detail): string[] {
  const phrases: string[] = [];
  const entries = Object.entries(detail).sort(([a], [b]) => rank(a) - rank(b));
  for (const [key, value] of entries) {
    const say = PHRASES[key];
    const phrase = say ? say(value, eventType) : `${spaced(key)}: ${typeof value === 'object' ? JSON.stringify(value) : text(value)}`;
    if (phrase !== null) phrases.push(phrase);
  }
  return phrases;
}

/**
 * `titles`: the titles of the vault's records by id, or null while they are being read. A record
 * the log names that is not among them has been deleted for good.
 */
export function eventWords(event: AuditEventView, titles: ReadonlyMap<string, string> | null): EventWords {
  const item =
    event.recordId === null || titles === null
      ? null
      : titles.has(event.recordId)
        ? `Item: “${titles.get(event.recordId)}”`
        : 'Item: one no longer in this vault';
  const detail = event.detail === null ? null : objectOf(event.detail);
  // A one-time code on the item's detail is read again at every renewal, each time as an event of
  // its own: the entry says it was the code, not a hidden value opened by hand.
  const revealing = event.eventType === 'field_revealed' || event.eventType === 'field_copied';
  if (revealing && detail?.fieldType === 'totp_secret') {
    const copied = event.eventType === 'field_copied';
    return {
      headline: copied ? 'One-time code copied' : 'One-time code shown',
      item,
      details: copied ? [] : ['Recorded again each time the code on the item renews.'],
    };
  }
  const details = event.detail === null ? [] : detail === null ? [event.detail] : phrasesOf(event.eventType, detail);
  return { headline: event.summary, item, details };
}
