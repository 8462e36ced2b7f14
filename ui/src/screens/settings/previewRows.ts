// The arithmetic of the import preview's table: every row of the file can be scrolled to, while
// only the rows in view (and a few around them) are built, so a file of many thousand rows keeps
// the window responsive.
import type { ImportPreview } from '../../client/schemas';
import { counted } from '../../format';

export const PREVIEW_ROW_HEIGHT = 36;
export const PREVIEW_HEIGHT = 320;
const OVERSCAN = 6;

export interface PreviewWindow {
  first: number;
  count: number;
}

export function previewWindow(scrollTop: number, height: number, total: number): PreviewWindow {
  const first = Math.min(Math.max(0, Math.floor(scrollTop / PREVIEW_ROW_HEIGHT) - OVERSCAN), Math.max(0, total - 1));
  const count = Math.ceil(height / PREVIEW_ROW_HEIGHT) + 2 * OVERSCAN;
  return { first, count: Math.max(0, Math.min(count, total - first)) };
}

export const duplicateCount = (preview: ImportPreview) => preview.rows.filter((r) => r.duplicateOf !== null).length;

export function foundText(preview: ImportPreview): string {
  const d = duplicateCount(preview);
  return `${counted(preview.rows.length, 'item')} found${d > 0 ? `, ${d} already in this vault` : ''}`;
}

/** The button's text: the items the commit will write, so duplicates it is to skip are not counted. */
export function importButtonText(preview: ImportPreview, dedupe: string): string {
  const n = preview.rows.length - (dedupe === 'skip' ? duplicateCount(preview) : 0);
  return `Import ${n} ${n === 1 ? 'item' : 'items'}`;
}

export const importedText = (r: { imported: number; skipped: number; replaced: number; failed: number }) =>
  `Imported ${r.imported}, skipped ${r.skipped}, replaced ${r.replaced}, failed ${r.failed}.`;
