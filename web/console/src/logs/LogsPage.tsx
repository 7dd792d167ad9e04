import { Button, Input, Spinner, Text, Tooltip, makeStyles, tokens } from '@fluentui/react-components';
import { DismissRegular, PauseRegular, PlayRegular, SearchRegular, ZoomOutRegular } from '@fluentui/react-icons';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { api, errorText, query } from '../api/client';
import type { LogLine, LogsOverview, LogsResult } from '../api/types';
import { dayMinute, thousands } from '../lib/format';
import { useScope } from '../lib/useScope';
import { useSession } from '../session';
import { ErrorBar, ReloadButton, usePageStyles } from '../ui';
import { FilterRail } from './FilterRail';
import { Histogram } from './Histogram';
import { zoomOut } from './histogram';
import { type DisplayLevel, levelsToSend } from './levels';
import { LineDrawer } from './LineDrawer';
import { LogTable } from './LogTable';
import { type LogsQuery, liveLineMatches, overviewParams, prependLive, searchParams, windowFromAddress } from './query';
import { RAIL_DEFAULT, clampRail, loadRail, saveRail } from './rail';

const SEARCH_PAUSE_MS = 350;
const LIVE_FLUSH_MS = 100;

const useStyles = makeStyles({
  heading: { display: 'flex', alignItems: 'center', gap: '8px', flexWrap: 'wrap', minHeight: '32px' },
  title: { fontSize: tokens.fontSizeBase500, fontWeight: tokens.fontWeightSemibold, margin: 0, whiteSpace: 'nowrap' },
  live: { display: 'inline-flex', alignItems: 'center', gap: '6px', color: tokens.colorPaletteRedForeground1, fontSize: tokens.fontSizeBase200, fontWeight: tokens.fontWeightSemibold },
  dot: { width: '8px', height: '8px', borderRadius: '50%', backgroundColor: '#d03b3b', animationName: { '0%': { opacity: 1 }, '50%': { opacity: 0.35 }, '100%': { opacity: 1 } }, animationDuration: '1.6s', animationIterationCount: 'infinite' },
  search: { width: '260px' },
  chip: { borderRadius: tokens.borderRadiusCircular },
  body: { flex: '1 1 auto', display: 'flex', minHeight: 0, gap: 0 },
  handle: { width: '8px', flex: '0 0 8px', cursor: 'col-resize', position: 'relative', ':hover::after': { backgroundColor: tokens.colorBrandStroke1 }, '::after': { content: '""', position: 'absolute', top: 0, bottom: 0, left: '3px', width: '2px', backgroundColor: tokens.colorNeutralStroke2 } },
  main: { flex: '1 1 auto', minWidth: 0, display: 'flex', flexDirection: 'column', gap: '10px', paddingLeft: '8px' },
  card: { borderRadius: tokens.borderRadiusLarge, border: `1px solid ${tokens.colorNeutralStroke2}`, backgroundColor: tokens.colorNeutralBackground1, padding: '8px 8px 4px 0', position: 'relative' },
  pill: { position: 'absolute', right: '8px', top: '6px', zIndex: 1, borderRadius: tokens.borderRadiusCircular },
  tableCard: { flex: '1 1 auto', minHeight: 0, display: 'flex', flexDirection: 'column', borderRadius: tokens.borderRadiusLarge, border: `1px solid ${tokens.colorNeutralStroke2}`, backgroundColor: tokens.colorNeutralBackground1, overflow: 'hidden' },
  footer: { padding: '10px 12px', color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200, display: 'flex', gap: '8px', alignItems: 'center' },
  center: { padding: '40px', display: 'grid', placeItems: 'center' },
  empty: { padding: '40px 12px', textAlign: 'center', color: tokens.colorNeutralForeground3 },
});

type Win = { from: number; to: number };

function storage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

