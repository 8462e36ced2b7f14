// How the screens write times, counts and sizes, and what a hidden value shows.

/** A core timestamp in the web view's local date and time format; an unreadable one as it came. */
export function localDateTime(text: string): string {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

/** Size in whole kilobytes, halves rounded up. */
export const kilobytes = (sizeBytes: number) => Math.floor(sizeBytes / 1024 + 0.5);

/** "1 file", "2 files": a count with its noun, which takes an "s" unless the count is 1. */
export const counted = (n: number, noun: string) => `${n} ${noun}${n === 1 ? '' : 's'}`;

/** What a copy to the clipboard says: when the clipboard clears again, if it does. */
export function copyToast(seconds: number): string {
  return seconds > 0 ? `Copied. Clipboard clears in ${counted(seconds, 'second')}.` : 'Copied. Automatic clipboard clearing is off.';
}

const MEGABYTE = 1024 * 1024;

/** A file's size as a reader expects it: bytes under one kilobyte (never "0 KB"), kilobytes under
 *  one megabyte, else megabytes to one decimal ("2.9 MB", not "2930 KB"). */
export function fileSize(sizeBytes: number): string {
  if (sizeBytes < 1024) return counted(sizeBytes, 'byte');
  if (kilobytes(sizeBytes) < 1024) return `${kilobytes(sizeBytes)} KB`;
  return `${(sizeBytes / MEGABYTE).toFixed(1)} MB`;
}

/** What a sensitive value shows while it is hidden: twelve bullets, whatever its length. */
export const MASK = '••••••••••••';
