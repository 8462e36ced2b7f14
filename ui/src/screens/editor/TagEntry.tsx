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

/** How many of the vault's tags the field suggests at once. */
export const SUGGESTION_LIMIT = 8;

/** The vault's tags to suggest for a typed text: those not chosen yet whose name holds it, in any
 *  case, the ones that begin with it first; all of them (up to the limit) for an empty text. */
export function tagSuggestions(typed: string, offered: TagView[]): TagView[] {
  const text = typed.trim().toLowerCase();
  const holding = offered.filter((t) => t.name.toLowerCase().includes(text));
  const starting = holding.filter((t) => t.name.toLowerCase().startsWith(text));
  return [...starting, ...holding.filter((t) => !starting.includes(t))].slice(0, SUGGESTION_LIMIT);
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
  // The suggestions show while the field is being typed in (or after Down), with one of them
  // highlighted once the arrow keys reach it; Enter then takes that one.
  const [suggesting, setSuggesting] = useState(false);
  const [highlight, setHighlight] = useState(-1);
  const problem = nameProblem(typed, TAG_LIMIT);
  const offered = tags.filter((t) => !chosen.ids.includes(t.id));
  const suggestions = suggesting ? tagSuggestions(typed, offered) : [];
  const take = (name: string) => {
    const next = addTag(chosen, name, tags);
    if (next !== chosen) onChange(next);
    setTyped('');
    setSuggesting(false);
    setHighlight(-1);
  };
  const add = () => {
    if (problem !== null) return;
    take(typed);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const list = tagSuggestions(typed, offered);
      setSuggesting(true);
      if (list.length === 0) return;
      const step = e.key === 'ArrowDown' ? 1 : -1;
      setHighlight(Math.min(list.length - 1, Math.max(0, (suggesting ? highlight : -1) + step)));
      return;
    }
    if (e.key === 'Escape' && suggestions.length > 0) {
      // Only the suggestions close, not the dialog or editor around the field.
      e.preventDefault();
      e.stopPropagation();
      setSuggesting(false);
      setHighlight(-1);
      return;
    }
    if (e.key !== 'Enter' && e.key !== ',') return;
    e.preventDefault();
    const picked = suggestions[highlight];
    if (e.key === 'Enter' && picked) take(picked.name);
    else add();
  };
  const shown = [
    ...chosen.ids.map((tagId) => ({ key: tagId, name: tags.find((t) => t.id === tagId)?.name ?? '', remove: () => onChange({ ...chosen, ids: chosen.ids.filter((x) => x !== tagId) }) })),
    ...chosen.names.map((name) => ({ key: `new:${name}`, name, remove: () => onChange({ ...chosen, names: chosen.names.filter((x) => x !== name) }) })),
  ];
  const listId = `${id}-suggestions`;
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
        <div className="tag-field">
          <TextInput
            id={id}
            role="combobox"
            aria-autocomplete="list"
            aria-expanded={suggestions.length > 0}
            aria-controls={listId}
            aria-activedescendant={suggestions[highlight] ? `${listId}-${highlight}` : undefined}
            autoComplete="off"
            placeholder="Type a tag and press Enter"
            aria-describedby={problem ? `${id}-problem` : undefined}
            aria-invalid={problem ? true : undefined}
            value={typed}
            onChange={(e) => {
              setTyped(e.target.value);
              setSuggesting(e.target.value.trim() !== '');
              setHighlight(-1);
            }}
            onKeyDown={onKey}
            onBlur={() => setSuggesting(false)}
          />
          {suggestions.length > 0 ? (
            <ul id={listId} role="listbox" aria-label="Tags of this vault" className="tag-suggestions">
              {suggestions.map((t, i) => (
                <li
                  key={t.id}
                  id={`${listId}-${i}`}
                  role="option"
                  aria-selected={i === highlight}
                  className={i === highlight ? 'tag-suggestion tag-suggestion-highlight' : 'tag-suggestion'}
                  // Taken before the field loses the focus, which closes the list.
                  onMouseDown={(e) => {
                    e.preventDefault();
                    take(t.name);
                  }}
                  onMouseEnter={() => setHighlight(i)}
                >
                  {t.name}
                </li>
              ))}
            </ul>
          ) : null}
        </div>
        <Button size="small" disabled={typed.trim() === '' || problem !== null} onClick={add}>
          Add tag
        </Button>
      </div>
      {tags.length === 0 && shown.length === 0 ? <p className="hint">No tags yet. A name typed here becomes a new tag.</p> : null}
      {problem ? (
        <p id={`${id}-problem`} role="alert" className="field-error">
          {problem}
        </p>
      ) : null}
    </div>
  );
}
