import { Button, Field, Input, MessageBar, MessageBarBody, Text, makeStyles, tokens } from '@fluentui/react-components';
import { useState } from 'react';
import { ApiError, api, type SignIn as SignInReply } from './api/client';
import { Logo } from './Logo';
import type { Session } from './session';

const COVERS = ['sea', 'hills', 'shore', 'lake', 'structure'];
// One cover per page load, kept when the user signs out and sees the page again.
const COVER = COVERS[Math.floor(Math.random() * COVERS.length)];

const useStyles = makeStyles({
  page: { display: 'flex', height: '100%', backgroundColor: tokens.colorNeutralBackground1 },
  cover: {
    flex: '1 1 50%',
    backgroundSize: 'cover',
    backgroundPosition: 'center',
    position: 'relative',
    '@media (max-width: 899px)': { display: 'none' },
  },
  shade: { position: 'absolute', inset: 0, background: 'linear-gradient(to right, rgba(0,0,0,0.35), rgba(0,0,0,0) 60%)' },
  side: { flex: '1 1 50%', display: 'flex', alignItems: 'center', justifyContent: 'center', padding: '24px', overflowY: 'auto' },
  form: { width: '100%', maxWidth: '360px', display: 'flex', flexDirection: 'column', gap: '16px' },
  subtitle: { color: tokens.colorNeutralForeground3 },
  help: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200, display: 'flex', flexDirection: 'column', gap: '4px' },
  code: { fontFamily: tokens.fontFamilyMonospace, fontSize: tokens.fontSizeBase200, padding: '6px 8px', borderRadius: tokens.borderRadiusMedium, backgroundColor: tokens.colorNeutralBackground3, color: tokens.colorNeutralForeground1, wordBreak: 'break-all' },
});

export function SignIn({ onSignedIn }: { onSignedIn: (s: Session) => void }) {
  const s = useStyles();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (busy || !email || !password) return;
    setBusy(true);
    setError('');
    try {
      const r = await api.call<SignInReply>('POST', '/login', { Email: email, Password: password });
      api.setToken(r.token);
      onSignedIn({ email: r.email, role: r.role });
    } catch (err) {
      setError(err instanceof ApiError && err.message ? err.message : 'sign-in failed');
      setBusy(false);
    }
  };

  return (
    <div className={s.page}>
      <div className={s.cover} style={{ backgroundImage: `url(/covers/${COVER}.jpg)` }} aria-hidden>
        <div className={s.shade} />
      </div>
      <div className={s.side}>
        <form className={s.form} onSubmit={submit} aria-label="Sign in">
          <Logo height={40} />
          <Text size={400} className={s.subtitle}>
            zavro — errors &amp; logs
          </Text>
          {error && (
            <MessageBar intent="error">
              <MessageBarBody>{error}</MessageBarBody>
            </MessageBar>
          )}
          <Field label="Email">
            <Input type="email" autoFocus autoComplete="username" value={email} onChange={(_, d) => setEmail(d.value)} />
          </Field>
          <Field label="Password">
            <Input type="password" autoComplete="current-password" value={password} onChange={(_, d) => setPassword(d.value)} />
          </Field>
          <Button appearance="primary" type="submit" disabled={busy || !email || !password}>
            Sign in
          </Button>
          <div className={s.help}>
            <span>Forgot the password? On the server:</span>
            <code className={s.code}>zavro -config zavro.json reset-password &lt;email&gt;</code>
          </div>
        </form>
      </div>
    </div>
  );
}
