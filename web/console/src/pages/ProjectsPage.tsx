import {
  Button,
  createTableColumn,
  DrawerBody,
  DrawerFooter,
  Field,
  Input,
  makeStyles,
  Menu,
  MenuItem,
  MenuList,
  MenuPopover,
  MenuTrigger,
  MessageBar,
  MessageBarBody,
  OverlayDrawer,
  Spinner,
  type TableColumnDefinition,
  Text,
  tokens,
} from '@fluentui/react-components';
import { AddRegular, MoreHorizontalRegular } from '@fluentui/react-icons';
import { useState } from 'react';
import { api } from '../api/client';
import type { Project } from '../api/types';
import { absTime } from '../lib/format';
import { useLoad } from '../lib/useAsync';
import { isAdmin, useSession } from '../session';
import { Grid } from '../grid';
import { ConfirmDelete, DrawerTitle, useAction } from '../forms';
import { CopyButton, ErrorBar, Heading, Loading, ReloadButton, copyText, usePageStyles } from '../ui';

const useStyles = makeStyles({
  dsn: { display: 'flex', alignItems: 'center', gap: '4px', minWidth: 0 },
  form: { display: 'flex', flexDirection: 'column', gap: '16px' },
  note: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
});

export function ProjectsPage() {
  const p = usePageStyles();
  const s = useStyles();
  const { session } = useSession();
  const admin = isAdmin(session);
  const { data, error, loading, reload } = useLoad(() => api.get<Project[]>('/projects'), []);
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<Project | null>(null);
  const [deleting, setDeleting] = useState<Project | null>(null);

  const columns: TableColumnDefinition<Project>[] = [
    createTableColumn<Project>({ columnId: 'name', renderHeaderCell: () => 'Name', renderCell: (x) => <b>{x.name}</b> }),
    createTableColumn<Project>({
      columnId: 'dsn',
      renderHeaderCell: () => 'DSN',
      renderCell: (x) => (
        <span className={s.dsn}>
          <span className={`${p.mono} ${p.ellipsis}`}>{x.dsn}</span>
          <CopyButton text={x.dsn} label="Copy DSN" iconOnly />
        </span>
      ),
    }),
    createTableColumn<Project>({ columnId: 'rate', renderHeaderCell: () => 'Rate limit', renderCell: (x) => (x.rate_limit === 0 ? 'unlimited' : `${x.rate_limit}/min`) }),
    createTableColumn<Project>({ columnId: 'created', renderHeaderCell: () => 'Created', renderCell: (x) => absTime(x.created) }),
    createTableColumn<Project>({
      columnId: 'menu',
      renderHeaderCell: () => '',
      renderCell: (x) => (
        <Menu>
          <MenuTrigger disableButtonEnhancement>
            <Button appearance="subtle" size="small" icon={<MoreHorizontalRegular />} aria-label={`Actions for ${x.name}`} />
          </MenuTrigger>
          <MenuPopover>
            <MenuList>
              {admin && <MenuItem onClick={() => setEditing(x)}>Edit</MenuItem>}
              <MenuItem onClick={() => copyText(x.dsn)}>Copy DSN</MenuItem>
              {admin && <MenuItem onClick={() => setDeleting(x)}>Delete</MenuItem>}
            </MenuList>
          </MenuPopover>
        </Menu>
      ),
    }),
  ];

  return (
    <div className={p.page}>
      <Heading title="Projects">
        <ReloadButton onClick={reload} />
        {loading && data && <Spinner size="extra-tiny" />}
        <span className={p.grow} />
        {admin && (
          <Button appearance="primary" icon={<AddRegular />} onClick={() => setCreating(true)}>
            New project
          </Button>
        )}
      </Heading>
      <ErrorBar text={error} />
      <div className={p.scroll}>
        {!data ? (
          !error && <Loading />
        ) : data.length === 0 ? (
          <div className={p.empty}>No projects yet.</div>
        ) : (
          <Grid
            items={data}
            columns={columns}
            rowId={(x) => x.id}
            label="Projects"
            sizing={{ name: { idealWidth: 160 }, dsn: { idealWidth: 460, minWidth: 160 }, rate: { idealWidth: 110 }, created: { idealWidth: 170, minWidth: 170 }, menu: { idealWidth: 48, minWidth: 48 } }}
          />
        )}
      </div>
      {creating && <NewProjectDrawer onClose={() => setCreating(false)} onCreated={reload} />}
      {editing && <EditProjectDrawer project={editing} onClose={() => setEditing(null)} onSaved={reload} />}
      {deleting && <DeleteProjectDialog project={deleting} onClose={() => setDeleting(null)} onDeleted={reload} />}
    </div>
  );
}

