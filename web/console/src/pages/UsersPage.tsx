import {
  Badge,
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
  OverlayDrawer,
  Radio,
  RadioGroup,
  Spinner,
  type TableColumnDefinition,
} from '@fluentui/react-components';
import { MoreHorizontalRegular, PersonAddRegular } from '@fluentui/react-icons';
import { useState } from 'react';
import { api, errorText } from '../api/client';
import type { User } from '../api/types';
import { absTime } from '../lib/format';
import { useLoad } from '../lib/useAsync';
import { Grid } from '../grid';
import { ConfirmDelete, DrawerTitle, useAction } from '../forms';
import { ErrorBar, Heading, Loading, ReloadButton, usePageStyles } from '../ui';

const useStyles = makeStyles({
  form: { display: 'flex', flexDirection: 'column', gap: '16px' },
});

export function UsersPage() {
  const p = usePageStyles();
  const { data, error, setError, loading, reload } = useLoad(() => api.get<User[]>('/users'), []);
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState<User | null>(null);
  const [deleting, setDeleting] = useState<User | null>(null);

  const setDisabled = async (u: User, disabled: boolean) => {
    try {
      await api.call('PATCH', `/users/${encodeURIComponent(u.id)}`, { disabled });
      reload();
    } catch (err) {
      setError(errorText(err));
    }
  };

  const columns: TableColumnDefinition<User>[] = [
    createTableColumn<User>({ columnId: 'email', renderHeaderCell: () => 'Email', renderCell: (u) => <b>{u.email}</b> }),
    createTableColumn<User>({ columnId: 'name', renderHeaderCell: () => 'Name', renderCell: (u) => u.name || '—' }),
    createTableColumn<User>({
      columnId: 'role',
      renderHeaderCell: () => 'Role',
      renderCell: (u) => (
        <Badge appearance="tint" color={u.role === 'admin' ? 'brand' : 'informative'}>
          {u.role}
        </Badge>
      ),
    }),
    createTableColumn<User>({
      columnId: 'status',
      renderHeaderCell: () => 'Status',
      renderCell: (u) => (
        <Badge appearance="filled" color={u.disabled ? 'danger' : 'success'}>
          {u.disabled ? 'disabled' : 'active'}
        </Badge>
      ),
    }),
    createTableColumn<User>({ columnId: 'created', renderHeaderCell: () => 'Created', renderCell: (u) => absTime(u.created) }),
    createTableColumn<User>({
      columnId: 'menu',
      renderHeaderCell: () => '',
      renderCell: (u) => (
        <Menu>
          <MenuTrigger disableButtonEnhancement>
            <Button appearance="subtle" size="small" icon={<MoreHorizontalRegular />} aria-label={`Actions for ${u.email}`} />
          </MenuTrigger>
          <MenuPopover>
            <MenuList>
              <MenuItem onClick={() => setDisabled(u, !u.disabled)}>{u.disabled ? 'Enable' : 'Disable'}</MenuItem>
              <MenuItem onClick={() => setEditing(u)}>Edit</MenuItem>
              <MenuItem onClick={() => setDeleting(u)}>Delete</MenuItem>
            </MenuList>
          </MenuPopover>
        </Menu>
      ),
    }),
  ];

  return (
    <div className={p.page}>
      <Heading title="Users">
        <ReloadButton onClick={reload} />
        {loading && data && <Spinner size="extra-tiny" />}
        <span className={p.grow} />
        <Button appearance="primary" icon={<PersonAddRegular />} onClick={() => setAdding(true)}>
          Add user
        </Button>
      </Heading>
      <ErrorBar text={error} />
      <div className={p.scroll}>
        {!data ? (
          !error && <Loading />
        ) : (
          <Grid
            items={data}
            columns={columns}
            rowId={(u) => u.id}
            label="Users"
            sizing={{ email: { idealWidth: 240 }, name: { idealWidth: 160 }, created: { idealWidth: 170, minWidth: 170 }, menu: { idealWidth: 48, minWidth: 48 } }}
          />
        )}
      </div>
      {adding && <UserDrawer onClose={() => setAdding(false)} onSaved={reload} />}
      {editing && <UserDrawer user={editing} onClose={() => setEditing(null)} onSaved={reload} />}
      {deleting && <DeleteUserDialog user={deleting} onClose={() => setDeleting(null)} onDeleted={reload} />}
    </div>
  );
}

function UserDrawer({ user, onClose, onSaved }: { user?: User; onClose: () => void; onSaved: () => void }) {
  const s = useStyles();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [name, setName] = useState(user?.name ?? '');
  const [role, setRole] = useState(user?.role ?? 'member');
  const { busy, error, run } = useAction();

  const canSave = user ? password.length === 0 || password.length >= 8 : email.trim() !== '' && password.length >= 8;

  const save = () =>
    run(async () => {
      if (user) {
        const body: Record<string, string> = { name, role };
        if (password) body.password = password;
        await api.call('PATCH', `/users/${encodeURIComponent(user.id)}`, body);
      } else {
        await api.call('POST', '/users', { Email: email.trim(), Name: name.trim(), Role: role, Password: password });
      }
      onSaved();
      onClose();
    });

  return (
    <OverlayDrawer open position="end" size="medium" onOpenChange={(_, d) => !d.open && onClose()}>
      <DrawerTitle title={user ? `Edit — ${user.email}` : 'Add user'} onClose={onClose} />
      <DrawerBody>
        <div className={s.form}>
          <ErrorBar text={error} />
          {!user && (
            <>
              <Field label="Email" hint="They sign in with this e-mail and the password below.">
                <Input type="email" value={email} onChange={(_, d) => setEmail(d.value)} autoFocus />
              </Field>
              <Field label="Password" hint="At least 8 characters; share it with them out of band.">
                <Input type="password" value={password} onChange={(_, d) => setPassword(d.value)} autoComplete="new-password" />
              </Field>
            </>
          )}
          <Field label="Name">
            <Input value={name} onChange={(_, d) => setName(d.value)} />
          </Field>
          <Field label="Role">
            <RadioGroup value={role} onChange={(_, d) => setRole(d.value)} layout="horizontal">
              <Radio value="member" label="member" />
              <Radio value="admin" label="admin" />
            </RadioGroup>
          </Field>
          {user && (
            <Field label="New password" hint="Empty keeps the current one; at least 8 characters if set." validationState={password && password.length < 8 ? 'error' : 'none'}>
              <Input type="password" value={password} onChange={(_, d) => setPassword(d.value)} autoComplete="new-password" />
            </Field>
          )}
        </div>
      </DrawerBody>
      <DrawerFooter>
        <Button appearance="primary" disabled={busy || !canSave} onClick={save}>
          {user ? 'Save' : 'Add'}
        </Button>
        <Button onClick={onClose}>Cancel</Button>
      </DrawerFooter>
    </OverlayDrawer>
  );
}

function DeleteUserDialog({ user, onClose, onDeleted }: { user: User; onClose: () => void; onDeleted: () => void }) {
  return (
    <ConfirmDelete title="Delete user?" path={`/users/${encodeURIComponent(user.id)}`} onClose={onClose} onDeleted={onDeleted}>
      <b>{user.email}</b> loses access at once. This cannot be undone.
    </ConfirmDelete>
  );
}
