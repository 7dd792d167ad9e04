import { useEffect, useState } from "react";
import { Link, Spinner, Text, Title3, makeStyles } from "@fluentui/react-components";
import { SetupApi, type Status } from "../lib/api";
import { screenAfterStatus, type Screen } from "../lib/wizard";
import { Frame } from "./Frame";
import { Unlock } from "./Unlock";
import { Wizard } from "./Wizard";

const useStyles = makeStyles({
  loading: { padding: "32px 0" },
  stack: { display: "flex", flexDirection: "column", gap: "8px" },
  heading: { margin: 0 },
});

export function App({ initialKey }: { initialKey: string }) {
  const s = useStyles();
  const [api] = useState(() => {
    const a = new SetupApi();
    a.key = initialKey;
    return a;
  });
  const [screen, setScreen] = useState<Screen>("loading");
  const [serverVersion, setServerVersion] = useState("");

  useEffect(() => {
    let live = true;
    api.version().then(
      (v) => live && setServerVersion(typeof v?.version === "string" ? v.version : ""),
      () => {},
    );
    api.status().then(
      (status) => live && setScreen(screenAfterStatus({ status })),
      (error) => live && setScreen(screenAfterStatus({ error })),
    );
    return () => {
      live = false;
    };
  }, [api]);

  let body;
  switch (screen) {
    case "loading":
      body = <Spinner className={s.loading} label="Loading…" />;
      break;
    case "unlock":
      body = <Unlock api={api} onStatus={(status: Status) => setScreen(screenAfterStatus({ status }))} />;
      break;
    case "wizard":
      body = <Wizard api={api} origin={window.location.origin} pageUrl={window.location.href} />;
      break;
    case "done":
      body = (
        <div className={s.stack}>
          <Title3 as="h1" className={s.heading}>
            Already set up
          </Title3>
          <Text>
            This node is configured — the installer is disabled. Open the console at{" "}
            <Link href="/">this address</Link>.
          </Text>
        </div>
      );
      break;
  }
  return <Frame serverVersion={serverVersion}>{body}</Frame>;
}
