import type { ReactNode } from "react";
import { makeStyles, tokens, Text } from "@fluentui/react-components";

const useStyles = makeStyles({
  page: {
    minHeight: "100%",
    boxSizing: "border-box",
    display: "flex",
    alignItems: "center",
    justifyContent: "center",
    padding: "32px 16px",
  },
  card: {
    width: "100%",
    maxWidth: "560px",
    boxSizing: "border-box",
    padding: "28px 32px 20px",
    "@media (max-width: 480px)": { padding: "20px 16px 16px" },
    borderRadius: tokens.borderRadiusXLarge,
    backgroundColor: tokens.colorNeutralBackground1,
    boxShadow: tokens.shadow16,
    border: `1px solid ${tokens.colorNeutralStroke2}`,
    display: "flex",
    flexDirection: "column",
    gap: "20px",
  },
  mark: {
    display: "inline-flex",
    alignSelf: "flex-start",
    fontSize: "22px",
    fontWeight: 700,
    letterSpacing: "0.02em",
    lineHeight: "32px",
    color: "#ffffff",
    borderRadius: tokens.borderRadiusMedium,
    overflow: "hidden",
    userSelect: "none",
    // Keeps the near-black block apart from a dark card.
    outline: `1px solid ${tokens.colorNeutralStroke2}`,
  },
  red: { backgroundColor: "#D92D20", padding: "0 4px 0 10px" },
  black: { backgroundColor: "#111214", padding: "0 10px 0 4px" },
  foot: {
    color: tokens.colorNeutralForeground3,
    borderTop: `1px solid ${tokens.colorNeutralStroke2}`,
    paddingTop: "12px",
  },
});

/** The product's name mark: white letters on a red and a near-black block. */
export function NameMark() {
  const s = useStyles();
  return (
    <div className={s.mark} role="img" aria-label="zavro">
      <span className={s.red}>zav</span>
      <span className={s.black}>ro</span>
    </div>
  );
}

/** The centred card every screen is shown in. */
export function Frame({ serverVersion, children }: { serverVersion: string; children: ReactNode }) {
  const s = useStyles();
  return (
    <main className={s.page}>
      <div className={s.card}>
        <NameMark />
        {children}
        <Text size={200} className={s.foot}>
          zavro {serverVersion || "—"} · web {__WEB_VERSION__}
        </Text>
      </div>
    </main>
  );
}