function NewProjectDrawer({ onClose, onCreated }: { onClose: () => void; onCreated: () => void }) {
  const s = useStyles();
  const [name, setName] = useState('');
  const { busy, error, run } = useAction();
  const [dsn, setDsn] = useState<string | null>(null);

  const create = () =>
    run(async () => {
      const r = await api.call<{ dsn: string }>('POST', '/projects', { Name: name.trim() });
      setDsn(r.dsn);
      onCreated();
    });

  return (
    <OverlayDrawer open position="end" size="medium" onOpenChange={(_, d) => !d.open && onClose()}>
      <DrawerTitle title={dsn === null ? 'New project' : 'Project created'} onClose={onClose} />
      <DrawerBody>
        <div className={s.form}>
          <ErrorBar text={error} />
          {dsn === null ? (
            <Field label="Name">
              <Input value={name} placeholder="e.g. checkout-api" onChange={(_, d) => setName(d.value)} autoFocus onKeyDown={(e) => e.key === 'Enter' && name.trim() && !busy && create()} />
            </Field>
          ) : (
            <>
              <MessageBar intent="success">
                <MessageBarBody>The project is ready. Configure your Sentry SDK with this DSN.</MessageBarBody>
              </MessageBar>
              <Field label="DSN">
                <Input readOnly value={dsn} contentAfter={<CopyButton text={dsn} label="Copy DSN" iconOnly />} />
              </Field>
              <Text className={s.note}>There is no rate limit by default. Data retention is set for the whole node under Settings.</Text>
            </>
          )}
        </div>
      </DrawerBody>
      <DrawerFooter>
        {dsn === null ? (
          <>
            <Button appearance="primary" disabled={busy || !name.trim()} onClick={create}>
              Create
            </Button>
            <Button onClick={onClose}>Cancel</Button>
          </>
        ) : (
          <Button appearance="primary" onClick={onClose}>
            Done
          </Button>
        )}
      </DrawerFooter>
    </OverlayDrawer>
  );
}

function EditProjectDrawer({ project, onClose, onSaved }: { project: Project; onClose: () => void; onSaved: () => void }) {
  const s = useStyles();
  const [rate, setRate] = useState(String(project.rate_limit));
  const { busy, error, run } = useAction();

  const save = () =>
    run(async () => {
      const n = Math.trunc(Number(rate));
      await api.call('PATCH', `/projects/${encodeURIComponent(project.id)}`, { retention_days: project.retention_days, rate_limit: Number.isFinite(n) ? n : 0 });
      onSaved();
      onClose();
    });

  return (
    <OverlayDrawer open position="end" size="medium" onOpenChange={(_, d) => !d.open && onClose()}>
      <DrawerTitle title={`Edit ${project.name}`} onClose={onClose} />
      <DrawerBody>
        <div className={s.form}>
          <ErrorBar text={error} />
          <Field label="Rate limit (events/min)" hint="0 = unlimited. Over the limit, ingest answers 429 with Retry-After.">
            <Input type="number" min={0} value={rate} onChange={(_, d) => setRate(d.value)} />
          </Field>
        </div>
      </DrawerBody>
      <DrawerFooter>
        <Button appearance="primary" disabled={busy} onClick={save}>
          Save
        </Button>
        <Button onClick={onClose}>Cancel</Button>
      </DrawerFooter>
    </OverlayDrawer>
  );
}

function DeleteProjectDialog({ project, onClose, onDeleted }: { project: Project; onClose: () => void; onDeleted: () => void }) {
  return (
    <ConfirmDelete title="Delete project?" path={`/projects/${encodeURIComponent(project.id)}`} onClose={onClose} onDeleted={onDeleted}>
      Deleting <b>{project.name}</b> removes the project and its DSN. Its events and logs stay until their retention passes. This cannot be undone.
    </ConfirmDelete>
  );
}
