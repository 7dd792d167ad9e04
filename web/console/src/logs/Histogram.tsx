import { Spinner, makeStyles, tokens } from '@fluentui/react-components';
import { memo, useEffect, useMemo, useRef, useState } from 'react';
import type { LogsOverview } from '../api/types';
import { clock, monthDay, shortStamp, thousands } from '../lib/format';
import { DISPLAY_LEVELS, type DisplayLevel, LEVEL_COLORS, STACK_ORDER, perDisplayLevel } from './levels';
import { PLOT, axisLabel, labelEvery, scaleTop, slotAt, slotOf, zoomToBuckets } from './histogram';

const useStyles = makeStyles({
  wrap: { position: 'relative', userSelect: 'none' },
  svg: { display: 'block', cursor: 'crosshair', touchAction: 'none' },
  empty: { position: 'absolute', left: `${PLOT.left}px`, right: `${PLOT.right}px`, top: `${PLOT.top}px`, height: `${PLOT.height}px`, display: 'grid', placeItems: 'center', color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200, pointerEvents: 'none' },
  spin: { height: `${PLOT.top + PLOT.height + PLOT.bottom}px`, display: 'grid', placeItems: 'center' },
  tip: {
    position: 'absolute',
    pointerEvents: 'none',
    zIndex: 2,
    padding: '6px 8px',
    borderRadius: tokens.borderRadiusMedium,
    backgroundColor: tokens.colorNeutralBackground1,
    boxShadow: tokens.shadow8,
    border: `1px solid ${tokens.colorNeutralStroke2}`,
    fontSize: tokens.fontSizeBase200,
    whiteSpace: 'nowrap',
  },
  tipRow: { display: 'flex', alignItems: 'center', gap: '6px' },
  swatch: { width: '8px', height: '8px', borderRadius: '2px', display: 'inline-block' },
  hint: { fontSize: tokens.fontSizeBase100, color: tokens.colorNeutralForeground3, textAlign: 'right', paddingRight: `${PLOT.right}px` },
});

interface Props {
  overview: LogsOverview | null;
  dark: boolean;
  onZoom: (w: { from: number; to: number }) => void;
}

function timeLabel(ms: number, interval: number): string {
  if (interval >= 86_400_000) return monthDay(ms);
  if (interval >= 3_600_000) return `${monthDay(ms)} ${clock(ms, false)}`;
  if (interval >= 60_000) return clock(ms, false);
  return clock(ms, true);
}

/** Path of a bar segment with rounded upper corners. */
function topRounded(x: number, y: number, w: number, h: number, r: number): string {
  const rr = Math.min(r, w / 2, h);
  return `M${x},${y + h}V${y + rr}Q${x},${y} ${x + rr},${y}H${x + w - rr}Q${x + w},${y} ${x + w},${y + rr}V${y + h}Z`;
}

