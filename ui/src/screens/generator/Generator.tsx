// Passwords, passphrases, PINs, aliases and recovery codes from the core's generators. Nothing is
// stored here. A generated value is copied through the core as a field is (hidden from clipboard
// managers, cleared after the vault's delay and on lock); the recovery codes are copied by the page.
import { useEffect, useState } from 'react';
import { vaultApi } from '../../client/api';
import { useVaultMutation } from '../../client/mutation';
import { copyToast } from '../../format';
import { Button, CheckboxRow, Notice, SectionHeading, Select, SliderRow, Tabs } from '../../components/ui';
import { StrengthMeter } from '../../components/StrengthMeter';
import { vaultStore } from '../../store';
import {
  BOUNDS,
  clampStep,
  DEFAULT_PASSPHRASE,
  DEFAULT_PASSWORD,
  PASSWORD_BOXES,
  SEPARATORS,
  type GeneratorTab,
} from './options';

function BoundedSlider({
  label,
  bounds,
  value,
  onChange,
}: {
  label: string;
  bounds: readonly [number, number];
  value: number;
  onChange: (value: number) => void;
}) {
  return <SliderRow label={label} value={value} min={bounds[0]} max={bounds[1]} onChange={(n) => onChange(clampStep(n, bounds))} />;
}

async function writeClipboard(text: string, message: string) {
  try {
    await navigator.clipboard.writeText(text);
    vaultStore.getState().toast(message, 'neutral');
  } catch {
    vaultStore.getState().toast('Could not write to the clipboard.', 'warn');
  }
}

