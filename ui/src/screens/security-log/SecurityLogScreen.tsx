// The vault's audit log, newest first, a page at a time, and the check of its hash chain.
import { useState } from 'react';
import { vaultApi } from '../../client/api';
import { useVaultMutation } from '../../client/mutation';
import { AUDIT_PAGE, useAuditQuery, useRecordsQuery } from '../../client/queries';
import type { AuditEventView } from '../../client/schemas';
import { Badge, Button, Card, EmptyState, Notice, SectionHeading, type BadgeTone } from '../../components/ui';
import { counted, localDateTime } from '../../format';
import { defaultFilter } from '../../store';
import { eventWords } from './eventWords';
import '../health/health.css';

type AuditVerification = Awaited<ReturnType<typeof vaultApi.verifyAudit>>;

export function eventTone(severity: string): BadgeTone {
  if (severity === 'critical' || severity === 'error') return 'bad';
  return severity === 'warning' ? 'warn' : 'neutral';
}

function VerifyCard() {
  const [result, setResult] = useState<AuditVerification | null>(null);
  const verify = useVaultMutation(() => vaultApi.verifyAudit(), { onSuccess: setResult });
  return (
    <Card className="stack">
      <SectionHeading
        title="Security log"
        level={1}
        hint="A local, tamper-evident record of security-relevant actions. Secret values are never written to it."
      />
      <div className="health-actions">
        <Button disabled={verify.isPending} onClick={() => verify.run()}>
          Verify log integrity
        </Button>
        {result === null ? null : result.ok ? (
          <Badge tone="good">{`Chain intact · ${counted(result.eventsChecked, 'event')}`}</Badge>
        ) : (
          <Badge tone="bad">{`Chain broken at event ${result.firstBrokenSeq ?? ''}`}</Badge>
        )}
      </div>
      <Notice>
        Each entry is hash-chained to the one before it, so edits and removals are detectable. Someone with full
        access to this computer’s files could still delete the log entirely — tamper-evidence is not
        tamper-proofing.
      </Notice>
    </Card>
  );
}

// Every record the log may name, archived and trashed ones too, for their titles.
const EVERY_RECORD = { ...defaultFilter, scope: 'all' };

function useTitles(events: AuditEventView[]): ReadonlyMap<string, string> | null {
  const names = events.some((e) => e.recordId !== null);
  const records = useRecordsQuery(EVERY_RECORD, { enabled: names });
  if (!names || !records.isSuccess) return null;
  return new Map(records.data.map((r) => [r.id, r.title]));
}

function EventsCard() {
  const [page, setPage] = useState(0);
  const audit = useAuditQuery(page);
  const events = audit.isError ? [] : (audit.data ?? []);
  const titles = useTitles(events);
  return (
    <Card className="stack">
      {audit.isPending ? (
        <p className="hint">Loading…</p>
      ) : events.length === 0 ? (
        <EmptyState title="No entries on this page" />
      ) : (
        <ul className="log-events">
          {events.map((event) => {
            const words = eventWords(event, titles);
            return (
              <li key={event.id} className="log-event">
                <div className="health-finding-head">
                  <Badge tone={eventTone(event.severity)}>{event.severity}</Badge>
                  <span>{words.headline}</span>
                </div>
                {words.item !== null ? <p className="log-item">{words.item}</p> : null}
                <p className="hint">{`#${event.seq} · ${localDateTime(event.createdAt)}`}</p>
                {words.details.length > 0 ? <p className="log-detail">{words.details.join(' · ')}</p> : null}
              </li>
            );
          })}
        </ul>
      )}
      <div className="log-pager">
        <Button size="small" disabled={page === 0} onClick={() => setPage(page - 1)}>
          Newer
        </Button>
        <span className="hint">{`Page ${page + 1}`}</span>
        <Button size="small" disabled={events.length < AUDIT_PAGE} onClick={() => setPage(page + 1)}>
          Older
        </Button>
      </div>
    </Card>
  );
}

export function SecurityLogScreen() {
  return (
    <div className="screen log-screen stack">
      <VerifyCard />
      <EventsCard />
    </div>
  );
}
