import { useReducer, type ReactNode } from "react";
import { Button, MessageBar, MessageBarBody, Spinner, makeStyles } from "@fluentui/react-components";
import type { SetupApi } from "../lib/api";
import {
  adminSettings, canSaveAdmin, canUseMail, initialWizard, mailSettings, testMail, wizardReducer,
  type WizardAction, type WizardState,
} from "../lib/wizard";
import { StepMarkers } from "./StepMarkers";
import { AdminStep, DatabaseStep, EmailStep, FinishStep } from "./steps";

const useStyles = makeStyles({
  wizard: { display: "flex", flexDirection: "column", gap: "20px" },
  buttons: { display: "flex", flexWrap: "wrap", alignItems: "center", gap: "8px", minHeight: "32px" },
  grow: { flexGrow: 1 },
  spinner: { minWidth: "96px" },
});

export interface StepProps {
  state: WizardState;
  dispatch: (a: WizardAction) => void;
}

/** The four setup steps with their markers, error bar and buttons. */
export function Wizard({ api, origin, pageUrl }: { api: SetupApi; origin: string; pageUrl: string }) {
  const s = useStyles();
  const [state, dispatch] = useReducer(wizardReducer, origin, initialWizard);
  const { step, busy } = state;

  // Runs one call: clears the error, shows the busy state, and turns the
  // reply into the step's next state or into the error bar's text.
  async function run(call: () => Promise<WizardAction | null>) {
    dispatch({ type: "begin" });
    try {
      const next = await call();
      if (next) dispatch(next);
    } catch (e) {
      dispatch({ type: "fail", message: e instanceof Error ? e.message : "" });
    }
  }

  const testDb = () =>
    run(async () => ({ type: "tested", result: await api.testDb(state.db) }));
  const saveDb = () =>
    run(async () => {
      await api.saveDb(state.db, state.admin.publicUrl.trim());
      return { type: "next" };
    });
  const saveAdmin = () =>
    run(async () => {
      await api.saveSettings(adminSettings(state.admin, pageUrl));
      return { type: "next" };
    });
  const sendTestMail = () =>
    run(async () => {
      const mail = testMail(state.mail, state.admin);
      await api.testSmtp(mail);
      return { type: "mailSent", to: mail.to };
    });
  const saveMail = () =>
    run(async () => {
      await api.saveSettings(mailSettings(state.mail));
      return { type: "next" };
    });
  const finish = () =>
    run(async () => {
      await api.finish();
      // The console now answers at the root; stay busy until it loads.
      window.location.assign("/");
      return null;
    });

  let body: ReactNode;
  let extra: ReactNode = null;
  let primary: { label: string; enabled: boolean; onClick: () => void };
  switch (step) {
    case 0:
      body = <DatabaseStep state={state} dispatch={dispatch} />;
      extra = (
        <Button disabled={busy} onClick={testDb}>
          Test connection
        </Button>
      );
      primary = { label: "Save & continue", enabled: state.tested !== null, onClick: saveDb };
      break;
    case 1:
      body = <AdminStep state={state} dispatch={dispatch} />;
      primary = { label: "Continue", enabled: canSaveAdmin(state.admin), onClick: saveAdmin };
      break;
    case 2:
      body = <EmailStep state={state} dispatch={dispatch} />;
      extra = (
        <>
          <Button disabled={busy || !canUseMail(state.mail)} onClick={sendTestMail}>
            Send test email
          </Button>
          <Button disabled={busy} onClick={() => dispatch({ type: "next" })}>
            Skip
          </Button>
        </>
      );
      primary = { label: "Save & continue", enabled: canUseMail(state.mail), onClick: saveMail };
      break;
    default:
      body = <FinishStep />;
      primary = { label: "Finish setup", enabled: true, onClick: finish };
  }

  return (
    <div className={s.wizard}>
      <StepMarkers step={step} />
      {state.error && (
        <MessageBar intent="error" role="alert">
          <MessageBarBody>{state.error}</MessageBarBody>
        </MessageBar>
      )}
      <form
        className={s.wizard}
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy && primary.enabled) primary.onClick();
        }}
      >
        {body}
        <div className={s.buttons}>
          <Button disabled={busy || step === 0} onClick={() => dispatch({ type: "back" })}>
            Back
          </Button>
          <span className={s.grow} />
          {extra}
          {busy ? (
            <Spinner className={s.spinner} size="tiny" aria-label="Working" />
          ) : (
            <Button appearance="primary" type="submit" disabled={!primary.enabled}>
              {primary.label}
            </Button>
          )}
        </div>
      </form>
    </div>
  );
}
