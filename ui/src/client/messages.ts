// What the interface says about a failure, in one place: a sentence a user understands and what to
// do next, chosen by the error's code and, where the code alone covers several causes, by the
// core's detail (its technical text). The core's own texts are short and lower-case; they stay
// behind the sentence, for the few causes nothing here knows.
import { isVaultIpcError, type VaultIpcError } from './errors';

type Detail = string;
type Rule = [match: RegExp, sentence: (m: RegExpMatchArray, detail: Detail) => string];

const PICK_FORMAT = 'Pick the format that matches the file under “Source format” and choose it again.';
export const PUBLIC_KEY =
  'That is not a recipient public key. Paste the 44-character key the recipient’s identity shows, exactly as sent.';

/** The causes a code covers, told apart by the detail; the first rule that matches speaks. */
const BY_DETAIL: Record<string, Rule[]> = {
  IMPORT_MALFORMED: [
    // The core's own sentence: what the file is and what to do.
    [/^This is an encrypted Bitwarden export\./, (_m, d) => d],
    [/^bitwarden json/, () => `This file does not read as a Bitwarden JSON export. ${PICK_FORMAT}`],
    [/^(csv headers|empty csv|csv has no recognizable credential columns)/,
      () => `This file does not read as a CSV export with a header row of titles, user names and passwords. ${PICK_FORMAT}`],
    [/^row (\d+): (.*)$/, (m) => `Line ${m[1]} of the file cannot be read (${m[2]}). Export the file again, or ${PICK_FORMAT.charAt(0).toLowerCase()}${PICK_FORMAT.slice(1)}`],
    [/^file exceeds 50 MB/, () => 'The file is larger than 50 MB, more than one import takes. Export fewer items at a time.'],
    [/^too many (rows|items)/, () => 'The file holds more than 100,000 items, more than one import takes. Export fewer items at a time.'],
    [/^recipient identity/, () => 'That file is not a recipient identity. Choose the identity file that was made for you.'],
    [/^recipient public key/, () => PUBLIC_KEY],
    [/^package too large/, () => 'That file is larger than any package. Choose the package file you were given.'],
    [/^share package/, () => 'That file is not a share package, or it was damaged on the way. Choose the package file you were sent, or ask for it again.'],
    [/^emergency package/, () => 'That file is not an emergency package, or it was damaged on the way. Choose the package file you were given, or ask for it again.'],
    [/^invite file of an older version/, () => 'The invite was made by an older version of Quillfern Vault. Update the program on the other device, then create a new invite.'],
    [/^(invite file|request file|grant file)/, () => 'A pairing file in that folder is damaged. Start a new invite on the other device and try again.'],
  ],
  SYNC_UNAVAILABLE: [
    // The core's own sentence: what happened and what to do.
    [/^Another computer is using this vault's device identity/, (_m, d) => d],
  ],
  PERMISSION_DENIED: [
    [/^package is not addressed to this identity/,
      () => 'This package was sealed for another identity. Choose your own identity file, or ask the sender to share it again to your public key.'],
    [/^delay still running \((\d+)s remaining\)/, (m) => `The waiting period is not over: ${m[1]} seconds remain. Release the package once it has passed.`],
    [/^grant is not in the requested state/, () => 'This grant has no request waiting. Record a request first, when the person asks.'],
    [/.*/, (_m, d) => `This program may not read or write there${paren(d)}. Choose another place, or check the file’s permissions.`],
  ],
  NOT_CONFIGURED: [
    [/^invite not found/, () => 'No invite with this code is waiting in that folder. Check the code, and that both devices use the same folder.'],
    [/^join request not found/, () => 'That join request is no longer in the folder. Check for join requests again.'],
    [/^the other device has not seen the request yet/, () => 'The other device has not seen the request yet. Check for join requests there and compare the words, then finish joining here.'],
    [/^grant not yet issued/, () => 'The other device has not approved yet. Compare the words there, approve, then finish joining here.'],
    [/^credential store: (.*)$/, (m) => `This computer’s credential store is not available (${m[1]}). Your passphrase still opens the vault.`],
    [/^OS unlock is not enabled/, () => 'System unlock is not set up for this vault. Unlock with the passphrase.'],
    [/^breach dataset directory not found/, () => 'No breach dataset is in that folder. Choose the folder that holds its range files.'],
  ],
  INVALID_INPUT: [
    [/^invite code must be/, () => 'An invite code has 32 characters, digits and the letters a to f. Check the code the other device shows.'],
    [/^no pairing invite of this device has that code/, () => 'This device made no invite with that code. Create an invite and give its code to the other device.'],
    [/^the pairing invite has expired/, () => 'The invite has expired. Create a new invite and enter its code on the other device.'],
    [/^the invite was taken by another request/, () => 'The other device took another join request for this invite. If this device did not ask twice, someone else has seen the code. Create a new invite on the other device and enter its code here.'],
    [/^the invite expired before it was approved/, () => 'The invite ran out before it was approved. Create a new invite on the other device and enter its code here.'],
    [/^the grant cannot be written: a folder is in its place in the pairing folder \((.*)\)/, (m) => `A folder named “${m[1]}” in the “pairing” folder of the sync folder is where the approval must go. Remove that folder, then approve again.`],
    [/^no pairing in progress/, () => 'No join was started on this device. Enter the invite code and request to join first.'],
    [/^the join request changed after you verified it/, () => 'The join request changed after the words were compared, so it was refused. Start the pairing again.'],
    [/^join request refused/, () => 'That join request was not made with this invite’s code by this program, so it cannot be approved. Create a new invite and join again from the other device.'],
    [/^exchange key must be a valid/, () => 'The invite in that folder holds a key no device of this program makes. Create a new invite on the other device.'],
    [/^(folder|tag|device) name must be (\d+)-(\d+) characters/, (m) => `A ${m[1]} name needs ${m[2]} to ${m[3]} characters. Choose another name.`],
    [/^device name must not contain/, () => 'A device name cannot hold line breaks, other control characters or marks that change the direction of text. Type it again as plain text.'],
    [/^title must be 1-500 characters/, () => 'A title needs 1 to 500 characters.'],
    [/^(backup |recovery )?passphrase must be at least (\d+) characters/, (m) => `That passphrase is too short: use at least ${m[2]} characters.`],
    [/^delay must be between 1 hour and 90 days/, () => 'The waiting period must be between 1 hour and 90 days.'],
    [/^recipient key must be/, () => PUBLIC_KEY],
    [/^destination is a directory/, () => 'That is a folder. Choose a file name to write to.'],
    [/^(a vault already exists in this location|destination already contains a vault)/, () => 'A vault is already in that folder. Choose an empty folder.'],
    [/^a backup cannot be written inside the vault's own folder/, () => 'A backup inside the vault’s own folder would be lost with it. Choose a place outside it.'],
    [/^(restore|import) session expired/, (m) => `The ${m[1] === 'restore' ? 'checked backup' : 'preview'} is no longer held. Choose the file again.`],
    [/^cannot revoke this device from itself/, () => 'This device cannot revoke itself. Revoke it from another device of the vault.'],
    [/^grant is not in a requestable state/, () => 'This grant cannot take a request any more.'],
    [/^sync folder path is empty/, () => 'Choose a folder for sync.'],
  ],
  EXPORT_FAILED: [[/^could not seal to recipient key/, () => PUBLIC_KEY]],
  BACKUP_INTEGRITY_FAILED: [
    [/wrong passphrase/, () => 'The backup passphrase is wrong, or the file was changed. Check the passphrase; if it is right, use another copy of the backup.'],
  ],
};

/** " (detail)" after a sentence's subject, or nothing when the core gave none. */
const paren = (detail: Detail) => (detail === '' ? '' : ` (${detail})`);

/** One sentence per code, for the codes whose detail adds nothing a user needs. */
const BY_CODE: Record<string, (detail: Detail) => string> = {
  VAULT_LOCKED: () => 'The vault is locked. Unlock it and try again.',
  NO_VAULT: () => 'No vault was found. Choose a vault’s folder (the one that holds vault.db), or create a vault.',
  INVALID_PASSPHRASE: () => 'That passphrase is not correct. Check it (and Caps Lock) and try again.',
  VAULT_CORRUPT: (d) => `The vault’s data is damaged${paren(d)}. Restore it from a backup.`,
  KEY_ENVELOPE_INVALID: () => 'The vault’s key could not be opened. Use a recovery package or restore a backup.',
  RECORD_NOT_FOUND: () => 'That is no longer in the vault; it may have been deleted, here or on another device.',
  RECORD_DECRYPT_FAILED: () => 'This item could not be decrypted. Restore an earlier version, or a backup.',
  ATTACHMENT_DECRYPT_FAILED: () => 'This file could not be decrypted. Restore a backup that holds it.',
  ATTACHMENT_TOO_LARGE: () => 'The file is larger than an attachment may be.',
  IMPORT_FORMAT_UNSUPPORTED: () => `This program cannot import that format. ${PICK_FORMAT}`,
  IMPORT_MALFORMED: (d) => `The file cannot be read${paren(d)}.`,
  EXPORT_FAILED: (d) => `The file could not be written${paren(d)}. Choose another place.`,
  RESTORE_CONFLICT: () => 'That file was made for another vault. Choose the file made for this one.',
  SYNC_UNAVAILABLE: (d) => `The sync folder cannot be reached${paren(d)}. Check that it is there and mounted, then sync again.`,
  DEVICE_REVOKED: () => 'This device has been revoked from the vault. Pair it again from a trusted device.',
  DEVICE_NOT_FOUND: () => 'That device is not in this vault’s list any more.',
  STORAGE_FULL: () => 'The disk is full. Free some space, then try again.',
  CLIPBOARD_UNAVAILABLE: () => 'The clipboard cannot be reached just now. Try again.',
  MIGRATION_FAILED: (d) => `The vault could not be brought up to date${paren(d)}. Restore it from a backup.`,
  REAUTH_REQUIRED: () => 'Confirm your passphrase to continue.',
  ROTATION_IN_PROGRESS: () => 'A key rotation is already running. Wait for it to finish.',
  INVALID_INPUT: (d) => `That was refused${paren(d)}. Check what was entered and try again.`,
  NOT_CONFIGURED: (d) => `That is not set up${paren(d)}.`,
  UNKNOWN: () => 'The program gave an unexpected answer. Try again; if it keeps happening, restart the program.',
  INTERNAL: (d) => `Something went wrong inside the program${paren(d)}. Try again; if it keeps happening, restart the program.`,
};

/** The sentence shown for a failure of the core; its own action (a wait, a damaged backup) when it has one. */
export function explain(error: VaultIpcError): string {
  const { code, technical, action, message } = error.payload;
  const detail = technical ?? '';
  for (const [match, sentence] of BY_DETAIL[code] ?? []) {
    const m = detail.match(match);
    if (m) return sentence(m, detail);
  }
  // The unlock kinds and a few others carry what to do themselves, with the seconds to wait.
  if (code === 'UNLOCK_DELAYED' || code === 'BACKUP_INTEGRITY_FAILED' || code === 'SYNC_SIGNATURE_INVALID') {
    return action ? `${capitalised(message)}. ${action}` : `${capitalised(message)}.`;
  }
  const byCode = BY_CODE[code];
  return byCode ? byCode(detail) : sentenceOf(message, action);
}

const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

/** The core's message made a sentence, followed by its action. */
function sentenceOf(message: string, action: string | null): string {
  const text = capitalised(message.trim());
  const sentence = /[.!?]$/.test(text) ? text : `${text}.`;
  return action ? `${sentence} ${action}` : sentence;
}

/** What to show for any failure: the sentence for the core's errors, `fallback` for anything else. */
export const explainOr = (error: unknown, fallback: string): string => (isVaultIpcError(error) ? explain(error) : fallback);

/** The core's error that a passphrase field shows beside itself rather than in a toast. */
export const isWrongPassphrase = (error: unknown): boolean => isVaultIpcError(error) && error.code === 'INVALID_PASSPHRASE';

/** A refusal of the invite code itself (no such invite, not a code), which its field shows. */
export const concernsInviteCode = (error: unknown): boolean =>
  isVaultIpcError(error) &&
  /^(invite not found|invite code must be|invite file|no pairing invite of this device has that code|the pairing invite has expired|the invite was taken by another request)/.test(
    error.payload.technical ?? '',
  );

/** A file that does not read in the import format chosen for it. */
export const isWrongFormat = (error: unknown): boolean =>
  isVaultIpcError(error) &&
  error.code === 'IMPORT_MALFORMED' &&
  /^(bitwarden json|csv headers|empty csv|csv has no recognizable credential columns)/.test(error.payload.technical ?? '');

/** A refusal of a pasted recipient public key, which its field shows. */
export const concernsRecipientKey = (error: unknown): boolean =>
  isVaultIpcError(error) &&
  ((error.code === 'IMPORT_MALFORMED' && error.payload.technical === 'recipient public key') ||
    (error.code === 'EXPORT_FAILED' && error.payload.technical === 'could not seal to recipient key'));

/** Which file a refusal to open a share or emergency package is about, for the field of that file; null for neither. */
export function packageFileConcerned(error: unknown): 'package' | 'identity' | null {
  if (!isVaultIpcError(error)) return null;
  const detail = error.payload.technical ?? '';
  if (error.code === 'IMPORT_MALFORMED' && /^recipient identity/.test(detail)) return 'identity';
  if (error.code === 'PERMISSION_DENIED' && /^package is not addressed to this identity/.test(detail)) return 'identity';
  if (error.code === 'IMPORT_MALFORMED' && /^(share package|emergency package|package too large)/.test(detail)) return 'package';
  if (error.code === 'RESTORE_CONFLICT') return 'package';
  return null;
}
