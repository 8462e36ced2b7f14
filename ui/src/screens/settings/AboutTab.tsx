// The About tab: what the status says about this vault, and what the app does and does not protect.
import type { VaultStatus } from '../../client/schemas';
import { Card, Notice, SectionHeading } from '../../components/ui';
import { localDateTime } from '../../format';

const ROTATION_STATES: Record<string, string> = {
  idle: 'No rotation is running.',
  rotating_record_keys: 'The per-item keys are being rotated; Settings → Security shows how far it has got.',
  master_rotated:
    'The master key was rotated. Turn system unlock on again and create a new recovery package, if you use them.',
};

/** The status's rotation state as a sentence; a state this page does not know, as it came. */
export const rotationText = (state: string) => ROTATION_STATES[state] ?? state;

export function aboutFacts(status: VaultStatus): [string, string][] {
  return [
    ['Version', __QF_VERSION__],
    ['Name', status.displayName ?? '—'],
    ['Devices trusted', String(status.deviceCount)],
    ['Last unlocked', status.lastUnlockedAt ? localDateTime(status.lastUnlockedAt) : '—'],
    ['Last backup', status.lastBackupAt ? localDateTime(status.lastBackupAt) : 'Never'],
    ['Key rotation', rotationText(status.keyRotationStatus)],
    ['Sync', status.syncEnabled ? 'Enabled' : 'Disabled'],
  ];
}

export function AboutTab({ status }: { status: VaultStatus }) {
  return (
    <Card className="stack">
      <SectionHeading title="About this vault" />
      <dl className="facts">
        {aboutFacts(status).map(([fact, value]) => (
          <div key={fact} className="fact">
            <dt>{fact}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <Notice title="What this app protects, and what it does not">
        Contents are encrypted on this device with keys derived from your passphrase, using Argon2id and
        XChaCha20-Poly1305. It cannot protect data while the operating system itself is compromised, and it makes no
        claim to resist a future quantum adversary.
      </Notice>
    </Card>
  );
}
