/** A core timestamp in the web view's local date and time format; an unreadable one as it came. */
export function localDateTime(text: string): string {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}
