import { describe, expect, it } from 'vitest';
import { folderTree, type TreeNode } from '../src/folders';

type F = { id: string; parentFolderId: string | null; name: string };
const f = (id: string, name: string, parentFolderId: string | null = null): F => ({ id, name, parentFolderId });

/** The tree as indented lines: two blanks a level. */
const lines = (nodes: TreeNode<F>[], depth = 0): string[] =>
  nodes.flatMap((n) => [`${'  '.repeat(depth)}${n.item.name}`, ...lines(n.children, depth + 1)]);

describe('folder tree', () => {
  it.each<[string, F[], string[]]>([
    ['empty', [], []],
    ['flat, in the order listed', [f('a', 'Work'), f('b', 'Home'), f('c', 'Archive')], ['Work', 'Home', 'Archive']],
    [
      'nested, children under their parent in the order listed, a child listed before its parent',
      [f('c1', 'Cards', 'b'), f('b', 'Banking'), f('s', 'Shopping'), f('c2', 'Cards', 's'), f('l', 'Loans', 'b'), f('v', 'Visa', 'c1')],
      ['Banking', '  Cards', '    Visa', '  Loans', 'Shopping', '  Cards'],
    ],
    ['a parent that is not listed: the folder stands at the top', [f('a', 'Work'), f('x', 'Receipts', 'gone')], ['Work', 'Receipts']],
    [
      'names holding the path separator are one folder each, never split',
      [f('a', 'Banking/Cards'), f('b', 'Banking / Cards'), f('c', 'Visa / 2026', 'a')],
      ['Banking/Cards', '  Visa / 2026', 'Banking / Cards'],
    ],
    ['a folder named as its parent', [f('a', 'Work'), f('b', 'Work', 'a')], ['Work', '  Work']],
    [
      'parent loops in damaged data: every folder once, a loop put at the top by its first folder',
      [f('a', 'A', 'b'), f('b', 'B', 'a'), f('s', 'Self', 's'), f('t', 'Top')],
      ['Self', 'Top', 'A', '  B'],
    ],
  ])('%s', (_what, folders, expected) => {
    expect(lines(folderTree(folders))).toEqual(expected);
  });
});
