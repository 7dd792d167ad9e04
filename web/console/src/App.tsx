import { FluentProvider, Spinner, webDarkTheme, webLightTheme } from '@fluentui/react-components';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { api } from './api/client';
import { type Session, SessionContext } from './session';
import { Shell } from './Shell';
import { SignIn } from './SignIn';

type State = { kind: 'starting' } | { kind: 'signed-out' } | { kind: 'signed-in'; session: Session };

export function App() {
  const [dark, setDark] = useState(() => window.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false);
  const [state, setState] = useState<State>({ kind: 'starting' });

  useEffect(() => {
    api.onSignedOut = () => setState({ kind: 'signed-out' });
    let live = true;
    api.refresh().then((r) => {
      if (!live) return;
      setState(r ? { kind: 'signed-in', session: { email: r.email, role: r.role } } : { kind: 'signed-out' });
    });
    return () => {
      live = false;
    };
  }, []);

  const signOut = useCallback(() => {
    api.call('POST', '/auth/logout').catch(() => {});
    api.setToken(null);
    setState({ kind: 'signed-out' });
  }, []);

  const toggleTheme = useCallback(() => setDark((d) => !d), []);
  const session = state.kind === 'signed-in' ? state.session : null;
  const ctx = useMemo(() => (session ? { session, dark, toggleTheme, signOut } : null), [session, dark, toggleTheme, signOut]);

  return (
    <FluentProvider theme={dark ? webDarkTheme : webLightTheme} style={{ height: '100%' }}>
      {state.kind === 'starting' && (
        <div style={{ height: '100%', display: 'grid', placeItems: 'center' }}>
          <Spinner label="Loading…" />
        </div>
      )}
      {state.kind === 'signed-out' && <SignIn onSignedIn={(s) => setState({ kind: 'signed-in', session: s })} />}
      {ctx && (
        <SessionContext.Provider value={ctx}>
          <Shell />
        </SessionContext.Provider>
      )}
    </FluentProvider>
  );
}
