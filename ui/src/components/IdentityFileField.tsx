// The recipient's identity file, chosen and read here in the page: the commands that use it (opening
// a share package, opening the vault with an emergency package) take the file's text.
import { useRef } from 'react';
import { Button, Field, TextInput } from './ui';

export type IdentityFile = { name: string; text: string };

/** The name a new identity file is offered under, wherever one is made. */
export const IDENTITY_FILE_NAME = 'quillfern-recipient-identity.json';

export function IdentityFileField({
  value,
  error,
  onRead,
}: {
  value: IdentityFile | null;
  error: string | null;
  onRead: (file: IdentityFile) => void;
}) {
  const picker = useRef<HTMLInputElement>(null);
  const read = async (file: File | undefined) => {
    if (file) onRead({ name: file.name, text: await file.text() });
  };
  return (
    <>
      <Field label="Identity file" error={error}>
        <TextInput readOnly placeholder="No file chosen" value={value?.name ?? ''} />
      </Field>
      <div>
        <input
          ref={picker}
          type="file"
          accept=".json,application/json"
          className="visually-hidden"
          aria-label="Identity file to read"
          tabIndex={-1}
          onChange={(e) => {
            void read(e.target.files?.[0]);
            // The same file can be chosen again later.
            e.target.value = '';
          }}
        />
        <Button onClick={() => picker.current?.click()}>Choose your identity file</Button>
      </div>
    </>
  );
}
