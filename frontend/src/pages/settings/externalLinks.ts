// Addresses outside the application and how they are opened: in the desktop's
// browser through the shell, or in a new tab outside it.
import { invokeCommand, isInShell } from "@/lib/baseUrl";

// Settings of the build.
export const PORTAL_BASE = "https://www.nolvaai.com";
export const WEBSITE_URL = "https://www.nolvaai.com";
export const DOCS_URL = "https://docs.nolvaai.com";

export function openExternal(url: string) {
  if (!/^https?:\/\//i.test(url)) return;
  if (!isInShell()) {
    window.open(url, "_blank", "noopener");
    return;
  }
  invokeCommand("plugin:shell|open", { path: url }).catch((err) => console.error("[externalLinks] open failed:", err));
}
