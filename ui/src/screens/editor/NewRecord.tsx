// The route "/records/new": the item-type picker, then the editor for the chosen template.
import { useQueryClient } from '@tanstack/react-query';
import { useState, type KeyboardEvent } from 'react';
import { useNavigate } from 'react-router';
import { recordChangeRefresh } from '../../client/refresh';
import { Button, TextInput } from '../../components/ui';
import { vaultStore } from '../../store';
import { bestMatch, CATEGORIES, shownTemplates, type ItemTemplate } from './catalog';
import { RecordEditor } from './RecordEditor';

export function TypePicker({ onChoose, onCancel }: { onChoose: (kind: string) => void; onCancel: () => void }) {
  const [text, setText] = useState('');
  const [highlight, setHighlight] = useState(0);
  const ordered: ItemTemplate[] = shownTemplates(text);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown') setHighlight((h) => Math.min(ordered.length - 1, h + 1));
    else if (e.key === 'ArrowUp') setHighlight((h) => Math.max(0, h - 1));
    else if (e.key === 'Enter') {
      const chosen = ordered[highlight];
      if (chosen) onChoose(chosen.kind);
    } else if (e.key === 'Escape') onCancel();
    else return;
    e.preventDefault();
  };
  return (
    <div className="screen type-picker" onKeyDown={onKeyDown}>
      <div className="editor-head">
        <h1>Choose an item type</h1>
        <Button onClick={onCancel}>Cancel</Button>
      </div>
      <label htmlFor="type-filter" className="visually-hidden">
        Filter item types
      </label>
      <TextInput
        id="type-filter"
        autoFocus
        placeholder="Search item types…"
        value={text}
        onChange={(e) => {
          const next = e.target.value;
          setText(next);
          // The highlight starts on the best match, so Enter takes what was typed.
          setHighlight(bestMatch(shownTemplates(next), next));
        }}
      />
      {ordered.length === 0 ? <p className="hint">{`No item types match “${text}”.`}</p> : null}
      {CATEGORIES.map((category) => {
        const inCategory = ordered.filter((x) => x.category === category);
        if (inCategory.length === 0) return null;
        return (
          <section key={category}>
            <h2 className="nav-heading">{category}</h2>
            <ul className="template-list">
              {inCategory.map((x) => {
                const index = ordered.indexOf(x);
                return (
                  <li key={x.kind}>
                    <button
                      type="button"
                      className={index === highlight ? 'template template-highlight' : 'template'}
                      aria-current={index === highlight ? 'true' : undefined}
                      onMouseEnter={() => setHighlight(index)}
                      onClick={() => onChoose(x.kind)}
                    >
                      <span className="row-label">{x.label}</span>
                      <span className="hint">{x.description}</span>
                    </button>
                  </li>
                );
              })}
            </ul>
          </section>
        );
      })}
    </div>
  );
}

export function NewRecordScreen() {
  const client = useQueryClient();
  const navigate = useNavigate();
  const [kind, setKind] = useState<string | null>(null);
  const leave = () => navigate('/');
  if (kind === null) return <TypePicker onChoose={setKind} onCancel={leave} />;
  return (
    <div className="screen">
      <RecordEditor
        presetType={kind}
        onCancel={leave}
        onDone={async (id) => {
          // The new item counts in its folder and its tags (a tag typed in the editor among them).
          await recordChangeRefresh(client);
          vaultStore.getState().selectRecord(id);
          navigate('/');
        }}
      />
    </div>
  );
}
