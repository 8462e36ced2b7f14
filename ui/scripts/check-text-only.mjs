#!/usr/bin/env node
// Record contents and anything read from files reach the page as text only: no source file may
// hand markup to the browser's HTML parser.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const FORBIDDEN = [
  ['dangerouslySetInnerHTML', /dangerouslySetInnerHTML/],
  ['innerHTML / outerHTML', /\.(inner|outer)HTML\b/],
  ['insertAdjacentHTML', /insertAdjacentHTML/],
  ['document.write', /document\s*\.\s*write(ln)?\s*\(/],
  ['createContextualFragment', /createContextualFragment/],
  ['DOMParser', /\bDOMParser\b/],
  ['srcdoc', /\bsrcdoc\b/i],
  ['javascript: URL', /javascript:/i],
  ['eval / Function', /\beval\s*\(|\bnew\s+Function\s*\(/],
];

/** Lines of one source text that would parse markup or code at run time. */
export function findRawHtml(source) {
  const found = [];
  source.split('\n').forEach((line, i) => {
    for (const [name, pattern] of FORBIDDEN) if (pattern.test(line)) found.push({ line: i + 1, name });
  });
  return found;
}

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(tsx?|jsx?|mjs|html)$/.test(name) ? [path] : [];
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const root = fileURLToPath(new URL('..', import.meta.url));
  const files = [...sources(join(root, 'src')), join(root, 'index.html')];
  const problems = files.flatMap((file) =>
    findRawHtml(readFileSync(file, 'utf8')).map((p) => `${relative(root, file)}:${p.line}: ${p.name}`),
  );
  if (problems.length) {
    console.error('Raw markup or code evaluation is not allowed in the interface:\n' + problems.join('\n'));
    process.exit(1);
  }
  console.log(`text-only check: ${files.length} files clean`);
}
