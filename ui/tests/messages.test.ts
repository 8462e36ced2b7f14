import { describe, expect, it } from 'vitest';
import { VaultIpcError } from '../src/client/errors';
import { concernsInviteCode, explain, isWrongFormat } from '../src/client/messages';
import { inviteCodeOf } from '../src/screens/sync/JoinSteps';
import { error } from './fixtures';

// Errors as the core sends them: its message (the kind's text with the detail), the detail as the
// technical text, and the kind's own action.
const TAKEN =
  'The other device took another join request for this invite. If this device did not ask twice, someone else has seen the code. Create a new invite on the other device and enter its code here.';

const core = (code: string, message: string, technical: string | null = null, action: string | null = null) =>
  new VaultIpcError(error(code, message, { technical, action }) as never);

const TWIN = 'Another computer is using this vault\'s device identity — it was probably restored from a backup. '
  + 'Turn sync off on one of them, then off and on again on the other; or add that computer as a new device.';

describe('what a failure says', () => {
  it.each([
    [core('INVALID_PASSPHRASE', 'incorrect passphrase', null, 'Check the passphrase and try again.'),
      'That passphrase is not correct. Check it (and Caps Lock) and try again.'],
    [core('UNLOCK_DELAYED', 'unlock temporarily delayed', null, 'Wait 30s before the next attempt.'),
      'Unlock temporarily delayed. Wait 30s before the next attempt.'],
    [core('NOT_CONFIGURED', 'feature not configured: invite not found', 'invite not found'),
      'No invite with this code is waiting in that folder. Check the code, and that both devices use the same folder.'],
    [core('IMPORT_MALFORMED', 'import file is malformed: invite file of an older version', 'invite file of an older version'),
      'The invite was made by an older version of Quillfern Vault. Update the program on the other device, then create a new invite.'],
    [core('NOT_CONFIGURED', 'feature not configured: the other device has not seen the request yet',
      'the other device has not seen the request yet'),
    'The other device has not seen the request yet. Check for join requests there and compare the words, then finish joining here.'],
    [core('INVALID_INPUT', 'invalid input: invite code must be 32 characters of 0-9 and a-f', 'invite code must be 32 characters of 0-9 and a-f'),
      'An invite code has 32 characters, digits and the letters a to f. Check the code the other device shows.'],
    [core('INVALID_INPUT', 'invalid input: the invite was taken by another request — a new invite is needed',
      'the invite was taken by another request — a new invite is needed'),
    TAKEN],
    [core('INVALID_INPUT', 'invalid input: the invite expired before it was approved — a new invite is needed',
      'the invite expired before it was approved — a new invite is needed'),
    'The invite ran out before it was approved. Create a new invite on the other device and enter its code here.'],
    [core('INVALID_INPUT',
      'invalid input: the grant cannot be written: a folder is in its place in the pairing folder (grant-ab12.json) — remove it, then approve again',
      'the grant cannot be written: a folder is in its place in the pairing folder (grant-ab12.json) — remove it, then approve again'),
    'A folder named “grant-ab12.json” in the “pairing” folder of the sync folder is where the approval must go. Remove that folder, then approve again.'],
    [core('IMPORT_MALFORMED', 'import file is malformed: bitwarden json: trailing characters at line 1 column 8',
      'bitwarden json: trailing characters at line 1 column 8'),
    'This file does not read as a Bitwarden JSON export. Pick the format that matches the file under “Source format” and choose it again.'],
    [core('IMPORT_MALFORMED',
      'import file is malformed: This is an encrypted Bitwarden export. Export the vault again as unencrypted JSON.',
      'This is an encrypted Bitwarden export. Export the vault again as unencrypted JSON.'),
    'This is an encrypted Bitwarden export. Export the vault again as unencrypted JSON.'],
    [core('IMPORT_MALFORMED', 'import file is malformed: row 7: unterminated quote', 'row 7: unterminated quote'),
      'Line 7 of the file cannot be read (unterminated quote). Export the file again, or pick the format that matches the file under “Source format” and choose it again.'],
    [core('SYNC_UNAVAILABLE', `sync unavailable: ${TWIN}`, TWIN), TWIN],
    [core('SYNC_UNAVAILABLE', 'sync unavailable: io: No such file or directory', 'io: No such file or directory'),
      'The sync folder cannot be reached (io: No such file or directory). Check that it is there and mounted, then sync again.'],
    [core('PERMISSION_DENIED', 'permission denied: package is not addressed to this identity', 'package is not addressed to this identity'),
      'This package was sealed for another identity. Choose your own identity file, or ask the sender to share it again to your public key.'],
    [core('PERMISSION_DENIED', 'permission denied: delay still running (3600s remaining)', 'delay still running (3600s remaining)'),
      'The waiting period is not over: 3600 seconds remain. Release the package once it has passed.'],
    [core('PERMISSION_DENIED', 'permission denied: Permission denied', 'Permission denied'),
      'This program may not read or write there (Permission denied). Choose another place, or check the file’s permissions.'],
    [core('IMPORT_MALFORMED', 'import file is malformed: recipient public key', 'recipient public key'),
      'That is not a recipient public key. Paste the 44-character key the recipient’s identity shows, exactly as sent.'],
    [core('EXPORT_FAILED', 'export failed: could not seal to recipient key', 'could not seal to recipient key'),
      'That is not a recipient public key. Paste the 44-character key the recipient’s identity shows, exactly as sent.'],
    [core('INVALID_INPUT', 'invalid input: tag name must be 1-60 characters', 'tag name must be 1-60 characters'),
      'A tag name needs 1 to 60 characters. Choose another name.'],
    [core('INVALID_INPUT', 'invalid input: device name must not contain control or text-direction characters',
      'device name must not contain control or text-direction characters'),
    'A device name cannot hold line breaks, other control characters or marks that change the direction of text. Type it again as plain text.'],
    [core('INVALID_INPUT', 'invalid input: join request refused: platform label must be 1-80 characters',
      'join request refused: platform label must be 1-80 characters'),
    'That join request was not made with this invite’s code by this program, so it cannot be approved. Create a new invite and join again from the other device.'],
    [core('INVALID_INPUT', 'invalid input: recipient key must be a valid X25519 public key', 'recipient key must be a valid X25519 public key'),
      'That is not a recipient public key. Paste the 44-character key the recipient’s identity shows, exactly as sent.'],
    [core('STORAGE_FULL', 'not enough storage space', null, 'Free some disk space, then retry.'),
      'The disk is full. Free some space, then try again.'],
    // A cause nothing here knows keeps the core's detail, in a sentence.
    [core('INVALID_INPUT', 'invalid input: unknown record type: passkey', 'unknown record type: passkey'),
      'That was refused (unknown record type: passkey). Check what was entered and try again.'],
    [core('SOMETHING_NEW', 'a kind added later'), 'A kind added later.'],
  ])('%#: %s', (failure, sentence) => {
    expect(explain(failure)).toBe(sentence);
  });

  it('makes every kind of the core a sentence, with or without its detail', () => {
    const kinds = [
      'VAULT_LOCKED', 'NO_VAULT', 'INVALID_PASSPHRASE', 'UNLOCK_DELAYED', 'VAULT_CORRUPT', 'KEY_ENVELOPE_INVALID',
      'RECORD_NOT_FOUND', 'RECORD_DECRYPT_FAILED', 'ATTACHMENT_DECRYPT_FAILED', 'ATTACHMENT_TOO_LARGE',
      'IMPORT_FORMAT_UNSUPPORTED', 'IMPORT_MALFORMED', 'EXPORT_FAILED', 'BACKUP_INTEGRITY_FAILED', 'RESTORE_CONFLICT',
      'SYNC_UNAVAILABLE', 'SYNC_SIGNATURE_INVALID', 'DEVICE_REVOKED', 'DEVICE_NOT_FOUND', 'STORAGE_FULL',
      'PERMISSION_DENIED', 'CLIPBOARD_UNAVAILABLE', 'MIGRATION_FAILED', 'REAUTH_REQUIRED', 'ROTATION_IN_PROGRESS',
      'INVALID_INPUT', 'NOT_CONFIGURED', 'INTERNAL',
    ];
    for (const code of kinds) {
      for (const technical of [null, 'some detail']) {
        const text = explain(core(code, `raw text of ${code.toLowerCase()}`, technical));
        expect(text, code).toMatch(/^[A-Z“].*[.]$/s);
        expect(text, code).not.toMatch(/\(\)|undefined|null/);
      }
    }
  });

  it('tells which failures belong beside the invite code and the import format, and reads a code in any case', () => {
    expect(concernsInviteCode(core('NOT_CONFIGURED', 'feature not configured: invite not found', 'invite not found'))).toBe(true);
    expect(concernsInviteCode(core('NOT_CONFIGURED', 'feature not configured: grant not yet issued', 'grant not yet issued'))).toBe(false);
    expect(concernsInviteCode(core('IMPORT_MALFORMED', 'x', 'invite file of an older version'))).toBe(true);
    expect(concernsInviteCode(core('INVALID_INPUT', 'x', 'the invite was taken by another request — a new invite is needed'))).toBe(true);
    expect(isWrongFormat(core('IMPORT_MALFORMED', 'x', 'bitwarden json: expected a value at line 1 column 1'))).toBe(true);
    expect(isWrongFormat(core('IMPORT_MALFORMED', 'x', 'file exceeds 50 MB'))).toBe(false);
    expect(inviteCodeOf(' 0123456789ABCDEF 0123456789abcdef\n')).toBe('0123456789abcdef0123456789abcdef');
  });
});
