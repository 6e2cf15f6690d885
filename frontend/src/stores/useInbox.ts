// The inbox: items, the unread count and the event catalogue, kept current by events.
import { create } from "zustand";
import { apiClient } from "@/lib/apiClient";
import { wsClient } from "@/lib/wsClient";

export interface InboxItem {
  id: string;
  state?: string;
  read_at?: number | string | null;
  acted_at?: number | string | null;
  acted_by?: string | null;
  archived_at?: number | string | null;
  [k: string]: unknown;
}

interface InboxStore {
  items: InboxItem[];
  itemsLoading: boolean;
  itemsError: string | null;
  unreadCount: number;
  catalogByEventType: Record<string, any>;
  catalogLoading: boolean;
  loadActive: (states?: string[]) => Promise<void>;
  loadOne: (id: string) => Promise<InboxItem | undefined>;
  fetchUnreadCount: () => Promise<void>;
  loadCatalog: (scope?: string) => Promise<void>;
  markRead: (id: string) => Promise<void>;
  markActed: (id: string, actor?: string) => Promise<void>;
  archive: (id: string) => Promise<void>;
  initWs: () => () => void;
}

let wired = false;

export const useInbox = create<InboxStore>()((set, get) => {
  const patchItem = (id: string, fn: (i: InboxItem) => InboxItem) => set((s) => ({ items: s.items.map((i) => (i.id === id ? fn(i) : i)) }));
  return {
    items: [],
    itemsLoading: false,
    itemsError: null,
    unreadCount: 0,
    catalogByEventType: {},
    catalogLoading: false,
    loadActive: async (states = ["unread", "read"]) => {
      set({ itemsLoading: true });
      try {
        const r = await apiClient.inbox.list({ states, limit: 200 });
        set({ items: Array.isArray(r) ? r : (r?.items ?? []), itemsError: null });
      } catch (err) {
        set({ itemsError: err instanceof Error && err.message ? err.message : "failed to load inbox" });
      } finally {
        set({ itemsLoading: false });
      }
    },
    loadOne: async (id) => {
      try {
        const item: InboxItem = await apiClient.inbox.get(id);
        set((s) => ({ items: s.items.some((i) => i.id === id) ? s.items.map((i) => (i.id === id ? item : i)) : [item, ...s.items] }));
        return item;
      } catch {
        return undefined;
      }
    },
    fetchUnreadCount: async () => {
      try {
        const r = await apiClient.inbox.count();
        if (typeof r?.unread === "number") set({ unreadCount: r.unread });
      } catch {
        // The next event fetches it again.
      }
    },
    loadCatalog: async (scope = "mine") => {
      set({ catalogLoading: true });
      try {
        const r = await apiClient.eventCatalog.list(scope);
        const list: any[] = Array.isArray(r) ? r : (r?.entries ?? r?.items ?? []);
        const map: Record<string, any> = {};
        for (const e of list) if (e && typeof e.event_type === "string") map[e.event_type] = e;
        set({ catalogByEventType: map });
      } catch (err) {
        console.warn("[useInbox] loadCatalog failed:", err);
      } finally {
        set({ catalogLoading: false });
      }
    },
    markRead: async (id) => {
      await apiClient.inbox.markRead(id);
      patchItem(id, (i) => ({ ...i, state: "read", read_at: i.read_at ?? Date.now() }));
      await get().fetchUnreadCount();
    },
    markActed: async (id, actor) => {
      const r = await apiClient.inbox.markActed(id, actor);
      patchItem(id, (i) => ({ ...i, state: "acted", acted_at: i.acted_at ?? Date.now(), acted_by: i.acted_by ?? r?.actor ?? null }));
      await get().fetchUnreadCount();
    },
    archive: async (id) => {
      await apiClient.inbox.archive(id);
      set((s) => ({ items: s.items.filter((i) => i.id !== id) }));
      await get().fetchUnreadCount();
    },
    initWs: () => {
      if (wired) return () => {};
      wired = true;
      const off = wsClient.subscribeMany([
        [
          "InboxItemAdded",
          (p: any) => {
            if (typeof p?.id === "string") void get().loadOne(p.id);
            void get().fetchUnreadCount();
          },
        ],
        [
          "InboxItemUpdated",
          (p: any) => {
            if (typeof p?.id !== "string") return;
            if (p.state === "archived") set((s) => ({ items: s.items.filter((i) => i.id !== p.id) }));
            else
              patchItem(p.id, (i) => ({
                ...i,
                ...(p.state ? { state: p.state } : {}),
                ...(p.readAt != null ? { read_at: p.readAt } : {}),
                ...(p.actedAt != null ? { acted_at: p.actedAt } : {}),
                ...(p.actedBy != null ? { acted_by: p.actedBy } : {}),
                ...(p.archivedAt != null ? { archived_at: p.archivedAt } : {}),
              }));
            void get().fetchUnreadCount();
          },
        ],
        [
          "InboxCatalogChanged",
          (p: any) => {
            const type = p?.eventType;
            if (typeof type !== "string") return;
            if (p.deleted) {
              set((s) => {
                const next = { ...s.catalogByEventType };
                delete next[type];
                return { catalogByEventType: next };
              });
              return;
            }
            apiClient.eventCatalog
              .get(type)
              .then((entry) => set((s) => ({ catalogByEventType: { ...s.catalogByEventType, [type]: entry } })))
              .catch(() => {});
          },
        ],
      ]);
      void get().fetchUnreadCount();
      void get().loadCatalog();
      return () => {
        off();
        wired = false;
      };
    },
  };
});
