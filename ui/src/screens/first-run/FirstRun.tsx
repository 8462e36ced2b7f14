// First run: create a vault step by step, open an existing vault folder, or join a vault another
// device holds through a transfer folder both can reach.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { queryKeys } from '../../client/queryKeys';
import { ImportStep, PrivacyStep, RecoveryStep } from './AfterCreateSteps';
import { NameStep, PassphraseStep, UnlockMethodStep, useVaultDraft } from './CreateSteps';
import { JoinStep, useJoinDraft } from './JoinStep';
import { WelcomeStep } from './WelcomeStep';

type Step = 'welcome' | 'join' | 'name' | 'passphrase' | 'unlock-method' | 'recovery' | 'privacy' | 'import';

export function FirstRun() {
  const client = useQueryClient();
  const [step, setStep] = useState<Step>('welcome');
  const vault = useVaultDraft();
  const join = useJoinDraft();
  const go = (next: Step) => () => setStep(next);

  switch (step) {
    case 'welcome':
      return <WelcomeStep onCreate={go('name')} onJoin={go('join')} />;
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
