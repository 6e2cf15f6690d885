// Per-account caches are wiped at start when another account became active, so one
// account never sees another's interface state or local chat cache.
import { invokeCommand } from "./baseUrl";
import { LAST_ACCOUNT_KEY, readStored } from "./storage";

export const PER_ACCOUNT_KEYS = ["nolvaai-live-terminal-tabs", "nolvaai-ui-state", "nolvaai-agent-notifications"] as const;
export const CHAT_DB_NAME = "nolvaai-chat";

function deleteDatabase(name: string): Promise<void> {
  return new Promise<void>((resolve) => {
    try {
      if (typeof indexedDB === "undefined") return resolve();
      const req = indexedDB.deleteDatabase(name);
      req.onsuccess = () => resolve();
      req.onerror = () => {
        console.warn(`[accountIsolation] failed to delete IDB ${name}:`, req.error);
        resolve();
      };
      req.onblocked = () => {
        console.warn(`[accountIsolation] IDB ${name} delete blocked (open connections)`);
        resolve();
      };
    } catch (err) {
      console.warn(`[accountIsolation] IDB ${name} delete threw:`, err);
      resolve();
    }
  });
}

/** Compares the active account with the last one seen and wipes the caches when they differ. */
export async function isolateAccount(): Promise<void> {
  let active: string;
  try {
    active = String(await invokeCommand<string>("get_active_account_id"));
  } catch (err) {
    console.warn("[accountIsolation] get_active_account_id failed; skipping wipe:", err);
    return;
  }
  const last = readStored(LAST_ACCOUNT_KEY);
  if (last === active) return;
  console.info(`[accountIsolation] account changed: ${last ?? "<none>"} → ${active}; wiping per-account caches`);
  for (const key of PER_ACCOUNT_KEYS) {
    try {
      localStorage.removeItem(key);
    } catch (err) {
      console.warn(`[accountIsolation] failed to remove localStorage[${key}]:`, err);
    }
  }
  await deleteDatabase(CHAT_DB_NAME);
  try {
    localStorage.setItem(LAST_ACCOUNT_KEY, active);
  } catch (err) {
    console.warn("[accountIsolation] failed to write last_account_id:", err);
  }
}
