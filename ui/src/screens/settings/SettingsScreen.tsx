// The settings screen: six tabs in one column, read from the vault status and the settings.
import { useState } from 'react';
import { useSettingsQuery, useStatusQuery } from '../../client/queries';
import { SectionHeading, Tabs, type TabItem } from '../../components/ui';
import { AboutTab } from './AboutTab';
import { PendingTab } from './PendingTab';
import { SecurityTab } from './SecurityTab';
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
    { value: 'backup', label: 'Backup', content: <PendingTab title="Backup" /> },
    { value: 'import-export', label: 'Import & export', content: <PendingTab title="Import and export" /> },
    { value: 'recovery', label: 'Recovery', content: <PendingTab title="Recovery" /> },
    { value: 'emergency', label: 'Emergency access', content: <PendingTab title="Emergency access" /> },
    { value: 'about', label: 'About', content: <AboutTab status={status.data} /> },
  ];
  return (
    <div className="screen settings stack">
      <SectionHeading title="Settings" level={1} />
      <Tabs tabs={tabs} value={tab} onChange={setTab} />
    </div>
  );
}
