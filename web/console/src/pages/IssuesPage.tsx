import {
  DataGrid,
  DataGridBody,
  DataGridCell,
  DataGridHeader,
  DataGridHeaderCell,
  DataGridRow,
  Spinner,
  Tab,
  TabList,
  type TableColumnDefinition,
  type TableColumnSizingOptions,
  Text,
  createTableColumn,
  makeStyles,
  tokens,
} from '@fluentui/react-components';
import { useCallback, useEffect, useRef, useState } from 'react';
import { api, errorText, query } from '../api/client';
import type { Issue, IssuesResult } from '../api/types';
import { relTime, thousands } from '../lib/format';
import { splitTitle } from '../lib/flatten';
import { rangeHours } from '../lib/scope';
import { useScope } from '../lib/useScope';
import { ErrorBar, Heading, LevelBadge, Loading, ReloadButton, StatusBadge, usePageStyles } from '../ui';
import { IssueDrawer } from './IssueDrawer';

type TabValue = 'open' | 'resolved' | 'ignored' | 'all';

const useStyles = makeStyles({
  head: { fontWeight: tokens.fontWeightSemibold },
  culprit: { color: tokens.colorBrandForeground1, marginLeft: '8px', fontSize: tokens.fontSizeBase200 },
  rest: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  issueCell: { display: 'flex', flexDirection: 'column', minWidth: 0, padding: '6px 0' },
  row: { cursor: 'pointer' },
});

function IssueCell({ issue }: { issue: Issue }) {
  const s = useStyles();
  const p = usePageStyles();
  const [head, rest] = splitTitle(issue.title);
  return (
    <div className={s.issueCell}>
      <div className={p.ellipsis}>
        <span className={s.head}>{head}</span>
        {issue.culprit && <span className={s.culprit}>{issue.culprit}</span>}
      </div>
      {rest && <div className={`${s.rest} ${p.ellipsis}`}>{rest}</div>}
    </div>
  );
}

function Clip({ text }: { text: string }) {
  const p = usePageStyles();
  return (
    <span className={p.ellipsis} title={text}>
      {text}
    </span>
  );
}

const columns: TableColumnDefinition<Issue>[] = [
  createTableColumn<Issue>({ columnId: 'issue', renderHeaderCell: () => 'Issue', renderCell: (i) => <IssueCell issue={i} /> }),
  createTableColumn<Issue>({ columnId: 'project', renderHeaderCell: () => 'Project', renderCell: (i) => <Clip text={i.project_name} /> }),
  createTableColumn<Issue>({ columnId: 'envs', renderHeaderCell: () => 'Envs', renderCell: (i) => <Clip text={i.envs || '—'} /> }),
  createTableColumn<Issue>({ columnId: 'level', renderHeaderCell: () => 'Level', renderCell: (i) => <LevelBadge level={i.level} /> }),
  createTableColumn<Issue>({ columnId: 'status', renderHeaderCell: () => 'Status', renderCell: (i) => <StatusBadge status={i.status} /> }),
  createTableColumn<Issue>({ columnId: 'hits', renderHeaderCell: () => 'Events', renderCell: (i) => thousands(i.hits) }),
  createTableColumn<Issue>({ columnId: 'last', renderHeaderCell: () => 'Last seen', renderCell: (i) => relTime(i.last_seen) }),
  createTableColumn<Issue>({ columnId: 'first', renderHeaderCell: () => 'First seen', renderCell: (i) => relTime(i.first_seen) }),
];

const sizing: TableColumnSizingOptions = {
  issue: { idealWidth: 380, minWidth: 200 },
  project: { idealWidth: 130, minWidth: 100 },
  envs: { idealWidth: 110, minWidth: 90 },
  level: { idealWidth: 90, minWidth: 80 },
  status: { idealWidth: 90, minWidth: 80 },
  hits: { idealWidth: 80, minWidth: 60 },
  last: { idealWidth: 100, minWidth: 80 },
  first: { idealWidth: 100, minWidth: 80 },
};

interface ListState {
  rows: Issue[];
  total: number;
  nextSeen?: number;
  nextId?: string;
}

