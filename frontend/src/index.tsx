// The entry: wipe another account's caches, learn the API address, then load and
// render the application. Kept small; everything else is loaded on demand.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Toaster } from "sonner";
import { Tooltip } from "radix-ui";
import "./styles.css";

const THEME_KEY = "nolvaai-theme";
try {
  // The interface is light only.
  if (localStorage.getItem(THEME_KEY) === "dark") localStorage.setItem(THEME_KEY, "light");
} catch {
  // No storage: the default theme applies.
}

async function start() {
  try {
    const { isolateAccount } = await import("./lib/accountIsolation");
    await isolateAccount();
  } catch (err) {
    console.error("[main] accountIsolation init failed:", err);
  }
  const { initApiConfig } = await import("./lib/baseUrl");
  try {
    await initApiConfig();
  } catch (err) {
    console.error("[main] initApiConfig failed — API 调用将失败直到后端可达:", err);
  }
  const { default: App } = await import("./App");
  document.documentElement.classList.remove("dark");
  document.documentElement.dataset.theme = "light";
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <Tooltip.Provider delayDuration={0}>
        <App />
        <Toaster position="bottom-right" visibleToasts={3} duration={4000} richColors theme="light" />
      </Tooltip.Provider>
    </StrictMode>,
  );
}

void start();