export const Histogram = memo(function Histogram({ overview, dark, onZoom }: Props) {
  const s = useStyles();
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [hover, setHover] = useState<{ i: number; x: number } | null>(null);
  const [drag, setDrag] = useState<{ a: number; b: number } | null>(null);

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    setWidth(el.clientWidth);
    return () => ro.disconnect();
  }, []);

  const model = useMemo(() => {
    if (!overview) return null;
    const buckets = overview.buckets.map((b) => {
      const per = perDisplayLevel(b.levels);
      const total = DISPLAY_LEVELS.reduce((n, l) => n + per[l], 0);
      return { ts: b.ts, per, total };
    });
    const max = buckets.reduce((m, b) => Math.max(m, b.total), 0);
    return { buckets, max, top: scaleTop(max), interval: overview.interval };
  }, [overview]);

  const height = PLOT.top + PLOT.height + PLOT.bottom;
  const color = (l: DisplayLevel) => (dark ? LEVEL_COLORS[l].dark : LEVEL_COLORS[l].light);
  const grid = dark ? 'rgba(255,255,255,0.12)' : 'rgba(0,0,0,0.10)';
  const text = dark ? '#adadad' : '#616161';

  const bars = useMemo(() => {
    if (!model || width === 0) return null;
    const n = model.buckets.length;
    const every = labelEvery(n);
    const base = PLOT.top + PLOT.height;
    const out: React.ReactNode[] = [];
    model.buckets.forEach((b, i) => {
      const slot = slotOf(i, n, width);
      if (i % every === 0)
        out.push(
          <text key={`l${i}`} x={slot.x + slot.width / 2} y={height - 5} textAnchor="middle" fontSize="10" fill={text}>
            {timeLabel(b.ts, model.interval)}
          </text>,
        );
      if (b.total === 0) return;
      const segs = STACK_ORDER.filter((l) => b.per[l] > 0);
      let y = base;
      segs.forEach((l, k) => {
        const h = Math.max(1, (b.per[l] / model.top) * PLOT.height);
        const isTop = k === segs.length - 1;
        const gap = !isTop && h > 3 ? 2 : 0;
        y -= h;
        if (isTop) out.push(<path key={`b${i}${l}`} d={topRounded(slot.barX, y, slot.barWidth, h, 4)} fill={color(l)} />);
        else out.push(<rect key={`b${i}${l}`} x={slot.barX} y={y} width={slot.barWidth} height={h - gap} fill={color(l)} />);
      });
    });
    return out;
  }, [model, width, dark]);

  if (!overview || !model) {
    return (
      <div ref={ref} className={s.wrap}>
        <div className={s.spin}>
          <Spinner size="small" />
        </div>
      </div>
    );
  }

  const n = model.buckets.length;
  const idxAt = (e: React.PointerEvent) => {
    const rect = (e.currentTarget as Element).getBoundingClientRect();
    const x = e.clientX - rect.left;
    return { i: slotAt(x, n, width), x };
  };

  const sel = drag && n > 0 ? { lo: Math.min(drag.a, drag.b), hi: Math.max(drag.a, drag.b) } : null;
  const hb = hover && !drag ? model.buckets[hover.i] : null;

  return (
    <div ref={ref} className={s.wrap}>
      <svg
        className={s.svg}
        width={width}
        height={height}
        role="img"
        aria-label="Log volume by level"
        onPointerDown={(e) => {
          if (n === 0) return;
          (e.currentTarget as Element).setPointerCapture(e.pointerId);
          const { i } = idxAt(e);
          setDrag({ a: i, b: i });
        }}
        onPointerMove={(e) => {
          if (n === 0) return;
          const h = idxAt(e);
          setHover(h);
          if (drag) setDrag({ a: drag.a, b: h.i });
        }}
        onPointerUp={() => {
          if (drag) {
            onZoom(zoomToBuckets(model.buckets.map((b) => b.ts), model.interval, drag.a, drag.b));
            setDrag(null);
          }
        }}
        onPointerLeave={() => !drag && setHover(null)}
      >
        {[model.top, model.top / 2].map((v) => {
          const y = PLOT.top + PLOT.height - (v / model.top) * PLOT.height;
          return (
            <g key={v}>
              <line x1={PLOT.left} x2={width - PLOT.right} y1={y} y2={y} stroke={grid} strokeDasharray="3 3" />
              <text x={PLOT.left - 6} y={y + 3} textAnchor="end" fontSize="10" fill={text}>
                {axisLabel(v)}
              </text>
            </g>
          );
        })}
        <line x1={PLOT.left} x2={width - PLOT.right} y1={PLOT.top + PLOT.height} y2={PLOT.top + PLOT.height} stroke={grid} />
        {sel && (
          <rect
            x={slotOf(sel.lo, n, width).x}
            y={PLOT.top}
            width={slotOf(sel.hi, n, width).x + slotOf(sel.hi, n, width).width - slotOf(sel.lo, n, width).x}
            height={PLOT.height}
            fill={dark ? 'rgba(120,160,255,0.18)' : 'rgba(15,108,189,0.12)'}
          />
        )}
        {hover && !drag && n > 0 && (
          <rect x={slotOf(hover.i, n, width).x} y={PLOT.top} width={slotOf(hover.i, n, width).width} height={PLOT.height} fill={dark ? 'rgba(255,255,255,0.05)' : 'rgba(0,0,0,0.04)'} />
        )}
        {bars}
      </svg>
      {model.max === 0 && <div className={s.empty}>No log lines in this window</div>}
      {hb && (
        <div className={s.tip} style={{ left: Math.min(Math.max(0, hover!.x + 12), Math.max(0, width - 200)), top: 4 }} role="tooltip">
          <div>
            {shortStamp(hb.ts)} – {shortStamp(hb.ts + model.interval)}
          </div>
          {hb.total === 0 ? (
            <div>no lines</div>
          ) : (
            <>
              {DISPLAY_LEVELS.filter((l) => hb.per[l] > 0).map((l) => (
                <div key={l} className={s.tipRow}>
                  <span className={s.swatch} style={{ backgroundColor: color(l) }} />
                  {thousands(hb.per[l])} {l}
                </div>
              ))}
              <div>
                <b>{thousands(hb.total)}</b> total
              </div>
            </>
          )}
        </div>
      )}
      <div className={s.hint}>drag to zoom</div>
    </div>
  );
});