export function IssuesPage() {
  const p = usePageStyles();
  const s = useStyles();
  const [scope] = useScope();
  const [tab, setTab] = useState<TabValue>('open');
  const [list, setList] = useState<ListState | null>(null);
  const [error, setError] = useState('');
  const [more, setMore] = useState(false);
  const [open, setOpen] = useState<Issue | null>(null);
  const seq = useRef(0);
  const scrollRef = useRef<HTMLDivElement>(null);
  const endRef = useRef<HTMLDivElement>(null);

  const base = useCallback(
    (extra: Record<string, string | number | undefined>) =>
      query({
        projects: scope.projects.join(','),
        envs: scope.envs.join(','),
        status: tab === 'all' ? undefined : tab,
        hours: rangeHours(scope.range),
        limit: 200,
        ...extra,
      }),
    [scope.projects, scope.envs, scope.range, tab],
  );

  const load = useCallback(() => {
    const mine = ++seq.current;
    setList(null);
    setMore(false);
    api.get<IssuesResult>('/issues' + base({})).then(
      (r) => {
        if (mine !== seq.current) return;
        setError('');
        setList({ rows: r.rows ?? [], total: r.total ?? 0, nextSeen: r.next_seen, nextId: r.next_id });
      },
      (err) => mine === seq.current && setError(errorText(err)),
    );
  }, [base]);

  useEffect(load, [load]);

  const loadMore = useCallback(() => {
    if (!list?.nextSeen || more) return;
    const mine = seq.current;
    setMore(true);
    api.get<IssuesResult>('/issues' + base({ before_seen: list.nextSeen, before_id: list.nextId ?? '' })).then(
      (r) => {
        if (mine !== seq.current) return;
        setMore(false);
        setList((l) => l && { rows: l.rows.concat(r.rows ?? []), total: r.total ?? l.total, nextSeen: r.next_seen, nextId: r.next_id });
      },
      (err) => {
        if (mine !== seq.current) return;
        setMore(false);
        setError(errorText(err));
      },
    );
  }, [list, more, base]);

  const loadMoreRef = useRef(loadMore);
  loadMoreRef.current = loadMore;
  const held = list?.rows.length ?? -1;
  // Observed afresh when rows arrive; a failed page is retried when the end
  // scrolls into view again, not in a loop.
  useEffect(() => {
    const el = endRef.current;
    if (!el || held < 0) return;
    const io = new IntersectionObserver((e) => e[0].isIntersecting && loadMoreRef.current(), { root: scrollRef.current, rootMargin: '200px' });
    io.observe(el);
    return () => io.disconnect();
  }, [held]);

  const changed = (issue: Issue) => {
    setOpen(issue);
    setList((l) => {
      if (!l) return l;
      const fits = tab === 'all' || issue.status === tab;
      if (fits) return { ...l, rows: l.rows.map((r) => (r.id === issue.id ? issue : r)) };
      const had = l.rows.some((r) => r.id === issue.id);
      return { ...l, rows: l.rows.filter((r) => r.id !== issue.id), total: had ? Math.max(0, l.total - 1) : l.total };
    });
  };

  return (
    <div className={p.page}>
      <Heading title="Issues">
        {list && <Text className={p.muted}>{thousands(list.total)} matching</Text>}
        <ReloadButton onClick={load} />
      </Heading>
      <TabList selectedValue={tab} onTabSelect={(_, d) => setTab(d.value as TabValue)} size="small">
        <Tab value="open">Open</Tab>
        <Tab value="resolved">Resolved</Tab>
        <Tab value="ignored">Ignored</Tab>
        <Tab value="all">All</Tab>
      </TabList>
      <ErrorBar text={error} />
      <div className={p.scroll} ref={scrollRef}>
        {!list ? (
          <Loading />
        ) : list.rows.length === 0 ? (
          <div className={p.empty}>Nothing here — no {tab} issues.</div>
        ) : (
          <DataGrid items={list.rows} columns={columns} getRowId={(i: Issue) => i.id} resizableColumns columnSizingOptions={sizing} size="small" aria-label="Issues">
            <DataGridHeader>
              <DataGridRow>{({ renderHeaderCell }) => <DataGridHeaderCell>{renderHeaderCell()}</DataGridHeaderCell>}</DataGridRow>
            </DataGridHeader>
            <DataGridBody<Issue>>
              {({ item, rowId }) => (
                <DataGridRow<Issue> key={rowId} className={s.row} onClick={() => setOpen(item)}>
                  {({ renderCell }) => <DataGridCell>{renderCell(item)}</DataGridCell>}
                </DataGridRow>
              )}
            </DataGridBody>
          </DataGrid>
        )}
        <div ref={endRef} />
        {list && list.rows.length > 0 && (
          <div className={p.footer}>
            {more && <Spinner size="extra-tiny" />}
            {list.nextSeen ? `scroll for more — ${thousands(list.rows.length)} of ${thousands(list.total)}` : `all ${thousands(list.rows.length)} shown`}
          </div>
        )}
      </div>
      {open && <IssueDrawer issue={open} onClose={() => setOpen(null)} onChanged={changed} />}
    </div>
  );
}
