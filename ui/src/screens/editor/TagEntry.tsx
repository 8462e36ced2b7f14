// The editor's tags: the item's tags, each with a button that takes it off, and a field to type a
// tag into. A name the vault has (in any case) picks that tag; any other name becomes a new tag when
// the item is saved, so an edit that is cancelled leaves no tag behind.
import { useId, useState, type KeyboardEvent } from 'react';
import type { TagView } from '../../client/schemas';
import { nameProblem, sameName } from '../../components/NameDialog';
import { Button, TextInput } from '../../components/ui';

export const TAG_LIMIT = 60;

export interface ChosenTags {
  /** Tags the vault has. */
  ids: string[];
  /** Names typed that no tag has yet; created on save. */
  names: string[];
}

/** Adds a typed name: the vault's tag of that name, or a new name; nothing twice. */
export function addTag(chosen: ChosenTags, typed: string, tags: TagView[]): ChosenTags {
  const name = typed.trim();
  if (name === '') return chosen;
  const known = sameName(name, tags);
  if (known) return chosen.ids.includes(known.id) ? chosen : { ...chosen, ids: [...chosen.ids, known.id] };
  if (sameName(name, chosen.names.map((n) => ({ name: n })))) return chosen;
  return { ...chosen, names: [...chosen.names, name] };
}

export function TagEntry({
  tags,
  chosen,
  onChange,
}: {
  tags: TagView[];
  chosen: ChosenTags;
  onChange: (next: ChosenTags) => void;
}) {
  const id = useId();
  const [typed, setTyped] = useState('');
  const problem = nameProblem(typed, TAG_LIMIT);
  const add = () => {
    if (problem !== null) return;
    const next = addTag(chosen, typed, tags);
    if (next !== chosen) onChange(next);
    setTyped('');
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter' && e.key !== ',') return;
    e.preventDefault();
    add();
  };
  const shown = [
    ...chosen.ids.map((tagId) => ({ key: tagId, name: tags.find((t) => t.id === tagId)?.name ?? '', remove: () => onChange({ ...chosen, ids: chosen.ids.filter((x) => x !== tagId) }) })),
    ...chosen.names.map((name) => ({ key: `new:${name}`, name, remove: () => onChange({ ...chosen, names: chosen.names.filter((x) => x !== name) }) })),
  ];
  const offered = tags.filter((t) => !chosen.ids.includes(t.id));
  return (
    <div className="field">
      <label className="field-label" htmlFor={id}>
        Tags
      </label>
      {shown.length > 0 ? (
        <ul className="tag-chips" aria-label="Tags of this item">
          {shown.map((t) => (
            <li key={t.key} className="tag-chip">
              <span>{t.name}</span>
              <button type="button" className="icon-btn" aria-label={`Remove tag ${t.name}`} onClick={t.remove}>
                ×
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      <div className="tag-add">
        <TextInput
          id={id}
          list={`${id}-known`}
          autoComplete="off"
          placeholder="Type a tag and press Enter"
          aria-describedby={problem ? `${id}-problem` : undefined}
          aria-invalid={problem ? true : undefined}
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
          onKeyDown={onKey}
        />
        <Button size="small" disabled={typed.trim() === '' || problem !== null} onClick={add}>
          Add tag
        </Button>
      </div>
      <datalist id={`${id}-known`}>
        {offered.map((t) => (
          <option key={t.id} value={t.name} />
        ))}
      </datalist>
      {tags.length === 0 && shown.length === 0 ? <p className="hint">No tags yet. A name typed here becomes a new tag.</p> : null}
      {problem ? (
        <p id={`${id}-problem`} role="alert" className="field-error">
          {problem}
        </p>
      ) : null}
    </div>
  );
}
