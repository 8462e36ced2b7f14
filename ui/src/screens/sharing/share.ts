// One-record share packages as the interface sees them: the recipient public key a sharer pastes,
// the body a recipient's package opens to, and the new item that body becomes.
import { z } from 'zod';
import type { RecordDraft } from '../../client/api';
import { alwaysSensitive } from '../editor/catalog';

export const SHARE_FILE_NAME = 'quillfern-share-package.json';

/** A recipient public key as its identity shows it: standard Base64 of 32 bytes, 44 characters. */
export const isRecipientKey = (text: string) => /^[A-Za-z0-9+/]{43}=$/.test(text.trim());

/** What share_open_package answers, once its text is read as JSON. */
export const ShareBody = z.object({
  v: z.number(),
  shared_at: z.string(),
  title: z.string(),
  record_type: z.string(),
  fields: z.array(z.object({ field_type: z.string(), label: z.string(), value: z.string() })),
});
export type ShareBody = z.output<typeof ShareBody>;

/** The body of an opened package, or null when the text is not one. */
export function readShareBody(text: string): ShareBody | null {
  try {
    const parsed = ShareBody.safeParse(JSON.parse(text));
    return parsed.success ? parsed.data : null;
  } catch {
    return null;
  }
}

/** The new item a package becomes. The package carries no sensitivity flags: every field whose type
 *  is always hidden (passwords, secrets, codes, keys) is hidden again. */
export function draftFromShare(body: ShareBody): RecordDraft {
  return {
    recordType: body.record_type,
    title: body.title,
    folderId: null,
    favourite: false,
    tagIds: [],
    fields: body.fields.map((f, sortOrder) => ({
      id: null,
      fieldType: f.field_type,
      label: f.label,
      value: f.value,
      isSensitive: alwaysSensitive(f.field_type),
      sortOrder,
    })),
  };
}
