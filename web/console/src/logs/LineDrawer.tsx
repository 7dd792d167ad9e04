import {
  Badge,
  Button,
  DrawerBody,
  DrawerFooter,
  DrawerHeader,
  DrawerHeaderTitle,
  Input,
  OverlayDrawer,
  Spinner,
  Tab,
  TabList,
  Tooltip,
  makeStyles,
  mergeClasses,
  tokens,
} from '@fluentui/react-components';
import { ChevronDownRegular, ChevronUpRegular, DismissRegular, SearchRegular } from '@fluentui/react-icons';
import { useEffect, useRef, useState } from 'react';
import { api, query } from '../api/client';
import type { LogLine, LogsResult } from '../api/types';
import { flattenText } from '../lib/flatten';
import { relTime, shortStamp } from '../lib/format';
import { CopyButton, LevelBadge } from '../ui';
import { lineJSON } from './query';

const HOUR = 3_600_000;

const useStyles = makeStyles({
  head: { display: 'flex', alignItems: 'center', gap: '8px', flexWrap: 'wrap' },
  when: { fontFamily: tokens.fontFamilyMonospace, fontSize: tokens.fontSizeBase300 },
  rel: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  body: { display: 'flex', flexDirection: 'column', gap: '12px', paddingBottom: '16px' },
  message: {
    maxHeight: '28vh',
    overflow: 'auto',
    whiteSpace: 'pre-wrap',
    wordBreak: 'break-word',
    fontFamily: tokens.fontFamilyMonospace,
    fontSize: tokens.fontSizeBase300,
    padding: '10px 12px',
    borderRadius: tokens.borderRadiusMedium,
    backgroundColor: tokens.colorNeutralBackground3,
  },
  badges: { display: 'flex', gap: '6px', flexWrap: 'wrap', alignItems: 'center' },
  kv: { display: 'grid', gridTemplateColumns: 'minmax(140px, max-content) 1fr', columnGap: '16px', rowGap: '2px', fontFamily: tokens.fontFamilyMonospace, fontSize: tokens.fontSizeBase200 },
  key: { color: tokens.colorNeutralForeground3, wordBreak: 'break-all' },
  val: { wordBreak: 'break-all' },
  raw: { margin: 0, whiteSpace: 'pre-wrap', wordBreak: 'break-word', fontFamily: tokens.fontFamilyMonospace, fontSize: tokens.fontSizeBase200, padding: '10px 12px', borderRadius: tokens.borderRadiusMedium, backgroundColor: tokens.colorNeutralBackground3 },
  note: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200, padding: '8px 0' },
  ctxRow: { display: 'flex', gap: '8px', alignItems: 'center', padding: '3px 6px', fontSize: tokens.fontSizeBase200, cursor: 'pointer', borderRadius: tokens.borderRadiusSmall, ':hover': { backgroundColor: tokens.colorNeutralBackground1Hover } },
  ctxSelf: { backgroundColor: tokens.colorBrandBackground2, cursor: 'default', ':hover': { backgroundColor: tokens.colorBrandBackground2 } },
  ctxMsg: { flex: '1 1 auto', minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' },
  foot: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
});

type TabValue = 'props' | 'raw' | 'ctx';

interface Props {
  line: LogLine;
  /** The project of the line when the table holds one project only. */
  scopeProject: string | undefined;
  onPrev: (() => void) | null;
  onNext: (() => void) | null;
  onOpen: (line: LogLine) => void;
  onClose: () => void;
}

function inTextField(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el) return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable;
}

