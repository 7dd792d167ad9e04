import {
  Checkbox, Field, Input, Link, Switch, Text, Title3, makeStyles, tokens,
} from "@fluentui/react-components";
import { connectedText, passwordHint, repeatHint, MIN_PASSWORD } from "../lib/wizard";
import type { StepProps } from "./Wizard";

// Where someone without an engine yet is sent to get one.
const ENGINE_SITE = "https://ferx-db.dev/";
const ENGINE_SITE_TEXT = "ferx-db.dev";

const useStyles = makeStyles({
  fields: { display: "flex", flexDirection: "column", gap: "12px" },
  pair: {
    display: "grid",
    gridTemplateColumns: "1fr 1fr",
    alignItems: "start",
    gap: "12px",
    "@media (max-width: 480px)": { gridTemplateColumns: "1fr" },
  },
  toggles: { display: "flex", flexDirection: "column", gap: "2px", marginLeft: "-8px" },
  ok: { color: tokens.colorPaletteGreenForeground1, fontWeight: tokens.fontWeightSemibold },
  intro: { color: tokens.colorNeutralForeground2 },
  heading: { margin: 0 },
});

export function DatabaseStep({ state, dispatch }: StepProps) {
  const s = useStyles();
  const { db, busy, tested } = state;
  const set = (patch: Partial<typeof db>) => dispatch({ type: "db", patch });
  return (
    <div className={s.fields}>
      <Text className={s.intro}>
        zavro stores everything in ferx-db. Point it at your instance — no ferx-db yet? Start at{" "}
        <Link href={ENGINE_SITE} target="_blank" rel="noreferrer">
          {ENGINE_SITE_TEXT}
        </Link>
        , then come back; this page keeps waiting.
      </Text>
      <Field label="Address (host:port)">
        <Input value={db.addr} disabled={busy} spellCheck={false} onChange={(_, d) => set({ addr: d.value })} />
      </Field>
      <div className={s.pair}>
        <Field label="User">
          <Input value={db.user} disabled={busy} spellCheck={false} autoComplete="off" onChange={(_, d) => set({ user: d.value })} />
        </Field>
        <Field label="Password">
          <Input
            type="password"
            value={db.pass}
            disabled={busy}
            autoComplete="off"
            onChange={(_, d) => set({ pass: d.value })}
          />
        </Field>
      </div>
      <Field label="Database">
        <Input value={db.db} disabled={busy} spellCheck={false} onChange={(_, d) => set({ db: d.value })} />
      </Field>
      <div className={s.toggles}>
        <Switch label="TLS" checked={db.tls} disabled={busy} onChange={(_, d) => set({ tls: d.checked })} />
        <Checkbox
          label="Create the database if it does not exist (needs an ferx-db admin user)"
          checked={db.create}
          disabled={busy}
          onChange={(_, d) => set({ create: d.checked === true })}
        />
      </div>
      {tested && (
        <Text className={s.ok} role="status">
          {connectedText(tested)}
        </Text>
      )}
    </div>
  );
}

export function AdminStep({ state, dispatch }: StepProps) {
  const s = useStyles();
  const { admin, busy } = state;
  const set = (patch: Partial<typeof admin>) => dispatch({ type: "admin", patch });
  const short = admin.password.length > 0 && [...admin.password].length < MIN_PASSWORD;
  const mismatch = repeatHint(admin);
  return (
    <div className={s.fields}>
      <Text className={s.intro}>
        The admin signs in with this email and password. The public URL is what DSNs point at. Forgot the
        password later? The server's CLI resets it.
      </Text>
      <Field label="Public URL">
        <Input value={admin.publicUrl} disabled={busy} spellCheck={false} onChange={(_, d) => set({ publicUrl: d.value })} />
      </Field>
      <Field label="Admin email">
        <Input type="email" value={admin.email} disabled={busy} autoComplete="username" onChange={(_, d) => set({ email: d.value })} />
      </Field>
      <div className={s.pair}>
        <Field
          label="Password"
          validationState={short ? "error" : "none"}
          validationMessage={passwordHint(admin.password)}
        >
          <Input
            type="password"
            value={admin.password}
            disabled={busy}
            autoComplete="new-password"
            onChange={(_, d) => set({ password: d.value })}
          />
        </Field>
        <Field label="Repeat" validationState={mismatch ? "error" : "none"} validationMessage={mismatch || undefined}>
          <Input
            type="password"
            value={admin.repeat}
            disabled={busy}
            autoComplete="new-password"
            onChange={(_, d) => set({ repeat: d.value })}
          />
        </Field>
      </div>
    </div>
  );
}

export function EmailStep({ state, dispatch }: StepProps) {
  const s = useStyles();
  const { mail, busy, sentTo } = state;
  const set = (patch: Partial<typeof mail>) => dispatch({ type: "mail", patch });
  return (
    <div className={s.fields}>
      <Text className={s.intro}>SMTP delivers alert mails. Send yourself a test before moving on.</Text>
      <Field label="SMTP address (host:port)">
        <Input value={mail.addr} disabled={busy} spellCheck={false} placeholder="smtp.example.com:587" onChange={(_, d) => set({ addr: d.value })} />
      </Field>
      <Field label="From">
        <Input value={mail.from} disabled={busy} spellCheck={false} onChange={(_, d) => set({ from: d.value })} />
      </Field>
      <div className={s.pair}>
        <Field label="Username (optional)">
          <Input value={mail.user} disabled={busy} autoComplete="off" spellCheck={false} onChange={(_, d) => set({ user: d.value })} />
        </Field>
        <Field label="Password (optional)">
          <Input type="password" value={mail.pass} disabled={busy} autoComplete="off" onChange={(_, d) => set({ pass: d.value })} />
        </Field>
      </div>
      {sentTo && (
        <Text className={s.ok} role="status">
          Sent to {sentTo}
        </Text>
      )}
    </div>
  );
}

export function FinishStep() {
  const s = useStyles();
  return (
    <div className={s.fields}>
      <Title3 as="h2" className={s.heading}>
        Everything is set.
      </Title3>
      <Text className={s.intro}>Finishing starts the console and ingest.</Text>
    </div>
  );
}
