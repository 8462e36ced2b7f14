// The password-health report, the local breach check and the findings the user can act on.
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { useNavigate } from 'react-router';
import { chooseFolder } from '../../bridge';
import { vaultApi } from '../../client/api';
import { useVaultMutation } from '../../client/mutation';
import { useHealthQuery, useRecordsQuery } from '../../client/queries';
import { queryKeys } from '../../client/queryKeys';
import type { HealthReport } from '../../client/schemas';
import { Badge, Button, Card, EmptyState, Notice, SectionHeading, type BadgeTone } from '../../components/ui';
import { defaultFilter, vaultStore } from '../../store';
import { counted, localDateTime } from '../../format';
import './health.css';

const FINDING_LABELS: Record<string, string> = {
  weak_password: 'Weak passwords',
  reused_password: 'Reused passwords',
  duplicate_record: 'Duplicate items',
  old_password: 'Old passwords',
  password_matches_context: 'Passwords containing the username or site',
  missing_totp: 'Logins without two-factor',
  breached_password: 'Passwords found in a breach dataset',
  backup_overdue: 'Backup overdue',
  recovery_missing: 'No recovery package',
  unknown_device: 'Devices awaiting approval',
  sync_conflict: 'Unresolved sync conflicts',
};

export const findingLabel = (findingType: string) => FINDING_LABELS[findingType] ?? findingType;

export function findingTone(severity: string): BadgeTone {
  if (severity === 'critical' || severity === 'high') return 'bad';
  return severity === 'medium' ? 'warn' : 'neutral';
}

const SHOWN_RECORDS = 8;

type Finding = HealthReport['findings'][number];

function Tile({ label, value, tone }: { label: string; value: number; tone?: 'good' | 'warn' | 'bad' }) {
  return (
    <div className={`health-tile${tone ? ` tone-${tone}` : ''}`}>
      <span className="health-tile-value">{value}</span>
      <span className="health-tile-label">{label}</span>
    </div>
  );
}

const countTone = (value: number, above: 'warn' | 'bad') => (value > 0 ? above : 'good');

function ScoreCard({ report, onRerun }: { report: HealthReport | undefined; onRerun: () => void }) {
  return (
    <Card className="stack">
      <SectionHeading
        title="Security health"
        level={1}
        hint="Analysis runs entirely on this device. No password, hash or fragment is ever transmitted."
      />
      {report ? (
        <>
          <p className="health-score">
            <span className="health-score-value">{report.score}</span> out of 100
          </p>
          <div className="health-tiles">
            <Tile label="Credentials" value={report.totalLogins} />
            <Tile label="Weak" value={report.weak} tone={countTone(report.weak, 'bad')} />
            <Tile label="Reused groups" value={report.reused} tone={countTone(report.reused, 'bad')} />
            <Tile label="Duplicates" value={report.duplicates} tone={countTone(report.duplicates, 'warn')} />
            <Tile label="Breached" value={report.breached} tone={countTone(report.breached, 'bad')} />
          </div>
          <p className="hint">{`Last checked ${localDateTime(report.generatedAt)}`}</p>
        </>
      ) : null}
      <div>
        <Button onClick={onRerun}>Re-run check</Button>
      </div>
    </Card>
  );
}

