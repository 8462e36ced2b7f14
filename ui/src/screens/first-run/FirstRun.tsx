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

export function FirstRun() {
  const client = useQueryClient();
  const [step, setStep] = useState<Step>('welcome');
  const vault = useVaultDraft();
  const join = useJoinDraft();
  const [backupPath, setBackupPath] = useState('');
  const go = (next: Step) => () => setStep(next);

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
      return <RestoreStep initialPath={backupPath} onBack={go('welcome')} />;
    case 'join':
      return <JoinStep draft={join} onBack={go('welcome')} />;
    case 'name':
      return <NameStep draft={vault} onBack={go('welcome')} onNext={go('passphrase')} />;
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
