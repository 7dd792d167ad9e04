// Pieces shared by the pages' drawers and dialogs: a drawer heading with a
// close button, the busy and error state of a form's action, and the
// confirmation dialog in front of a delete.

import {
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  DrawerHeader,
  DrawerHeaderTitle,
  tokens,
} from '@fluentui/react-components';
import { DismissRegular } from '@fluentui/react-icons';
import { type ReactNode, useState } from 'react';
import { api, errorText } from './api/client';
import { ErrorBar } from './ui';

// A drawer's heading: the title, a close button, and whatever goes below the
// title (children of the header after it).
export function DrawerTitle({ title, onClose, children }: { title: ReactNode; onClose: () => void; children?: ReactNode }) {
  return (
    <DrawerHeader>
      <DrawerHeaderTitle action={<Button appearance="subtle" aria-label="Close" icon={<DismissRegular />} onClick={onClose} />}>{title}</DrawerHeaderTitle>
      {children}
    </DrawerHeader>
  );
}

// The state of a form's one action: `busy` while it runs (to disable its
// button), `error` with the text of its last failure. `run` clears the error,
// runs the action and keeps the text of what it throws.
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setError('');
    try {
      await action();
    } catch (err) {
      setError(errorText(err));
    }
    setBusy(false);
  };
  return { busy, error, setError, run };
}

// Asks before sending "DELETE path"; on success calls onDeleted and closes.
// A failure stays in the dialog, which can be tried again or cancelled.
export function ConfirmDelete({ title, path, onClose, onDeleted, children }: { title: string; path: string; onClose: () => void; onDeleted: () => void; children: ReactNode }) {
  const { busy, error, run } = useAction();
  const del = () =>
    run(async () => {
      await api.call('DELETE', path);
      onDeleted();
      onClose();
    });
  return (
    <Dialog open onOpenChange={(_, d) => !d.open && onClose()}>
      <DialogSurface>
        <DialogBody>
          <DialogTitle>{title}</DialogTitle>
          <DialogContent>
            <ErrorBar text={error} />
            {children}
          </DialogContent>
          <DialogActions>
            <Button onClick={onClose}>Cancel</Button>
            <Button appearance="primary" disabled={busy} onClick={del} style={{ backgroundColor: tokens.colorPaletteRedBackground3 }}>
              Delete
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}
