// First run: create a vault step by step, open an existing vault folder, restore a backup into a
// new vault, or join a vault another device holds through a transfer folder both can reach.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { queryKeys } from '../../client/queryKeys';
import { ImportStep, PrivacyStep, RecoveryStep } from './AfterCreateSteps';
import { NameStep, PassphraseStep, UnlockMethodStep, useVaultDraft } from './CreateSteps';
import { JoinStep, useJoinDraft } from './JoinStep';
import { RestoreStep } from './RestoreStep';
import { WelcomeStep } from './WelcomeStep';

type Step = 'welcome' | 'join' | 'restore' | 'name' | 'passphrase' | 'unlock-method' | 'recovery' | 'privacy' | 'import';

/** Where a way to another vault begins when it is chosen on the unlock screen. */
export type FirstStep = 'name' | 'join' | 'restore';

/**
 * `start` and `onLeave`: the unlock screen starts a way to another vault here, past the welcome
 * step, and "Back" from that way's first step returns to the unlock screen.
 */
export function FirstRun({ start = 'welcome', backup = '', onLeave }: { start?: FirstStep | 'welcome'; backup?: string; onLeave?: () => void } = {}) {
  const client = useQueryClient();
  const [step, setStep] = useState<Step>(start);
  const vault = useVaultDraft();
  const join = useJoinDraft();
  const [backupPath, setBackupPath] = useState(backup);
  const go = (next: Step) => () => setStep(next);
  const welcome = onLeave ?? go('welcome');

  switch (step) {
    case 'welcome':
      return (
        <WelcomeStep
          onCreate={go('name')}
          onJoin={go('join')}
          onRestore={(path) => {
            setBackupPath(path);
            setStep('restore');
          }}
        />
      );
    case 'restore':
      return <RestoreStep initialPath={backupPath} onBack={welcome} />;
    case 'join':
      return <JoinStep draft={join} onBack={welcome} />;
    case 'name':
      return <NameStep draft={vault} onBack={welcome} onNext={go('passphrase')} />;
    case 'passphrase':
      return <PassphraseStep draft={vault} onBack={go('name')} onNext={go('unlock-method')} />;
    case 'unlock-method':
      return <UnlockMethodStep draft={vault} onBack={go('passphrase')} onCreated={go('recovery')} />;
    case 'recovery':
      return <RecoveryStep onNext={go('privacy')} />;
    case 'privacy':
      return <PrivacyStep onNext={go('import')} />;
    case 'import':
      return <ImportStep onOpen={() => void client.refetchQueries({ queryKey: queryKeys.status })} />;
  }
}
