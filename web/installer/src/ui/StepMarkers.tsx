import { Fragment } from "react";
import { makeStyles, mergeClasses, tokens } from "@fluentui/react-components";
import { STEPS } from "../lib/wizard";

const useStyles = makeStyles({
  row: {
    display: "flex",
    flexWrap: "wrap",
    alignItems: "center",
    gap: "8px",
    margin: 0,
    padding: 0,
    listStyle: "none",
    fontSize: tokens.fontSizeBase300,
    color: tokens.colorNeutralForeground3,
  },
  step: { display: "inline-flex", alignItems: "center", gap: "6px" },
  badge: {
    display: "inline-flex",
    alignItems: "center",
    justifyContent: "center",
    width: "22px",
    height: "22px",
    borderRadius: "50%",
    fontSize: tokens.fontSizeBase200,
    fontWeight: tokens.fontWeightSemibold,
    border: `1px solid ${tokens.colorNeutralStroke1}`,
    boxSizing: "border-box",
  },
  current: { color: tokens.colorNeutralForeground1, fontWeight: tokens.fontWeightSemibold },
  currentBadge: {
    backgroundColor: "#D92D20",
    border: "1px solid #D92D20",
    color: "#ffffff",
  },
  doneBadge: {
    backgroundColor: tokens.colorPaletteGreenBackground2,
    border: `1px solid ${tokens.colorPaletteGreenBorder2}`,
    color: tokens.colorPaletteGreenForeground2,
  },
  sep: { color: tokens.colorNeutralForeground4 },
});

/** Database › Admin › Email › Finish, numbered from 1, with the current step
 *  highlighted and the ones before it checked off. */
export function StepMarkers({ step }: { step: number }) {
  const s = useStyles();
  return (
    <ol className={s.row} aria-label="Setup steps">
      {STEPS.map((name, i) => (
        <Fragment key={name}>
          {i > 0 && (
            <li className={s.sep} aria-hidden="true">
              ›
            </li>
          )}
          <li className={mergeClasses(s.step, i === step && s.current)} aria-current={i === step ? "step" : undefined}>
            <span
              className={mergeClasses(s.badge, i === step && s.currentBadge, i < step && s.doneBadge)}
              aria-label={i < step ? "done" : undefined}
            >
              {i < step ? "✓" : i + 1}
            </span>
            {name}
          </li>
        </Fragment>
      ))}
    </ol>
  );
}
