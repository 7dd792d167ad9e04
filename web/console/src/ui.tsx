// Small pieces shared by the pages: headings, error bars, badges, empty states.

import { Badge, Button, MessageBar, MessageBarBody, Spinner, Text, Tooltip, makeStyles, tokens } from '@fluentui/react-components';
import { ArrowClockwiseRegular, CopyRegular } from '@fluentui/react-icons';
import { type ReactNode, useState } from 'react';
import { levelColor, statusColor } from './lib/format';

export const usePageStyles = makeStyles({
  page: { display: 'flex', flexDirection: 'column', gap: '12px', padding: '16px 20px', height: '100%', minHeight: 0, overflow: 'hidden' },
  scroll: { flex: '1 1 auto', minHeight: 0, overflow: 'auto' },
  heading: { display: 'flex', alignItems: 'center', gap: '8px', flexWrap: 'wrap', minHeight: '32px' },
  title: { fontSize: tokens.fontSizeBase500, fontWeight: tokens.fontWeightSemibold },
  grow: { flex: '1 1 auto' },
  muted: { color: tokens.colorNeutralForeground3 },
  mono: { fontFamily: tokens.fontFamilyMonospace, fontSize: tokens.fontSizeBase200 },
  footer: { padding: '10px 4px', color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200, display: 'flex', gap: '8px', alignItems: 'center' },
  empty: { padding: '40px 12px', textAlign: 'center', color: tokens.colorNeutralForeground3 },
  center: { padding: '40px', display: 'grid', placeItems: 'center' },
  ellipsis: { overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' },
});

export function Heading({ title, children }: { title: ReactNode; children?: ReactNode }) {
  const s = usePageStyles();
  return (
    <div className={s.heading}>
      <Text as="h1" className={s.title} style={{ margin: 0 }}>
        {title}
      </Text>
      {children}
    </div>
  );
}

export function ReloadButton({ onClick }: { onClick: () => void }) {
  return (
    <Tooltip content="Reload" relationship="label">
      <Button appearance="subtle" icon={<ArrowClockwiseRegular />} onClick={onClick} />
    </Tooltip>
  );
}

export function ErrorBar({ text }: { text: string }) {
  if (!text) return null;
  return (
    <MessageBar intent="error" role="alert">
      <MessageBarBody>{text}</MessageBarBody>
    </MessageBar>
  );
}

export function Loading({ label }: { label?: string }) {
  const s = usePageStyles();
  return (
    <div className={s.center}>
      <Spinner label={label} />
    </div>
  );
}

export function LevelBadge({ level }: { level: string }) {
  return (
    <Badge appearance="tint" color={levelColor(level)} shape="rounded">
      {level}
    </Badge>
  );
}

export function StatusBadge({ status }: { status: string }) {
  return (
    <Badge appearance="filled" color={statusColor(status)} shape="rounded">
      {status}
    </Badge>
  );
}

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Plain-HTTP pages have no clipboard API; fall back to a hidden field.
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.style.position = 'fixed';
    ta.style.opacity = '0';
    // Inside an open drawer or dialog, the field must live in it to take focus.
    const host = document.activeElement?.closest('[role="dialog"]') ?? document.body;
    host.appendChild(ta);
    ta.select();
    const ok = document.execCommand('copy');
    ta.remove();
    return ok;
  }
}

export function CopyButton({ text, label, iconOnly }: { text: string; label: string; iconOnly?: boolean }) {
  const [done, setDone] = useState(false);
  const click = async () => {
    if (await copyText(text)) {
      setDone(true);
      setTimeout(() => setDone(false), 1200);
    }
  };
  if (iconOnly)
    return (
      <Tooltip content={done ? 'Copied' : label} relationship="label">
        <Button size="small" appearance="subtle" icon={<CopyRegular />} onClick={click} aria-label={label} />
      </Tooltip>
    );
  return (
    <Button size="small" icon={<CopyRegular />} onClick={click}>
      {done ? 'Copied' : label}
    </Button>
  );
}
