// The About tab: what the status says about this vault, and what the app does and does not protect.
import type { VaultStatus } from '../../client/schemas';
import { Card, Notice, SectionHeading } from '../../components/ui';
import { localDateTime } from '../../format';

export function aboutFacts(status: VaultStatus): [string, string][] {
  return [
    ['Name', status.displayName ?? '—'],
    ['Devices trusted', String(status.deviceCount)],
    ['Last unlocked', status.lastUnlockedAt ? localDateTime(status.lastUnlockedAt) : '—'],
    ['Last backup', status.lastBackupAt ? localDateTime(status.lastBackupAt) : 'Never'],
    ['Key rotation', status.keyRotationStatus],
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
