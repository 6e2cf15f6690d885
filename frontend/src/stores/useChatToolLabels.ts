// Display labels of the agent's tools, kept across restarts.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { apiClient } from "@/lib/apiClient";

interface ToolLabelsStore {
  labels: Record<string, string>;
  loaded: boolean;
  load: () => Promise<void>;
}

export const useToolLabels = create<ToolLabelsStore>()(
  persist(
    (set, get) => ({
      labels: {},
      loaded: false,
      load: async () => {
        if (get().loaded) return;
        try {
          const tools = await apiClient.subagents.listTools();
          const labels: Record<string, string> = {};
          if (Array.isArray(tools)) for (const t of tools) if (t && typeof t.name === "string" && typeof t.label === "string" && t.label) labels[t.name] = t.label;
          set({ labels, loaded: true });
        } catch {
          // The stored labels stay.
        }
      },
    }),
    {
      name: "nolvaai-agent-tool-labels",
      storage: createJSONStorage(() => localStorage),
      partialize: (s) => ({ labels: s.labels }),
    },
  ),
);

/** A tool's label, else its name with "_" as blanks and each word capitalised. */
export function toolDisplayName(name: string, labels: Record<string, string> = useToolLabels.getState().labels): string {
  const label = labels[name];
  if (label) return label;
  return name
    .split("_")
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(" ");
}