export function LogsPage() {
  const s = useStyles();
  const p = usePageStyles();
  const { dark } = useSession();
  const [scope] = useScope();
  const [fixed, setFixed] = useState<Win | null>(() => windowFromAddress(window.location.search));
  const [levels, setLevels] = useState<Set<DisplayLevel>>(new Set());
  const [releases, setReleases] = useState<Set<string>>(new Set());
  const [typed, setTyped] = useState('');
  const [q, setQ] = useState('');
  const [live, setLive] = useState(true);
  const [overview, setOverview] = useState<LogsOverview | null>(null);
  const [knownLevels, setKnownLevels] = useState<Record<string, number> | null>(null);
  const [rows, setRows] = useState<LogLine[] | null>(null);
  const [cursor, setCursor] = useState<number | undefined>(undefined);
  const [paging, setPaging] = useState(false);
  const [error, setError] = useState('');
  const [open, setOpen] = useState<LogLine | null>(null);
  const [expanded, setExpanded] = useState(false);
  const [rail, setRail] = useState(() => loadRail(storage()));
  const [tick, setTick] = useState(0);
  const seq = useRef(0);
  // The rows as last rendered, for the live tail's batches between renders.
  const rowsRef = useRef<LogLine[] | null>(null);
  rowsRef.current = rows;

  // The typed search is taken over after a pause in typing.
  useEffect(() => {
    const t = setTimeout(() => setQ(typed.trim()), SEARCH_PAUSE_MS);
    return () => clearTimeout(t);
  }, [typed]);

  const levelsSent = useMemo(() => levelsToSend(levels, knownLevels), [levels, knownLevels]);
  const lq: LogsQuery = useMemo(
    () => ({ scope, window: fixed, levels: levelsSent, releases: [...releases].sort(), q }),
    // Compare by content so that an equal list does not start a new load.
    [JSON.stringify([scope, fixed, levelsSent, [...releases].sort(), q])],
  );
  const key = JSON.stringify(lq);

  // Load the overview and the first page together whenever the query changes.
  useEffect(() => {
    const mine = ++seq.current;
    setOverview(null);
    setRows(null);
    setCursor(undefined);
    setPaging(false);
    setError('');
    api.get<LogsOverview>('/logs/overview' + query(overviewParams(lq))).then(
      (ov) => {
        if (mine !== seq.current) return;
        setOverview(ov);
        setKnownLevels(ov.levels ?? {});
      },
      (err) => mine === seq.current && setError(errorText(err)),
    );
    api.get<LogsResult>('/logs' + query(searchParams(lq))).then(
      (r) => {
        if (mine !== seq.current) return;
        setRows(r.rows ?? []);
        setCursor(r.next_before || undefined);
      },
      (err) => mine === seq.current && setError(errorText(err)),
    );
  }, [key, tick]);

  const loadMore = useCallback(() => {
    if (!cursor || paging || !rows) return;
    const mine = seq.current;
    setPaging(true);
    api.get<LogsResult>('/logs' + query(searchParams(lq, cursor))).then(
      (r) => {
        if (mine !== seq.current) return;
        setRows((old) => (old ?? []).concat(r.rows ?? []));
        setCursor(r.next_before || undefined);
        setPaging(false);
      },
      // A failed further page is dropped; the cursor stays so scrolling tries again.
      () => mine === seq.current && setPaging(false),
    );
  }, [cursor, paging, rows, lq]);

  // Live tail: one project in scope, no fixed window, not paused.
  const tailProject = scope.projects.length === 1 && !fixed ? scope.projects[0] : null;
  const tailing = !!tailProject && live;
  const liveFilter = useMemo(
    () => ({ levelsSent, selectedLevels: levels, releases, q, envs: scope.envs }),
    [key, levels, releases],
  );

  useEffect(() => {
    if (!tailing || !tailProject) return;
    let es: EventSource | null = null;
    let closed = false;
    let pending: LogLine[] = [];
    let flushTimer: ReturnType<typeof setTimeout> | null = null;
    let retry: ReturnType<typeof setTimeout> | null = null;

    const flush = () => {
      flushTimer = null;
      const batch = pending;
      pending = [];
      const old = rowsRef.current;
      if (!batch.length || !old) return;
      const next = prependLive(old, batch);
      rowsRef.current = next.rows;
      setRows(next.rows);
      if (next.cursor !== undefined) setCursor(next.cursor);
    };

    // Consecutive refused opens; a stream that keeps being refused (the
    // project was deleted, the session ended) is given up after a few tries.
    let refused = 0;
    const connect = () => {
      const url = `/api/projects/${encodeURIComponent(tailProject)}/tail` + query({ access_token: api.accessToken ?? '' });
      es = new EventSource(url);
      es.addEventListener('log', (ev) => {
        let line: LogLine;
        try {
          line = JSON.parse((ev as MessageEvent).data);
        } catch {
          return;
        }
        if (!line || typeof line !== 'object' || typeof line.ts !== 'number' || typeof line.message !== 'string') return;
        if (!liveLineMatches(line, liveFilter)) return;
        pending.push(line);
        if (!flushTimer) flushTimer = setTimeout(flush, LIVE_FLUSH_MS);
      });
      es.onopen = () => {
        refused = 0;
      };
      es.onerror = () => {
        // A stream refused outright (expired token, node restarted) is opened
        // again with a fresh token; transient drops reconnect by themselves.
        if (es?.readyState !== EventSource.CLOSED || closed) return;
        es = null;
        if (++refused > 3) return;
        retry = setTimeout(() => {
          if (closed) return;
          api.refresh().then(() => !closed && connect());
        }, 3000);
      };
    };
    connect();
    return () => {
      closed = true;
      es?.close();
      if (flushTimer) clearTimeout(flushTimer);
      if (retry) clearTimeout(retry);
    };
  }, [tailing, tailProject, liveFilter]);

  const showProject = scope.projects.length !== 1;
  const index = open && rows ? rows.indexOf(open) : -1;
  const onPrev = index > 0 && rows ? () => setOpen(rows[index - 1]) : null;
  const onNext = index >= 0 && rows && index < rows.length - 1 ? () => setOpen(rows[index + 1]) : null;

  const startRailDrag = (e: React.PointerEvent) => {
    e.preventDefault();
    const x0 = e.clientX;
    const w0 = rail;
    let last = w0;
    const move = (ev: PointerEvent) => {
      last = clampRail(w0 + ev.clientX - x0);
      setRail(last);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      saveRail(storage(), last);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const onZoom = useCallback((w: Win) => setFixed(w), []);

  const footer =
    rows && rows.length > 0 ? (
      <div className={s.footer}>
        {paging && <Spinner size="extra-tiny" />}
        {cursor ? 'scroll for more' : `end of window — ${thousands(rows.length)} lines shown`}
      </div>
    ) : null;

  return (
    <div className={p.page}>
      <div className={s.heading}>
        <Text as="h1" className={s.title}>
          {overview ? `${thousands(overview.total)} results` : 'Logs'}
        </Text>
        {tailing && (
          <span className={s.live} aria-label="live">
            <span className={s.dot} />
            live
          </span>
        )}
        <span className={p.grow} />
        <Input className={s.search} contentBefore={<SearchRegular />} placeholder="Message contains…" value={typed} onChange={(_, d) => setTyped(d.value)} aria-label="Message contains" />
        <Button icon={<ZoomOutRegular />} disabled={!fixed} onClick={() => fixed && setFixed(zoomOut(fixed, Date.now()))}>
          Zoom out
        </Button>
        {fixed && (
          <Tooltip content="Remove the window" relationship="description">
            <Button className={s.chip} size="small" appearance="outline" icon={<DismissRegular />} iconPosition="after" onClick={() => setFixed(null)}>
              {dayMinute(fixed.from)} – {dayMinute(fixed.to)}
            </Button>
          </Tooltip>
        )}
        <ReloadButton onClick={() => setTick((t) => t + 1)} />
      </div>
      <ErrorBar text={error} />
      <div className={s.body}>
        <div style={{ width: rail, flex: `0 0 ${rail}px`, display: 'flex', minHeight: 0 }}>
          <FilterRail overview={overview} dark={dark} levels={levels} onLevels={setLevels} releases={releases} onReleases={setReleases} expanded={expanded} onExpanded={setExpanded} />
        </div>
        <div
          className={s.handle}
          role="separator"
          aria-orientation="vertical"
          aria-label="Resize filters"
          aria-valuenow={rail}
          onPointerDown={startRailDrag}
          onDoubleClick={() => {
            setRail(RAIL_DEFAULT);
            saveRail(storage(), RAIL_DEFAULT);
          }}
        />
        <div className={s.main}>
          <div className={s.card}>
            <Button className={s.pill} size="small" shape="circular" icon={live ? <PauseRegular /> : <PlayRegular />} onClick={() => setLive((v) => !v)}>
              {live ? 'Pause live tail' : 'Resume live tail'}
            </Button>
            <div style={{ paddingTop: 28 }}>
              <Histogram overview={overview} dark={dark} onZoom={onZoom} />
            </div>
          </div>
          <div className={s.tableCard}>
            {!rows ? (
              <div className={s.center}>
                <Spinner size="small" />
              </div>
            ) : rows.length === 0 ? (
              <div className={s.empty}>No log lines match.</div>
            ) : (
              <LogTable rows={rows} showProject={showProject} active={open} onOpen={setOpen} onEnd={loadMore} footer={footer} />
            )}
          </div>
        </div>
      </div>
      {open && (
        <LineDrawer
          line={open}
          scopeProject={scope.projects.length === 1 ? scope.projects[0] : undefined}
          onPrev={onPrev}
          onNext={onNext}
          onOpen={setOpen}
          onClose={() => setOpen(null)}
        />
      )}
    </div>
  );
}
