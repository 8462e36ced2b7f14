// Giving something a new name (a folder, a tag, a device): the current name to edit, the rule of
// its length as the core counts it, and a name already in use said beside the field.
import { useEffect, useState, type FormEvent } from 'react';
import { Dialog } from './Dialog';
import { Button, Field, TextInput } from './ui';

/** Why a name is refused before it is sent, or null: blank, or longer than `limit` characters. */
export function nameProblem(name: string, limit: number): string | null {
  const trimmed = name.trim();
  if (trimmed === '') return null;
  // Counted in Unicode scalar values, as the core counts names.
  return [...trimmed].length > limit ? `Use at most ${limit} characters.` : null;
}

/** The entry of `list` a name would be confused with: the same name, ignoring case and blanks around it. */
export function sameName<T extends { name: string }>(name: string, list: T[]): T | undefined {
  const wanted = name.trim().toLocaleLowerCase();
  return list.find((x) => x.name.trim().toLocaleLowerCase() === wanted);
}

export function NameDialog({
  open,
  onClose,
  title,
  label,
  current,
  limit,
  takenText,
  isTaken = () => false,
  busy = false,
  onRename,
}: {
  open: boolean;
  onClose: () => void;
  title: string;
  label: string;
  current: string;
  limit: number;
  takenText?: string;
  isTaken?: (name: string) => boolean;
  busy?: boolean;
  onRename: (name: string) => void;
}) {
  const [name, setName] = useState(current);
  useEffect(() => {
    if (open) setName(current);
  }, [open, current]);
  const unchanged = name.trim() === current.trim();
  const taken = !unchanged && name.trim() !== '' && isTaken(name);
  const problem = nameProblem(name, limit) ?? (taken ? (takenText ?? null) : null);
  const ready = !busy && name.trim() !== '' && !unchanged && problem === null;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (ready) onRename(name.trim());
  };
  return (
    <Dialog open={open} onClose={onClose} title={title}>
      <form onSubmit={submit} className="stack">
        <Field label={label} error={problem}>
          <TextInput data-autofocus value={name} onChange={(e) => setName(e.target.value)} />
        </Field>
        <div className="dialog-actions">
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={!ready}>
            Rename
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
