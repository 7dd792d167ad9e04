import {
  Badge,
  createTableColumn,
  DrawerBody,
  makeStyles,
  OverlayDrawer,
  Spinner,
  type TableColumnDefinition,
  tokens,
} from '@fluentui/react-components';
import { useState } from 'react';
import { api, query } from '../api/client';
import type { TxGroup, TxRun } from '../api/types';
import { duration, relTime, thousands } from '../lib/format';
import { rangeHours } from '../lib/scope';
import { useLoad } from '../lib/useAsync';
import { useScope } from '../lib/useScope';
import { Grid } from '../grid';
import { DrawerTitle } from '../forms';
import { ErrorBar, Heading, Loading, ReloadButton, usePageStyles } from '../ui';

const useStyles = makeStyles({
  link: { fontFamily: tokens.fontFamilyMonospace, fontSize: tokens.fontSizeBase200, color: tokens.colorBrandForeground1, cursor: 'pointer', background: 'none', border: 'none', padding: 0, textAlign: 'left' },
  run: { display: 'grid', gridTemplateColumns: '90px 90px 1fr 1fr', gap: '8px', padding: '6px 0', borderBottom: `1px solid ${tokens.colorNeutralStroke3}`, fontSize: tokens.fontSizeBase200, alignItems: 'center' },
});

export function PerformancePage() {
  const p = usePageStyles();
  const s = useStyles();
  const [scope] = useScope();
  const [runsOf, setRunsOf] = useState<TxGroup | null>(null);
  const q = query({ projects: scope.projects.join(','), envs: scope.envs.join(','), hours: rangeHours(scope.range) });
  const { data, error, loading, reload } = useLoad(() => api.get<TxGroup[]>('/transactions' + q), [q]);

  const columns: TableColumnDefinition<TxGroup>[] = [
    createTableColumn<TxGroup>({ columnId: 'project', renderHeaderCell: () => 'Project', renderCell: (g) => g.project_name }),
    createTableColumn<TxGroup>({
      columnId: 'name',
      renderHeaderCell: () => 'Transaction',
      renderCell: (g) => (
        <button className={s.link} onClick={() => setRunsOf(g)}>
          {g.name}
        </button>
      ),
    }),
    createTableColumn<TxGroup>({ columnId: 'op', renderHeaderCell: () => 'Op', renderCell: (g) => g.op || '—' }),
    createTableColumn<TxGroup>({ columnId: 'count', renderHeaderCell: () => 'Count', renderCell: (g) => thousands(g.count) }),
    createTableColumn<TxGroup>({ columnId: 'p50', renderHeaderCell: () => 'p50', renderCell: (g) => duration(g.p50_ms) }),
    createTableColumn<TxGroup>({ columnId: 'p95', renderHeaderCell: () => 'p95', renderCell: (g) => <b>{duration(g.p95_ms)}</b> }),
    createTableColumn<TxGroup>({ columnId: 'max', renderHeaderCell: () => 'max', renderCell: (g) => duration(g.max_ms) }),
    createTableColumn<TxGroup>({
      columnId: 'failed',
      renderHeaderCell: () => 'Failed',
      renderCell: (g) =>
        g.failed > 0 ? (
          <Badge color="danger" appearance="filled">
            {g.fail_pct.toFixed(1)}%
          </Badge>
        ) : (
          '—'
        ),
    }),
    createTableColumn<TxGroup>({ columnId: 'last', renderHeaderCell: () => 'Last seen', renderCell: (g) => relTime(g.last_seen) }),
  ];

  return (
    <div className={p.page}>
      <Heading title="Performance">
        <ReloadButton onClick={reload} />
        {loading && data && <Spinner size="extra-tiny" />}
      </Heading>
      <ErrorBar text={error} />
      <div className={p.scroll}>
        {!data ? (
          !error && <Loading />
        ) : data.length === 0 ? (
          <div className={p.empty}>No transactions in this window. SDKs send transactions once their trace sampling (traces_sample_rate) is set.</div>
        ) : (
          <Grid
            items={data}
            columns={columns}
            rowId={(g) => g.project_name + '\u0000' + g.name}
            label="Transactions"
            sizing={{ project: { idealWidth: 120 }, name: { idealWidth: 320, minWidth: 120 }, op: { idealWidth: 120 } }}
          />
        )}
      </div>
      {runsOf && <RunsDrawer group={runsOf} onClose={() => setRunsOf(null)} />}
    </div>
  );
}

function RunsDrawer({ group, onClose }: { group: TxGroup; onClose: () => void }) {
  const p = usePageStyles();
  const s = useStyles();
  const q = query({ project: group.project_name, tx: group.name });
  const { data, error } = useLoad(() => api.get<TxRun[]>('/transaction-runs' + q), [q]);
  return (
    <OverlayDrawer open position="end" size="medium" onOpenChange={(_, d) => !d.open && onClose()}>
      <DrawerTitle
        title={
          <span className={p.mono} style={{ fontSize: 'inherit' }}>
            {group.name}
          </span>
        }
        onClose={onClose}
      />
      <DrawerBody>
        <ErrorBar text={error} />
        {!data ? (
          !error && <Loading />
        ) : data.length === 0 ? (
          <div className={p.empty}>No recent runs.</div>
        ) : (
          data.map((r, i) => (
            <div key={i} className={s.run}>
              <span className={p.muted}>{relTime(r.ts)}</span>
              <b>{duration(r.duration_ms)}</b>
              <span>
                {r.status && r.status !== 'ok' && (
                  <Badge color="danger" appearance="tint">
                    {r.status}
                  </Badge>
                )}
              </span>
              <span className={p.mono}>{r.release}</span>
            </div>
          ))
        )}
      </DrawerBody>
    </OverlayDrawer>
  );
}
