// Notifications that background agents send the user: shown as toasts when they arrive
// and kept (newest first, at most 200) for the notification centre. Stored per account:
// the key is wiped when another account becomes active.
import { toast } from "sonner";
import { create } from "zustand";
import { wsClient } from "@/lib/wsClient";

export const AGENT_NOTIFICATIONS_KEY = "nolvaai-agent-notifications";
const LIMIT = 200;

export interface AgentNotification {
  id: string;
  agentId: string;
  priority: "now" | "next" | "later";
  message: string;
  ts: number;
  read: boolean;
}

interface AgentNotificationsStore {
  items: AgentNotification[];
  add: (n: { agentId: string; priority: string; message: string }) => void;
  markRead: (id: string) => void;
  markAllRead: () => void;
  remove: (id: string) => void;
  clear: () => void;
  initWs: () => () => void;
}

function readStored(): AgentNotification[] {
  try {
    const raw = localStorage.getItem(AGENT_NOTIFICATIONS_KEY);
    const parsed = raw ? JSON.parse(raw) : null;
    const list = Array.isArray(parsed?.items) ? parsed.items : Array.isArray(parsed) ? parsed : [];
    return list.filter((n: any) => n && typeof n.id === "string" && typeof n.message === "string").slice(0, LIMIT);
  } catch {
    return [];
  }
}

function store(items: AgentNotification[]) {
  try {
    localStorage.setItem(AGENT_NOTIFICATIONS_KEY, JSON.stringify({ items }));
  } catch {
    // Storage full or unavailable: the list lives on in memory.
  }
}

const newId = () => `${Date.now()}_${Math.random().toString(36).slice(2, 8).padEnd(6, "0")}`;

/** Title and description of a notification's toast: its first line, then the rest. */
export function notificationToastText(message: string): { title: string; description?: string } {
  const lines = message.split("\n");
  const title = lines[0].trim() || message.trim() || "后台任务完成";
  const rest = lines.slice(1).join("\n").trim();
  return rest ? { title, description: rest } : { title };
}

let unsubscribe: (() => void) | null = null;

export const useAgentNotifications = create<AgentNotificationsStore>()((set, get) => {
  const put = (items: AgentNotification[]) => {
    set({ items });
    store(items);
  };
  return {
    items: readStored(),
    add: ({ agentId, priority, message }) => {
      const p: AgentNotification["priority"] = priority === "now" || priority === "later" ? priority : "next";
      put([{ id: newId(), agentId, priority: p, message, ts: Date.now(), read: false }, ...get().items].slice(0, LIMIT));
    },
    markRead: (id) => put(get().items.map((n) => (n.id === id ? { ...n, read: true } : n))),
    markAllRead: () => put(get().items.map((n) => ({ ...n, read: true }))),
    remove: (id) => put(get().items.filter((n) => n.id !== id)),
    clear: () => put([]),
    initWs: () => {
      unsubscribe?.();
      // Read again: the per-account wipe at start may have run after this module loaded.
      set({ items: readStored() });
      const off = wsClient.subscribeMany([
        [
          "AgentNotification",
          (p: any) => {
            const message = typeof p?.message === "string" ? p.message : "";
            const { title, description } = notificationToastText(message);
            if (p?.priority === "now") toast.warning(title, { description, duration: 12_000 });
            else toast.success(title, { description, duration: 6_000 });
            get().add({ agentId: typeof p?.agent_id === "string" ? p.agent_id : "", priority: String(p?.priority ?? ""), message: message || title });
          },
        ],
      ]);
      unsubscribe = () => {
        off();
        unsubscribe = null;
      };
      return unsubscribe;
    },
  };
});
