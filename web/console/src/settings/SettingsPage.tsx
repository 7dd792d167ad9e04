import {
  Button,
  Card,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  Field,
  Input,
  MessageBar,
  MessageBarBody,
  Spinner,
  Text,
  makeStyles,
  tokens,
} from '@fluentui/react-components';
import { useEffect, useRef, useState } from 'react';
import { api, errorText } from '../api/client';
import type { Listener } from '../api/types';
import { ErrorBar, Heading, Loading, usePageStyles } from '../ui';
import { nodeAnswers, waitForNode } from './restart';
import { retentionValid, targetOrigin } from './target';

const useStyles = makeStyles({
  column: { maxWidth: '560px', display: 'flex', flexDirection: 'column', gap: '16px', paddingBottom: '24px' },
  card: { padding: '16px', display: 'flex', flexDirection: 'column', gap: '12px' },
  cardTitle: { fontWeight: tokens.fontWeightSemibold, fontSize: tokens.fontSizeBase400 },
  note: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  row: { display: 'flex', gap: '8px', alignItems: 'flex-end' },
  ok: { color: tokens.colorPaletteGreenForeground1, fontSize: tokens.fontSizeBase200 },
  bad: { color: tokens.colorPaletteRedForeground1, fontSize: tokens.fontSizeBase200 },
});

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export function SettingsPage() {
  const p = usePageStyles();
  const s = useStyles();
  const [listeners, setListeners] = useState<Listener[] | null>(null);
  const [loadError, setLoadError] = useState('');
  const [ingest, setIngest] = useState('');
  const [panel, setPanel] = useState('');
  const [confirm, setConfirm] = useState(false);
  const [applyError, setApplyError] = useState('');
  const [waitingFor, setWaitingFor] = useState('');
  const [lostAt, setLostAt] = useState('');
  const [days, setDays] = useState('');
  const [retMsg, setRetMsg] = useState<{ ok: boolean; text: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    api
      .get<Listener[]>('/listeners')
      .then((l) => {
        setListeners(l);
        setIngest(l.find((x) => x.name === 'ingest')?.addr ?? '');
        setPanel(l.find((x) => x.name === 'panel')?.addr ?? '');
      })
      .catch((err) => setLoadError(errorText(err)));
    api
      .get<{ days: number }>('/retention')
      .then((r) => setDays(String(r.days)))
      .catch(() => {});
    return () => {
      alive.current = false;
    };
  }, []);

  const target = panel.trim() ? targetOrigin(panel, window.location) : window.location.origin;
  const moves = target !== window.location.origin;
  const polling = waitingFor !== '';

  const apply = async () => {
    setConfirm(false);
    setApplyError('');
    setLostAt('');
    const dest = target;
    try {
      await api.call('PUT', '/listeners', { Ingest: ingest.trim(), Panel: panel.trim() });
    } catch (err) {
      setApplyError(errorText(err, 'apply failed'));
      return;
    }
    setWaitingFor(dest);
    const back = await waitForNode(dest, { probe: nodeAnswers, sleep, alive: () => alive.current });
    if (back === null) return;
    if (back) {
      window.location.assign(dest + window.location.pathname + window.location.search);
      return;
    }
    setWaitingFor('');
    setLostAt(dest);
  };

  const saveRetention = async () => {
    const n = retentionValid(days);
    if (n === null) {
      setRetMsg({ ok: false, text: 'Enter a whole number of days from 1 to 3650.' });
      return;
    }
    setSaving(true);
    setRetMsg(null);
    try {
      await api.call('PUT', '/retention', { days: n });
      setRetMsg({ ok: true, text: `saved — the engine ages partitions past ${n} days out on its next pass` });
    } catch (err) {
      setRetMsg({ ok: false, text: errorText(err, 'failed') });
    }
    setSaving(false);
  };

  return (
    <div className={p.page}>
      <Heading title="Settings" />
      <ErrorBar text={loadError} />
      <div className={p.scroll}>
        {!listeners ? (
          !loadError && <Loading />
        ) : (
          <div className={s.column}>
            <Card className={s.card} appearance="outline">
              <Text className={s.cardTitle}>Listeners</Text>
              <Field label="Ingest" hint="host:port — where SDKs and log shippers send data">
                <Input value={ingest} disabled={polling} onChange={(_, d) => setIngest(d.value)} className="mono" />
              </Field>
              <Field label="Console (this UI)" hint="host:port — where this console is served">
                <Input value={panel} disabled={polling} onChange={(_, d) => setPanel(d.value)} className="mono" />
              </Field>
              <Text className={s.note}>
                Applying restarts the node: ingest and open connections drop for a moment. Neither listener can be turned off.
              </Text>
              {moves && (
                <MessageBar intent="info">
                  <MessageBarBody>The console address changes; this page will follow it after the restart.</MessageBarBody>
                </MessageBar>
              )}
              <ErrorBar text={applyError} />
              {polling && (
                <MessageBar intent="info">
                  <MessageBarBody>
                    <Spinner size="extra-tiny" style={{ display: 'inline-flex', marginRight: 8 }} />
                    Restarting — waiting for the node on {waitingFor}…
                  </MessageBarBody>
                </MessageBar>
              )}
              {lostAt && <ErrorBar text={`The node has not come back on ${lostAt} — check the service on the server.`} />}
              <div>
                <Button appearance="primary" disabled={polling || !ingest.trim() || !panel.trim()} onClick={() => setConfirm(true)}>
                  Apply &amp; restart
                </Button>
              </div>
            </Card>
            <Card className={s.card} appearance="outline">
              <Text className={s.cardTitle}>Data retention</Text>
              <div className={s.row}>
                <Field label="Days">
                  <Input value={days} onChange={(_, d) => setDays(d.value)} inputMode="numeric" style={{ width: 120 }} />
                </Field>
                <Button disabled={saving} onClick={saveRetention}>
                  Save
                </Button>
              </div>
              {retMsg && <Text className={retMsg.ok ? s.ok : s.bad}>{retMsg.text}</Text>}
              <Text className={s.note}>
                Events, logs, sessions and transactions older than the window are dropped by the engine in whole partitions. Issues and settings never age out.
              </Text>
            </Card>
          </div>
        )}
      </div>
      <Dialog open={confirm} onOpenChange={(_, d) => setConfirm(d.open)}>
        <DialogSurface>
          <DialogBody>
            <DialogTitle>Apply and restart the node?</DialogTitle>
            <DialogContent>The bootstrap file is rewritten with the new addresses and the node restarts on them. Ingest and open connections drop for a moment.</DialogContent>
            <DialogActions>
              <Button onClick={() => setConfirm(false)}>Cancel</Button>
              <Button appearance="primary" onClick={apply}>
                Apply &amp; restart
              </Button>
            </DialogActions>
          </DialogBody>
        </DialogSurface>
      </Dialog>
    </div>
  );
}
