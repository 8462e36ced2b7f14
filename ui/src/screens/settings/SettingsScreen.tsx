// The settings screen: seven tabs in one column, read from the vault status and the settings.
import { useState } from 'react';
import { useSettingsQuery, useStatusQuery } from '../../client/queries';
import { SectionHeading, Tabs, type TabItem } from '../../components/ui';
import { AboutTab } from './AboutTab';
import { BackupTab } from './BackupTab';
import { EmergencyTab } from './EmergencyTab';
import { ImportExportTab } from './ImportExportTab';
import { RecoveryTab } from './RecoveryTab';
import { SecurityTab } from './SecurityTab';
import { SharingTab } from '../sharing/SharingTab';
import './settings.css';

export function SettingsScreen() {
  const status = useStatusQuery();
  const settings = useSettingsQuery();
  const [tab, setTab] = useState('security');
  if (!status.data || !settings.data) {
    return <div className="screen settings">Loading…</div>;
  }
  const tabs: TabItem[] = [
    {
      value: 'security',
      label: 'Security',
      content: (
        <SecurityTab
          status={status.data}
          settings={settings.data}
          statusReadAt={status.dataUpdatedAt}
          settingsReadAt={settings.dataUpdatedAt}
        />
      ),
    },
    { value: 'backup', label: 'Backup', content: <BackupTab status={status.data} /> },
    { value: 'import-export', label: 'Import & export', content: <ImportExportTab /> },
    { value: 'recovery', label: 'Recovery', content: <RecoveryTab status={status.data} /> },
    { value: 'emergency', label: 'Emergency access', content: <EmergencyTab active={tab === 'emergency'} /> },
    { value: 'sharing', label: 'Sharing', content: <SharingTab /> },
    { value: 'about', label: 'About', content: <AboutTab status={status.data} /> },
  ];
  return (
    <div className="screen settings stack">
      <SectionHeading title="Settings" level={1} />
      {/* The tabs stay built, so their fields, previews and running actions outlive a look at another tab. */}
      <Tabs tabs={tabs} value={tab} onChange={setTab} keepMounted />
    </div>
  );
}