export function LineDrawer({ line, scopeProject, onPrev, onNext, onOpen, onClose }: Props) {
  const s = useStyles();
  const [tab, setTab] = useState<TabValue>('props');
  const [search, setSearch] = useState('');
  // Neighbouring lines are fetched once per line while the drawer is open.
  const contextCache = useRef(new Map<string, LogLine[]>());
  const project = line.project_name || scopeProject;
  const json = lineJSON(line, project);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (inTextField(e.target) || e.altKey || e.ctrlKey || e.metaKey) return;
      if ((e.key === 'ArrowUp' || e.key === 'k') && onPrev) {
        e.preventDefault();
        onPrev();
      } else if ((e.key === 'ArrowDown' || e.key === 'j') && onNext) {
        e.preventDefault();
        onNext();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onPrev, onNext]);

  useEffect(() => {
    if (tab === 'ctx' && !project) setTab('props');
  }, [tab, project]);

  const props = flattenText(line.fields);
  const needle = search.toLowerCase();
  const kept = needle ? props.filter(([k, v]) => `${k} ${v}`.toLowerCase().includes(needle)) : props;

  return (
    <OverlayDrawer open position="end" size="large" onOpenChange={(_, d) => !d.open && onClose()} aria-label="Log line">
      <DrawerHeader>
        <DrawerHeaderTitle
          action={
            <span className={s.head}>
              <Tooltip content="Previous line (↑ or k)" relationship="label">
                <Button appearance="subtle" icon={<ChevronUpRegular />} disabled={!onPrev} onClick={() => onPrev?.()} />
              </Tooltip>
              <Tooltip content="Next line (↓ or j)" relationship="label">
                <Button appearance="subtle" icon={<ChevronDownRegular />} disabled={!onNext} onClick={() => onNext?.()} />
              </Tooltip>
              <Tooltip content="Close (Esc)" relationship="label">
                <Button appearance="subtle" icon={<DismissRegular />} onClick={onClose} />
              </Tooltip>
            </span>
          }
        >
          <span className={s.head}>
            <LevelBadge level={line.level} />
            <span className={s.when}>{shortStamp(line.ts, true)}</span>
            <span className={s.rel}>{relTime(line.ts)}</span>
          </span>
        </DrawerHeaderTitle>
      </DrawerHeader>
      <DrawerBody>
        <div className={s.body}>
          <div className={s.message}>{line.message}</div>
          <div className={s.badges}>
            {line.service && <Badge appearance="outline">service: {line.service}</Badge>}
            {project && <Badge appearance="outline">project: {project}</Badge>}
            {line.environment && <Badge appearance="outline">env: {line.environment}</Badge>}
            {line.release && <Badge appearance="outline">release: {line.release}</Badge>}
            {line.trace_id && <Badge appearance="outline">trace: {line.trace_id}</Badge>}
            <span style={{ flex: '1 1 auto' }} />
            <CopyButton text={json} label="Copy JSON" />
          </div>
          <TabList selectedValue={tab} onTabSelect={(_, d) => setTab(d.value as TabValue)} size="small">
            <Tab value="props">Properties</Tab>
            <Tab value="raw">Raw</Tab>
            <Tab value="ctx" disabled={!project}>
              Surrounding context
            </Tab>
          </TabList>
          {tab === 'props' &&
            (props.length === 0 ? (
              <div className={s.note}>This line carries no structured fields.</div>
            ) : (
              <>
                <Input contentBefore={<SearchRegular />} placeholder="Search properties by key or value…" value={search} onChange={(_, d) => setSearch(d.value)} size="small" />
                {kept.length === 0 ? (
                  <div className={s.note}>No property matches.</div>
                ) : (
                  <div className={s.kv}>
                    {kept.map(([k, v]) => (
                      <Pair key={k} k={k} v={v} kc={s.key} vc={s.val} />
                    ))}
                  </div>
                )}
              </>
            ))}
          {tab === 'raw' && <pre className={s.raw}>{json}</pre>}
          {tab === 'ctx' && project && <Context line={line} project={project} onOpen={onOpen} cache={contextCache.current} />}
        </div>
      </DrawerBody>
      <DrawerFooter>
        <span className={s.foot}>↑ or k: previous line · ↓ or j: next line · Esc: close</span>
      </DrawerFooter>
    </OverlayDrawer>
  );
}

function Pair({ k, v, kc, vc }: { k: string; v: string; kc: string; vc: string }) {
  return (
    <>
      <span className={kc}>{k}</span>
      <span className={vc}>{v}</span>
    </>
  );
}

function Context({ line, project, onOpen, cache }: { line: LogLine; project: string; onOpen: (l: LogLine) => void; cache: Map<string, LogLine[]> }) {
  const s = useStyles();
  const key = `${project}\u0000${line.ts}\u0000${line.message}`;
  const [lines, setLines] = useState<LogLine[] | null>(() => cache.get(key) ?? null);
  const current = useRef(key);

  useEffect(() => {
    current.current = key;
    const cached = cache.get(key);
    if (cached) {
      setLines(cached);
      return;
    }
    setLines(null);
    const base = { projects: project, envs: '', limit: 25 };
    const before = api.get<LogsResult>('/logs' + query({ ...base, from: line.ts - HOUR, to: line.ts })).then(
      (r) => (r.rows ?? []).slice().reverse(),
      () => [] as LogLine[],
    );
    const after = api.get<LogsResult>('/logs' + query({ ...base, from: line.ts + 1, to: line.ts + HOUR, dir: 'asc' })).then(
      (r) => r.rows ?? [],
      () => [] as LogLine[],
    );
    Promise.all([before, after]).then(([a, b]) => {
      const all = a.concat(b);
      cache.set(key, all);
      if (current.current === key) setLines(all);
    });
  }, [key, line.ts, project, cache]);

  if (!lines) return <Spinner size="small" />;
  if (lines.length === 0) return <div className={s.note}>No neighboring lines within an hour.</div>;
  return (
    <div role="list" aria-label="Surrounding lines">
      {lines.map((l, i) => {
        const self = l.ts === line.ts && l.message === line.message;
        return (
          <div key={i} role="listitem" aria-current={self ? 'true' : undefined} className={mergeClasses(s.ctxRow, self && s.ctxSelf)} onClick={self ? undefined : () => onOpen({ ...l, project_name: l.project_name || project })}>
            <span className={s.rel} style={{ fontFamily: tokens.fontFamilyMonospace }}>
              {shortStamp(l.ts, true)}
            </span>
            <LevelBadge level={l.level} />
            <span className={s.ctxMsg}>{l.message}</span>
          </div>
        );
      })}
    </div>
  );
}
