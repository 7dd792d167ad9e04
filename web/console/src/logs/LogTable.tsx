// The log table renders only the rows in view, so that 800 rows and a busy
// live tail stay cheap; column widths are dragged in the header.

import { makeStyles, mergeClasses, tokens } from '@fluentui/react-components';
import { memo, useCallback, useEffect, useRef, useState } from 'react';
import type { LogLine } from '../api/types';
import { shortStamp } from '../lib/format';
import { LevelBadge } from '../ui';

const ROW = 30;
const OVERSCAN = 12;

const useStyles = makeStyles({
  scroller: { flex: '1 1 auto', minHeight: 0, overflow: 'auto', position: 'relative' },
  header: {
    position: 'sticky',
    top: 0,
    zIndex: 1,
    display: 'flex',
    height: '32px',
    alignItems: 'stretch',
    backgroundColor: tokens.colorNeutralBackground1,
    borderBottom: `1px solid ${tokens.colorNeutralStroke2}`,
    fontWeight: tokens.fontWeightSemibold,
    fontSize: tokens.fontSizeBase200,
  },
  th: { position: 'relative', display: 'flex', alignItems: 'center', padding: '0 8px', flex: '0 0 auto', overflow: 'hidden', whiteSpace: 'nowrap' },
  grip: {
    position: 'absolute',
    right: 0,
    top: '6px',
    bottom: '6px',
    width: '6px',
    cursor: 'col-resize',
    borderRight: `2px solid ${tokens.colorNeutralStroke2}`,
    ':hover': { borderRightColor: tokens.colorBrandStroke1 },
  },
  row: {
    height: `${ROW}px`,
    display: 'flex',
    alignItems: 'center',
    cursor: 'pointer',
    borderBottom: `1px solid ${tokens.colorNeutralStroke3}`,
    fontSize: tokens.fontSizeBase200,
    ':hover': { backgroundColor: tokens.colorNeutralBackground1Hover },
  },
  active: { backgroundColor: tokens.colorNeutralBackground1Selected },
  td: { padding: '0 8px', flex: '0 0 auto', overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' },
  msg: { flex: '1 1 auto', minWidth: '120px' },
  mono: { fontFamily: tokens.fontFamilyMonospace },
});

export type Column = 'ts' | 'level' | 'service' | 'project';

const WITH_PROJECT: Column[] = ['ts', 'level', 'service', 'project'];
const WITHOUT_PROJECT: Column[] = ['ts', 'level', 'service'];
const DEFAULT_WIDTHS: Record<Column, number> = { ts: 190, level: 90, service: 130, project: 130 };
const TITLES: Record<Column, string> = { ts: 'Timestamp', level: 'Level', service: 'Service', project: 'Project' };

interface Props {
  rows: LogLine[];
  showProject: boolean;
  active: LogLine | null;
  onOpen: (line: LogLine) => void;
  onEnd: () => void;
  footer: React.ReactNode;
}

export function LogTable({ rows, showProject, active, onOpen, onEnd, footer }: Props) {
  const s = useStyles();
  const ref = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewH, setViewH] = useState(600);
  const [widths, setWidths] = useState(DEFAULT_WIDTHS);
  const cols = showProject ? WITH_PROJECT : WITHOUT_PROJECT;

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setViewH(el.clientHeight));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const onEndRef = useRef(onEnd);
  onEndRef.current = onEnd;
  const check = useCallback(() => {
    const el = ref.current;
    if (el && el.scrollTop + el.clientHeight >= el.scrollHeight - ROW * 4) onEndRef.current();
  }, []);

  // A short page may not fill the view; then the end is already in view. Only
  // new rows trigger this, so a failed page is retried by scrolling, not in a loop.
  useEffect(check, [rows.length, check]);

  const startResize = (col: Column, e: React.PointerEvent) => {
    e.preventDefault();
    const x0 = e.clientX;
    const w0 = widths[col];
    const move = (ev: PointerEvent) => setWidths((w) => ({ ...w, [col]: Math.max(50, w0 + ev.clientX - x0) }));
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const first = Math.max(0, Math.floor(scrollTop / ROW) - OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((scrollTop + viewH) / ROW) + OVERSCAN);
  const visible = rows.slice(first, last);

  return (
    <div
      ref={ref}
      className={s.scroller}
      onScroll={(e) => {
        setScrollTop((e.target as HTMLDivElement).scrollTop);
        check();
      }}
      role="table"
      aria-label="Log lines"
      aria-rowcount={rows.length}
    >
      <div className={s.header} role="row">
        {cols.map((c) => (
          <div key={c} className={s.th} style={{ width: widths[c] }} role="columnheader">
            {TITLES[c]}
            <span className={s.grip} onPointerDown={(e) => startResize(c, e)} onDoubleClick={() => setWidths((w) => ({ ...w, [c]: DEFAULT_WIDTHS[c] }))} aria-hidden />
          </div>
        ))}
        <div className={mergeClasses(s.th, s.msg)} role="columnheader">
          Message
        </div>
      </div>
      <div style={{ height: rows.length * ROW, position: 'relative' }}>
        <div style={{ position: 'absolute', left: 0, right: 0, top: first * ROW }}>
          {visible.map((line) => (
            <Row key={rowKey(line)} line={line} cols={cols} widths={widths} active={line === active} onOpen={onOpen} />
          ))}
        </div>
      </div>
      {footer}
    </div>
  );
}

// Rows are keyed by the line itself, so that lines arriving on top of the
// table mount alone while the rows already shown are kept as they are.
const keys = new WeakMap<LogLine, number>();
let nextKey = 0;
function rowKey(line: LogLine): number {
  let k = keys.get(line);
  if (k === undefined) {
    k = ++nextKey;
    keys.set(line, k);
  }
  return k;
}

const Row = memo(function Row({
  line,
  cols,
  widths,
  active,
  onOpen,
}: {
  line: LogLine;
  cols: Column[];
  widths: Record<Column, number>;
  active: boolean;
  onOpen: (l: LogLine) => void;
}) {
  const s = useStyles();
  const cell = (c: Column) => {
    switch (c) {
      case 'ts':
        return <span className={s.mono}>{shortStamp(line.ts, true)}</span>;
      case 'level':
        return <LevelBadge level={line.level} />;
      case 'service':
        return line.service || '—';
      case 'project':
        return line.project_name || '—';
    }
  };
  return (
    <div className={mergeClasses(s.row, active && s.active)} role="row" onClick={() => onOpen(line)}>
      {cols.map((c) => (
        <div key={c} className={s.td} style={{ width: widths[c] }} role="cell">
          {cell(c)}
        </div>
      ))}
      <div className={mergeClasses(s.td, s.msg)} role="cell" title={line.message.length > 120 ? undefined : line.message}>
        {line.message}
      </div>
    </div>
  );
});
