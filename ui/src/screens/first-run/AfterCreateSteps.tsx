// What a new vault's owner is told before it opens: recovery, the privacy defaults, importing.
import { Button, Notice, SectionHeading } from '../../components/ui';
import { Actions, Panel } from '../gate';

export function RecoveryStep({ onNext }: { onNext: () => void }) {
  return (
    <Panel>
      <SectionHeading
        level={1}
        title="Recovery"
        hint="A recovery package is an encrypted file protected by its own separate passphrase. It is the only way back into a vault whose passphrase is lost."
      />
      <Notice>
        You can create one now or later from Settings → Recovery. Store the file and its passphrase in different places.
      </Notice>
      <Actions>
        <Button onClick={onNext}>Set up later</Button>
        <Button variant="primary" onClick={onNext}>
          Continue
        </Button>
      </Actions>
    </Panel>
  );
}

export function PrivacyStep({ onNext }: { onNext: () => void }) {
  return (
    <Panel>
      <SectionHeading level={1} title="Privacy defaults" hint="Defaults chosen for privacy. Change any of these later in Settings." />
      <ul className="bullets">
        <li>• Auto-lock after 5 minutes of inactivity, and on system sleep.</li>
        <li>• Copied values clear from the clipboard after 30 seconds.</li>
        <li>• Sync is off. No network connection is made unless you enable it.</li>
        <li>• No analytics, no telemetry, no crash reporting.</li>
      </ul>
      <Actions>
        <Button variant="primary" onClick={onNext}>
          Continue
        </Button>
      </Actions>
    </Panel>
  );
}

export function ImportStep({ onOpen }: { onOpen: () => void }) {
  return (
    <Panel>
      <SectionHeading level={1} title="Bring in existing passwords" hint="Imports are parsed on this device. Nothing is uploaded." />
      <p>You can import from a browser or another password manager at any time from Settings → Import.</p>
      <Actions>
        <Button variant="primary" autoFocus onClick={onOpen}>
          Open the vault
        </Button>
      </Actions>
    </Panel>
  );
}