function BreachCard({ onChecked }: { onChecked: () => Promise<void> }) {
  const [folder, setFolder] = useState<string | null>(null);
  // What the last check of this visit found, said on the card (the findings list names the items).
  const [found, setFound] = useState<number | null>(null);
  const check = useVaultMutation((datasetDir: string) => vaultApi.breachCheckLocal(datasetDir), {
    successMessage: 'Local breach check complete.',
    onSuccess: async (result) => {
      setFound(result.breached);
      await onChecked();
    },
  });
  const choose = async () => {
    const chosen = await chooseFolder('Choose the dataset folder');
    if (chosen !== null) setFolder(chosen);
  };
  return (
    <Card className="stack">
      <SectionHeading
        title="Breached-password check"
        hint="Optional. Point this at a locally downloaded breach dataset in the HIBP range-file layout; passwords never leave this machine."
      />
      <div className="health-actions">
        <Button onClick={() => void choose()}>Choose dataset folder</Button>
        {folder !== null ? (
          <>
            <Button variant="primary" disabled={check.isPending} onClick={() => check.run(folder)}>
              Run local check
            </Button>
            <span className="mono health-folder">{folder}</span>
          </>
        ) : null}
      </div>
      {found !== null ? (
        <Notice tone={found > 0 ? 'bad' : 'good'}>
          {found > 0
            ? `${counted(found, 'password')} found in the breach dataset. Change ${found === 1 ? 'it' : 'them'} first: the findings below name the items.`
            : 'No password of this vault was found in the breach dataset.'}
        </Notice>
      ) : null}
      <Notice>
        No online lookup is built in. Nothing is sent anywhere, so a check is only as current as the dataset you
        downloaded.
      </Notice>
    </Card>
  );
}

function FindingEntry({
  finding,
  titles,
  onOpen,
  onDismiss,
}: {
  finding: Finding;
  titles: Map<string, string>;
  onOpen: (recordId: string) => void;
  onDismiss: (id: string) => void;
}) {
  const hidden = finding.recordIds.length - SHOWN_RECORDS;
  return (
    <li className="health-finding">
      <div className="health-finding-head">
        <Badge tone={findingTone(finding.severity)}>{finding.severity}</Badge>
        <strong>{findingLabel(finding.findingType)}</strong>
      </div>
      <p className="hint">{finding.summary}</p>
      <div className="health-actions">
        {finding.recordIds.slice(0, SHOWN_RECORDS).map((recordId) => {
          const title = titles.get(recordId);
          return (
            <Button
              key={recordId}
              size="small"
              aria-label={title === undefined ? 'Open item' : `Open ${title}`}
              onClick={() => onOpen(recordId)}
            >
              {title ?? 'Open item'}
            </Button>
          );
        })}
        {hidden > 0 ? <span className="hint">{`+${hidden} more`}</span> : null}
        <Button size="small" variant="ghost" onClick={() => onDismiss(finding.id)}>
          Dismiss
        </Button>
      </div>
    </li>
  );
}

function FindingsCard({ report }: { report: HealthReport | undefined }) {
  const client = useQueryClient();
  const dismiss = useVaultMutation((findingId: string) => vaultApi.dismissFinding(findingId), {
    successMessage: 'Finding dismissed.',
    onSuccess: () => client.refetchQueries({ queryKey: queryKeys.health }),
  });
  const navigate = useNavigate();
  // The records a finding points at, named by their titles (the list's own query, so usually cached).
  const records = useRecordsQuery(defaultFilter);
  const titles = new Map((records.data ?? []).map((r) => [r.id, r.title]));
  // The record opens in the list: a filter that hides it is cleared first.
  const open = (recordId: string) => {
    const store = vaultStore.getState();
    store.setFilter({ ...defaultFilter });
    store.selectRecord(recordId);
    navigate('/');
  };
  const findings = report?.findings ?? [];
  return (
    <Card className="stack">
      <SectionHeading title="Findings" />
      {findings.length === 0 ? (
        <EmptyState title="Nothing to address" text="No weak, reused or duplicate credentials were found." />
      ) : (
        <ul className="health-findings">
          {findings.map((finding) => (
            <FindingEntry key={finding.id} finding={finding} titles={titles} onOpen={open} onDismiss={dismiss.run} />
          ))}
        </ul>
      )}
    </Card>
  );
}

export function HealthScreen() {
  const client = useQueryClient();
  const health = useHealthQuery();
  // Reading the report again means asking the core again, whatever the cache holds.
  const reread = () => client.refetchQueries({ queryKey: queryKeys.health });
  if (health.isPending) return <div className="screen">Analysing…</div>;
  const report = health.isError ? undefined : health.data;
  return (
    <div className="screen health-screen stack">
      <ScoreCard report={report} onRerun={() => void reread()} />
      <BreachCard onChecked={reread} />
      <FindingsCard report={report} />
    </div>
  );
}
