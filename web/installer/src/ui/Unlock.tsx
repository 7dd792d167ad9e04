import { useState, type FormEvent } from "react";
import {
  Button, Field, Input, MessageBar, MessageBarBody, Spinner, Text, makeStyles, tokens,
} from "@fluentui/react-components";
import type { SetupApi, Status } from "../lib/api";
import { formatKey, isCompleteKey } from "../lib/key";
import { unlockFailureText } from "../lib/wizard";

const useStyles = makeStyles({
  form: { display: "flex", flexDirection: "column", gap: "16px" },
  mono: { fontFamily: tokens.fontFamilyMonospace },
  key: { fontFamily: tokens.fontFamilyMonospace, letterSpacing: "0.08em", fontSize: "18px" },
  actions: { display: "flex", justifyContent: "flex-end", minHeight: "32px", alignItems: "center" },
});

/** Asks for the setup key when the node is reached from another machine. */
export function Unlock({ api, onStatus }: { api: SetupApi; onStatus: (s: Status) => void }) {
  const s = useStyles();
  const [field, setField] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  async function unlock(e: FormEvent) {
    e.preventDefault();
    if (busy || !isCompleteKey(field)) return;
    setBusy(true);
    setError("");
    api.key = field;
    try {
      const status = await api.status();
      onStatus(status);
    } catch (err) {
      api.key = "";
      setError(unlockFailureText(err));
      setBusy(false);
    }
  }

  return (
    <form className={s.form} onSubmit={unlock}>
      <Text>
        This node is reachable over the network, so first-run setup is locked. Enter the one-time setup key
        printed when zavro was installed (also in <code className={s.mono}>/etc/zavro/setup-token</code>).
      </Text>
      {error && (
        <MessageBar intent="error">
          <MessageBarBody>{error}</MessageBarBody>
        </MessageBar>
      )}
      <Field label="Setup key">
        <Input
          className={s.key}
          input={{ className: s.key }}
          placeholder="XXX-XXX-XXXX"
          value={field}
          autoFocus
          autoComplete="off"
          spellCheck={false}
          disabled={busy}
          onChange={(_, d) => setField(formatKey(d.value))}
        />
      </Field>
      <div className={s.actions}>
        {busy ? (
          <Spinner size="tiny" aria-label="Checking the key" />
        ) : (
          <Button appearance="primary" type="submit" disabled={!isCompleteKey(field)}>
            Unlock setup
          </Button>
        )}
      </div>
    </form>
  );
}
