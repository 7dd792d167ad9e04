import { memo } from 'react';
import { Button, Checkbox, Text, makeStyles, tokens } from '@fluentui/react-components';
import type { LogsOverview } from '../api/types';
import { compactCount } from '../lib/format';
import { DISPLAY_LEVELS, type DisplayLevel, LEVEL_COLORS, perDisplayLevel } from './levels';

const SHOWN_RELEASES = 12;

const useStyles = makeStyles({
  rail: { display: 'flex', flexDirection: 'column', gap: '4px', overflowY: 'auto', overflowX: 'hidden', padding: '8px 8px 8px 0', minHeight: 0 },
  title: { fontWeight: tokens.fontWeightSemibold, fontSize: tokens.fontSizeBase300, padding: '0 0 4px 6px' },
  group: { fontSize: tokens.fontSizeBase200, fontWeight: tokens.fontWeightSemibold, color: tokens.colorNeutralForeground3, padding: '10px 0 2px 6px', textTransform: 'uppercase', letterSpacing: '0.04em' },
  item: { display: 'flex', alignItems: 'center', minWidth: 0 },
  label: { display: 'flex', alignItems: 'center', gap: '6px', minWidth: 0, flex: '1 1 auto' },
  name: { overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap', flex: '1 1 auto', minWidth: 0 },
  count: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200, fontVariantNumeric: 'tabular-nums', paddingRight: '4px' },
  swatch: { width: '10px', height: '10px', borderRadius: '2px', flex: '0 0 auto' },
  none: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200, padding: '4px 6px' },
  more: { alignSelf: 'flex-start', minWidth: 0 },
});

interface Props {
  overview: LogsOverview | null;
  dark: boolean;
  levels: ReadonlySet<DisplayLevel>;
  onLevels: (next: Set<DisplayLevel>) => void;
  releases: ReadonlySet<string>;
  onReleases: (next: Set<string>) => void;
  expanded: boolean;
  onExpanded: (v: boolean) => void;
}

function toggle<T>(set: ReadonlySet<T>, v: T): Set<T> {
  const next = new Set(set);
  if (next.has(v)) next.delete(v);
  else next.add(v);
  return next;
}

export const FilterRail = memo(function FilterRail(props: Props) {
  const s = useStyles();
  const counts = perDisplayLevel(props.overview?.levels);
  const releases = Object.entries(props.overview?.releases ?? {})
    .filter(([name]) => name !== '')
    .sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1));
  const shown = props.expanded ? releases : releases.slice(0, SHOWN_RELEASES);
  const hidden = releases.length - SHOWN_RELEASES;

  return (
    <div className={s.rail} role="region" aria-label="Filters">
      <Text className={s.title}>Filters</Text>
      <div className={s.group}>Level</div>
      {DISPLAY_LEVELS.map((l) => (
        <div key={l} className={s.item}>
          <Checkbox
            size="medium"
            checked={props.levels.has(l)}
            onChange={() => props.onLevels(toggle(props.levels, l))}
            label={
              <span className={s.label}>
                <span className={s.swatch} style={{ backgroundColor: props.dark ? LEVEL_COLORS[l].dark : LEVEL_COLORS[l].light }} />
                <span className={s.name}>{l}</span>
              </span>
            }
            aria-label={l}
          />
          <span style={{ flex: '1 1 auto' }} />
          <span className={s.count}>{compactCount(counts[l])}</span>
        </div>
      ))}
      <div className={s.group}>Release</div>
      <div className={s.item}>
        <Checkbox checked={props.releases.size === 0} onChange={() => props.onReleases(new Set())} label="All Releases" />
      </div>
      {releases.length === 0 && <div className={s.none}>no releases yet</div>}
      {shown.map(([name, n]) => (
        <div key={name} className={s.item} title={name}>
          <Checkbox checked={props.releases.has(name)} onChange={() => props.onReleases(toggle(props.releases, name))} label={<span className={s.name}>{name}</span>} aria-label={name} />
          <span style={{ flex: '1 1 auto' }} />
          <span className={s.count}>{compactCount(n)}</span>
        </div>
      ))}
      {hidden > 0 && (
        <Button appearance="transparent" size="small" className={s.more} onClick={() => props.onExpanded(!props.expanded)}>
          {props.expanded ? 'show less' : `+${hidden} more`}
        </Button>
      )}
    </div>
  );
});
