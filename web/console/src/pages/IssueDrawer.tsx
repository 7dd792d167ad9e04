import {
  Badge,
  Button,
  Card,
  DrawerBody,
  OverlayDrawer,
  Spinner,
  Text,
  makeStyles,
  tokens,
} from '@fluentui/react-components';
import { type ReactNode, useEffect, useState } from 'react';
import { api, errorText } from '../api/client';
import type { Issue, IssueEvent } from '../api/types';
import { absTime, shortStamp, thousands } from '../lib/format';
import { flattenText, parseCrumbs, parseException, splitTitle } from '../lib/flatten';
import { navigate } from '../lib/router';
import { DrawerTitle, useAction } from '../forms';
import { ErrorBar, LevelBadge, StatusBadge, usePageStyles } from '../ui';

const useStyles = makeStyles({
  body: { display: 'flex', flexDirection: 'column', gap: '12px', paddingBottom: '24px' },
  titleRow: { display: 'flex', alignItems: 'center', gap: '8px', minWidth: 0 },
  culprit: { color: tokens.colorBrandForeground1, fontSize: tokens.fontSizeBase300 },
  actions: { display: 'flex', gap: '8px', flexWrap: 'wrap' },
  meta: { display: 'flex', gap: '12px', alignItems: 'center', flexWrap: 'wrap', fontSize: tokens.fontSizeBase200, color: tokens.colorNeutralForeground2 },
  rest: { color: tokens.colorNeutralForeground2, wordBreak: 'break-word' },
  card: { padding: '12px' },
  cardTitle: { fontWeight: tokens.fontWeightSemibold, marginBottom: '6px' },
  kv: { display: 'grid', gridTemplateColumns: 'minmax(120px, max-content) 1fr', columnGap: '16px', rowGap: '2px', fontFamily: tokens.fontFamilyMonospace, fontSize: tokens.fontSizeBase200 },
  key: { color: tokens.colorNeutralForeground3, wordBreak: 'break-all' },
  val: { wordBreak: 'break-all' },
  frames: { margin: '4px 0 8px 12px', fontFamily: tokens.fontFamilyMonospace, fontSize: tokens.fontSizeBase200, color: tokens.colorNeutralForeground2 },
  event: { display: 'flex', gap: '8px', alignItems: 'center', padding: '4px 0', borderTop: `1px solid ${tokens.colorNeutralStroke3}`, cursor: 'pointer', fontSize: tokens.fontSizeBase200 },
  eventMsg: { flex: '1 1 auto', minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' },
  eventFull: { whiteSpace: 'pre-wrap', wordBreak: 'break-word', fontFamily: tokens.fontFamilyMonospace, fontSize: tokens.fontSizeBase200, padding: '4px 0 8px' },
  tags: { display: 'flex', flexWrap: 'wrap', gap: '6px' },
  when: { fontFamily: tokens.fontFamilyMonospace, color: tokens.colorNeutralForeground3, whiteSpace: 'nowrap' },
});

function KV({ rows }: { rows: [string, string][] }) {
  const s = useStyles();
  return (
    <div className={s.kv}>
      {rows.map(([k, v], i) => (
        <FragmentPair key={i} k={k} v={v} kc={s.key} vc={s.val} />
      ))}
    </div>
  );
}

function FragmentPair({ k, v, kc, vc }: { k: string; v: string; kc: string; vc: string }) {
  return (
    <>
      <span className={kc}>{k}</span>
      <span className={vc}>{v}</span>
    </>
  );
}

function Section({ title, children }: { title: ReactNode; children: ReactNode }) {
  const s = useStyles();
  return (
    <Card className={s.card} appearance="outline">
      <div className={s.cardTitle}>{title}</div>
      {children}
    </Card>
  );
}

function tagPairs(text: string): [string, string][] {
  try {
    const v = JSON.parse(text);
    if (Array.isArray(v)) return v.filter((p) => Array.isArray(p) && p.length >= 2).map((p) => [String(p[0]), String(p[1])]);
    if (v && typeof v === 'object') return Object.entries(v).map(([k, x]) => [k, typeof x === 'string' ? x : JSON.stringify(x)]);
  } catch {
    // Not JSON: no tags to show.
  }
  return [];
}

export function IssueDrawer({ issue, onClose, onChanged }: { issue: Issue; onClose: () => void; onChanged: (i: Issue) => void }) {
  const s = useStyles();
  const p = usePageStyles();
  const [events, setEvents] = useState<IssueEvent[] | null>(null);
  const [eventsError, setEventsError] = useState('');
  const { busy, error, run } = useAction();
  const [expanded, setExpanded] = useState<number | null>(null);
  const [head, rest] = splitTitle(issue.title);

  useEffect(() => {
    let live = true;
    setEvents(null);
    setEventsError('');
    api
      .get<IssueEvent[]>(`/projects/${encodeURIComponent(issue.project_name || issue.project)}/issues/${encodeURIComponent(issue.fingerprint)}/events`)
      .then((ev) => live && setEvents((ev ?? []).slice(0, 50)))
      .catch((err) => live && setEventsError(errorText(err)));
    return () => {
      live = false;
    };
  }, [issue.project_name, issue.project, issue.fingerprint]);

  const setStatus = (status: string) =>
    run(async () => {
      await api.call('PATCH', `/issues/${encodeURIComponent(issue.id)}`, { Status: status });
      onChanged({ ...issue, status });
    });

  const viewLogs = () => {
    const q = new URLSearchParams({ projects: issue.project_name || issue.project, from: String(issue.last_seen - 900000), to: String(issue.last_seen + 300000) });
    navigate('/logs?' + q.toString());
  };

  const newest = events?.[0];
  const tags = newest ? tagPairs(newest.tags) : [];
  const exceptions = newest ? parseException(newest.exception) : [];
  const crumbs = newest ? parseCrumbs(newest.breadcrumbs) : [];
  const user = newest ? flattenText(newest.user) : [];
  const contexts = newest ? flattenText(newest.contexts) : [];
  const extra = newest ? flattenText(newest.extra) : [];

  return (
    <OverlayDrawer open position="end" size="large" onOpenChange={(_, d) => !d.open && onClose()} aria-label="Issue">
      <DrawerTitle
        title={
          <span className={s.titleRow}>
            <LevelBadge level={issue.level} />
            <span className={p.ellipsis}>{head}</span>
          </span>
        }
        onClose={onClose}
      >
        {issue.culprit && <Text className={s.culprit}>{issue.culprit}</Text>}
      </DrawerTitle>
      <DrawerBody>
        <div className={s.body}>
          <div className={s.actions}>
            {issue.status !== 'resolved' && (
              <Button appearance="primary" disabled={busy} onClick={() => setStatus('resolved')}>
                Resolve
              </Button>
            )}
            {issue.status !== 'ignored' && (
              <Button disabled={busy} onClick={() => setStatus('ignored')}>
                Ignore
              </Button>
            )}
            {issue.status !== 'open' && (
              <Button disabled={busy} onClick={() => setStatus('open')}>
                Reopen
              </Button>
            )}
            <Button appearance="subtle" onClick={viewLogs}>
              View logs
            </Button>
          </div>
          <ErrorBar text={error} />
          {rest && <Text className={s.rest}>{rest}</Text>}
          <div className={s.meta}>
            <StatusBadge status={issue.status} />
            <span>{thousands(issue.hits)} events</span>
            <span>{issue.project_name || issue.project}</span>
            <span>first {absTime(issue.first_seen)}</span>
            <span>last {absTime(issue.last_seen)}</span>
            {newest?.release && <span>release {newest.release}</span>}
          </div>
          {eventsError ? (
            <ErrorBar text={`couldn’t load events: ${eventsError}`} />
          ) : !events ? (
            <Spinner size="small" />
          ) : events.length === 0 ? (
            <div className={p.empty}>No events recorded yet.</div>
          ) : (
            <>
              {tags.length > 0 && (
                <Section title="Tags">
                  <div className={s.tags}>
                    {tags.map(([k, v], i) => (
                      <Badge key={i} appearance="outline" shape="rounded" className={p.mono}>
                        {k}={v}
                      </Badge>
                    ))}
                  </div>
                </Section>
              )}
              {exceptions.length > 0 && (
                <Section title="Exception">
                  {exceptions.map((e, i) => (
                    <div key={i}>
                      <div className={p.mono}>
                        <b>{e.type}</b>: {e.value}
                      </div>
                      <div className={s.frames}>
                        {e.frames.map((f, j) => (
                          <div key={j}>{f}</div>
                        ))}
                      </div>
                    </div>
                  ))}
                </Section>
              )}
              {crumbs.length > 0 && (
                <Section title="Breadcrumbs">
                  <div className={s.kv} style={{ gridTemplateColumns: 'max-content max-content 1fr' }}>
                    {crumbs.map((c, i) => (
                      <FragmentTriple key={i} a={c.time} b={c.category} c={c.message} kc={s.key} vc={s.val} />
                    ))}
                  </div>
                </Section>
              )}
              {user.length > 0 && (
                <Section title="User">
                  <KV rows={user} />
                </Section>
              )}
              {contexts.length > 0 && (
                <Section title="Contexts">
                  <KV rows={contexts} />
                </Section>
              )}
              {extra.length > 0 && (
                <Section title="Extra">
                  <KV rows={extra} />
                </Section>
              )}
              <Section title={`Recent events · ${events.length}`}>
                {events.map((ev, i) => (
                  <div key={i}>
                    <div className={s.event} onClick={() => setExpanded(expanded === i ? null : i)} role="button" tabIndex={0}>
                      <span className={s.when}>{shortStamp(ev.ts)}</span>
                      <span className={s.eventMsg}>{ev.message}</span>
                      {ev.environment && (
                        <Badge appearance="outline" size="small">
                          {ev.environment}
                        </Badge>
                      )}
                      {ev.release && <span className={p.mono}>{ev.release}</span>}
                      {ev.sdk && <span className={p.muted}>{sdkName(ev.sdk)}</span>}
                    </div>
                    {expanded === i && <div className={s.eventFull}>{ev.message}</div>}
                  </div>
                ))}
              </Section>
            </>
          )}
        </div>
      </DrawerBody>
    </OverlayDrawer>
  );
}

function FragmentTriple({ a, b, c, kc, vc }: { a: string; b: string; c: string; kc: string; vc: string }) {
  return (
    <>
      <span className={kc}>{a}</span>
      <span className={kc}>{b}</span>
      <span className={vc}>{c}</span>
    </>
  );
}

/** The SDK field holds either a name or a JSON object with name and version. */
function sdkName(sdk: string): string {
  try {
    const v = JSON.parse(sdk);
    if (v && typeof v === 'object' && v.name) return v.version ? `${v.name} ${v.version}` : String(v.name);
  } catch {
    // A plain name.
  }
  return sdk;
}
