import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { FluentProvider, webDarkTheme, webLightTheme } from "@fluentui/react-components";
import { App } from "./ui/App";
import { takeKeyFromAddress } from "./lib/address";
import "./styles.css";

// The scheme follows the browser's preference as it is when the page loads.
const dark = window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false;
document.documentElement.classList.add(dark ? "dark" : "light");

// Take a key handed over in the link before anything renders, and drop it
// from the address bar and the history entry.
const { key, cleaned } = takeKeyFromAddress(window.location.href);
if (cleaned !== null) window.history.replaceState(null, "", cleaned);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <FluentProvider theme={dark ? webDarkTheme : webLightTheme} style={{ background: "transparent", height: "100%" }}>
      <App initialKey={key} />
    </FluentProvider>
  </StrictMode>,
);
