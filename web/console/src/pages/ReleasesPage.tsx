import { Badge, createTableColumn, Spinner, type TableColumnDefinition, Tooltip } from '@fluentui/react-components';
import { api, query } from '../api/client';
import type { ReleaseRow } from '../api/types';
import { relTime, thousands } from '../lib/format';
import { rangeHours } from '../lib/scope';
import { useLoad } from '../lib/useAsync';
import { useScope } from '../lib/useScope';
import { Grid } from '../grid';
import { ErrorBar, Heading, Loading, ReloadButton, usePageStyles } from '../ui';

function CrashFree({ r }: { r: ReleaseRow }) {
  if (r.sessions === 0)
    return (
      <Tooltip content="no session data — crash-free needs sessions" relationship="description">
        <span>—</span>
      </Tooltip>
    );
  const color = r.crash_free >= 99.5 ? 'success' : r.crash_free >= 98 ? 'warning' : 'danger';
  return (
    <Badge appearance="tint" color={color}>
      {r.crash_free.toFixed(2)}%
    </Badge>
  );
}

export function ReleasesPage() {
  const p = usePageStyles();
  const [scope] = useScope();
  const q = query({ projects: scope.projects.join(','), envs: scope.envs.join(','), hours: rangeHours(scope.range) });
  const { data, error, loading, reload } = useLoad(() => api.get<ReleaseRow[]>('/releases' + q), [q]);

  const columns: TableColumnDefinition<ReleaseRow>[] = [
    createTableColumn<ReleaseRow>({ columnId: 'project', renderHeaderCell: () => 'Project', renderCell: (r) => r.project_name }),
    createTableColumn<ReleaseRow>({ columnId: 'release', renderHeaderCell: () => 'Release', renderCell: (r) => <span className={p.mono}>{r.release || '(none)'}</span> }),
    createTableColumn<ReleaseRow>({ columnId: 'env', renderHeaderCell: () => 'Environment', renderCell: (r) => r.environment || '—' }),
    createTableColumn<ReleaseRow>({ columnId: 'crashfree', renderHeaderCell: () => 'Crash-free', renderCell: (r) => <CrashFree r={r} /> }),
    createTableColumn<ReleaseRow>({ columnId: 'sessions', renderHeaderCell: () => 'Sessions', renderCell: (r) => thousands(r.sessions) }),
    createTableColumn<ReleaseRow>({ columnId: 'errored', renderHeaderCell: () => 'Errored', renderCell: (r) => (r.errored ? thousands(r.errored) : '—') }),
    createTableColumn<ReleaseRow>({
      columnId: 'crashed',
      renderHeaderCell: () => 'Crashed',
      renderCell: (r) =>
        r.crashed > 0 ? (
          <Badge color="danger" appearance="filled">
            {thousands(r.crashed)}
          </Badge>
        ) : (
          '—'
        ),
    }),
    createTableColumn<ReleaseRow>({ columnId: 'last', renderHeaderCell: () => 'Last seen', renderCell: (r) => relTime(r.last_seen) }),
  ];

  return (
    <div className={p.page}>
      <Heading title="Releases">
        <ReloadButton onClick={reload} />
        {loading && data && <Spinner size="extra-tiny" />}
      </Heading>
      <ErrorBar text={error} />
      <div className={p.scroll}>
        {!data ? (
          !error && <Loading />
        ) : data.length === 0 ? (
          <div className={p.empty}>No releases in this window. A release is listed once any signal carries a release; crash-free rates need sessions (auto_session_tracking).</div>
        ) : (
          <Grid items={data} columns={columns} rowId={(r) => `${r.project_name}\u0000${r.release}\u0000${r.environment}`} label="Releases" sizing={{ release: { idealWidth: 200 } }} />
        )}
      </div>
    </div>
  );
}
