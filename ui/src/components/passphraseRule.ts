// The core's rules for the passphrases the interface asks for, with characters counted as the core
// counts them: in Unicode scalar values. Counting UTF-16 code units instead lets four emoji through
// that the core refuses; counting what a reader sees as one character would refuse an accented
// letter written as a letter and a combining mark, which the core counts as two.

/** A vault's own passphrase (creating, changing, joining and recovering a vault) and a backup's. */
export const MIN_PASSPHRASE = 8;
export const MIN_RECOVERY_PASSPHRASE = 12;

export const passphraseLength = (passphrase: string): number => [...passphrase].length;

export const passphraseLongEnough = (passphrase: string, minimum = MIN_PASSPHRASE): boolean =>
  passphraseLength(passphrase) >= minimum;

/** Why a started passphrase is refused, or null while it is empty or long enough. */
export function passphraseShortfall(passphrase: string, minimum = MIN_PASSPHRASE): string | null {
  return passphrase !== '' && !passphraseLongEnough(passphrase, minimum) ? `Use at least ${minimum} characters.` : null;
}