export function Generator({ onUse }: { onUse?: (value: string) => void }) {
  const [tab, setTab] = useState<GeneratorTab>('password');
  const [password, setPassword] = useState(DEFAULT_PASSWORD);
  const [passphrase, setPassphrase] = useState(DEFAULT_PASSPHRASE);
  const [pinDigits, setPinDigits] = useState(6);
  const [codeCount, setCodeCount] = useState(10);
  const [value, setValue] = useState<string | null>(null);
  const [entropy, setEntropy] = useState(0);
  const [codes, setCodes] = useState<string[]>([]);
  const [round, setRound] = useState(0);
  const copy = useVaultMutation(vaultApi.copyGenerated, {
    onSuccess: (seconds) => vaultStore.getState().toast(copyToast(seconds), 'good'),
  });
  const noCharacterSet = tab === 'password' && !(password.upper || password.lower || password.digits || password.symbols);

  // Every change of tab or option asks again; answers are not ordered, the last to arrive wins.
  useEffect(() => {
    let request: Promise<{ value: string; entropyBits: number } | string[]>;
    // Without a character set there is nothing to draw from: the old password no longer answers
    // the options, so it is taken away rather than left on show with its rating.
    if (noCharacterSet) {
      setValue(null);
      setEntropy(0);
      return;
    }
    if (tab === 'password') request = vaultApi.generatePassword(password);
    else if (tab === 'passphrase') request = vaultApi.generatePassphrase(passphrase);
    else if (tab === 'pin') request = vaultApi.generatePin(pinDigits);
    else if (tab === 'username') request = vaultApi.generateUsername();
    else request = vaultApi.generateRecoveryCodes(codeCount);
    request.then(
      (answer) => {
        if (Array.isArray(answer)) setCodes(answer);
        else {
          setValue(answer.value);
          setEntropy(answer.entropyBits);
        }
      },
      () => vaultStore.getState().toast('Could not generate a value with those options.', 'warn'),
    );
  }, [tab, password, passphrase, pinDigits, codeCount, round, noCharacterSet]);

  const regenerate = () => setRound((n) => n + 1);

  const output = (
    <div className="generator-output">
      <p className="mono break generated-value" aria-live="polite" data-testid="generated-value">
        {noCharacterSet ? '' : (value ?? '…')}
      </p>
      {noCharacterSet ? (
        <p className="text-warn" role="status">
          Choose at least one character set (uppercase, lowercase, digits or symbols) to generate a password.
        </p>
      ) : null}
      <p className="hint">{`≈ ${Math.round(entropy)} bits of entropy`}</p>
      {tab === 'password' && value && !noCharacterSet ? <StrengthMeter password={value} /> : null}
      <div className="row-actions">
        <Button disabled={noCharacterSet} onClick={regenerate}>
          Regenerate
        </Button>
        <Button
          disabled={noCharacterSet}
          onClick={() => value && copy.run(value)}
        >
          Copy
        </Button>
        {onUse ? (
          <Button variant="primary" disabled={value === null || noCharacterSet} onClick={() => value !== null && onUse(value)}>
            Use this value
          </Button>
        ) : null}
      </div>
    </div>
  );

  const passwordTab = (
    <div className="generator-options">
      <BoundedSlider label="Length" bounds={BOUNDS.passwordLength} value={password.length} onChange={(length) => setPassword({ ...password, length })} />
      {PASSWORD_BOXES.map(([key, label]) => (
        <CheckboxRow key={key} label={label} checked={password[key]} onChange={(on) => setPassword({ ...password, [key]: on })} />
      ))}
      {output}
    </div>
  );
  const passphraseTab = (
    <div className="generator-options">
      <BoundedSlider label="Words" bounds={BOUNDS.words} value={passphrase.wordCount} onChange={(wordCount) => setPassphrase({ ...passphrase, wordCount })} />
      <div className="field">
        <span className="field-label">Separator</span>
        <Select
          label="Separator"
          value={passphrase.separator}
          options={SEPARATORS}
          onChange={(separator) => setPassphrase({ ...passphrase, separator })}
        />
      </div>
      <CheckboxRow label="Capitalise each word" checked={passphrase.capitalize} onChange={(on) => setPassphrase({ ...passphrase, capitalize: on })} />
      <CheckboxRow label="Add a number" checked={passphrase.includeNumber} onChange={(on) => setPassphrase({ ...passphrase, includeNumber: on })} />
      <CheckboxRow label="Add a symbol" checked={passphrase.includeSymbol} onChange={(on) => setPassphrase({ ...passphrase, includeSymbol: on })} />
      {output}
    </div>
  );
  const pinTab = (
    <div className="generator-options">
      <BoundedSlider label="Digits" bounds={BOUNDS.pinDigits} value={pinDigits} onChange={setPinDigits} />
      {output}
    </div>
  );
  const usernameTab = (
    <div className="generator-options">
      <p className="hint">A pseudonymous alias for sites that do not need your real identity.</p>
      {output}
    </div>
  );
  const codesTab = (
    <div className="generator-options">
      <BoundedSlider label="Number of codes" bounds={BOUNDS.codes} value={codeCount} onChange={setCodeCount} />
      <ul className="codes-grid mono">
        {codes.map((code, i) => (
          <li key={`${i}-${code}`}>{code}</li>
        ))}
      </ul>
      <div className="row-actions">
        <Button onClick={regenerate}>Regenerate</Button>
        <Button onClick={() => void writeClipboard(codes.join('\n'), 'Codes copied.')}>Copy all</Button>
      </div>
      <Notice tone="warn">Save these in a recovery-codes record. Each one is meant to be used once.</Notice>
    </div>
  );

  return (
    <div className="generator">
      {/* In the editor's dialog, whose title already says what this is, only the hint. */}
      {onUse ? (
        <p className="hint">
          Generated locally with operating-system randomness. “Use this value” puts it into the field; save the item to
          keep it.
        </p>
      ) : (
        <SectionHeading
          title="Generator"
          hint="Generated locally with operating-system randomness. Nothing here is stored: copy the value, or use “Generate” beside a field in an item’s editor to put one straight into the item."
        />
      )}
      <Tabs
        value={tab}
        onChange={(v) => setTab(v as GeneratorTab)}
        tabs={[
          { value: 'password', label: 'Password', content: passwordTab },
          { value: 'passphrase', label: 'Passphrase', content: passphraseTab },
          { value: 'pin', label: 'PIN', content: pinTab },
          { value: 'username', label: 'Username', content: usernameTab },
          { value: 'codes', label: 'Recovery codes', content: codesTab },
        ]}
      />
    </div>
  );
}

/** The route "/generator": the generator in one centred column. */
export function GeneratorScreen() {
  return (
    <div className="screen generator-screen">
      <Generator />
    </div>
  );
}
