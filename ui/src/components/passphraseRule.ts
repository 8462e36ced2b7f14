// The core's rule for a new vault passphrase (creating a vault, joining one): at least 8
// characters, counted as the core counts them, in Unicode scalar values. Counting UTF-16 code
// units instead would let four emoji through here that the core then refuses.
export const MIN_PASSPHRASE = 8;

export const passphraseLength = (passphrase: string): number => [...passphrase].length;

export const passphraseLongEnough = (passphrase: string): boolean => passphraseLength(passphrase) >= MIN_PASSPHRASE;

/** Why a started passphrase is refused, or null while it is empty or long enough. */
export function passphraseShortfall(passphrase: string): string | null {
  return passphrase !== '' && !passphraseLongEnough(passphrase) ? `Use at least ${MIN_PASSPHRASE} characters.` : null;
}
