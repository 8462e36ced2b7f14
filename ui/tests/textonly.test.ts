import { describe, expect, it } from 'vitest';
// @ts-expect-error: a plain script without type declarations
import { findRawHtml } from '../scripts/check-text-only.mjs';

describe('text-only check', () => {
  it.each([
    ['<div dangerouslySetInnerHTML={{ __html: note }} />', 'dangerouslySetInnerHTML'],
    ['el.innerHTML = record.title;', 'innerHTML / outerHTML'],
    ['node.insertAdjacentHTML("beforeend", x)', 'insertAdjacentHTML'],
    ['document.write(preview)', 'document.write'],
    ['new DOMParser().parseFromString(file, "text/html")', 'DOMParser'],
    ['<iframe srcDoc={html} />', 'srcdoc'],
  ])('flags %s', (line, name) => {
    expect(findRawHtml(`const a = 1;\n${line}`)).toEqual([{ line: 2, name }]);
  });

  it('lets text through', () => {
    expect(findRawHtml('<p className="field-value">{field.value}</p>\nnode.textContent = value;')).toEqual([]);
  });
});
