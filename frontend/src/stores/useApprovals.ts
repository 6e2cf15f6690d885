// Pending approval requests: per conversation, the newest ones, and the counts the top
// bar and the chat show. Kept current by the approval events of the event stream.
import { toast } from "sonner";
import { create } from "zustand";
import { apiClient } from "@/lib/apiClient";
import { wsClient } from "@/lib/wsClient";

export interface ApprovalRecord {
  id: string;
  kind?: string | null;
  status: string;
  title: string;
  question: string;
  context?: string | null;
  agentName: string;
  createdAt: string;
  expiresAt?: string | null;
  priority?: string | null;
  options?: string | null;
  response?: string | null;
  payload?: string | null;
  conversationId?: string | null;
  scopeConversationId?: string | null;
}

export type RememberScope = "task" | "conversation" | "agent" | "identity";

interface ApprovalsStore {
  approvalsByConversation: Record<string, ApprovalRecord[]>;
  countByConversation: Record<string, number>;
  pendingCount: number;
  recent: ApprovalRecord[];
  recentLoading: boolean;
  loading: boolean;
  loadForConversation: (conversationId: string) => Promise<void>;
  loadRecent: (limit?: number) => Promise<void>;
  loadAll: (q?: { status?: string; page?: number; limit?: number }) => Promise<ApprovalRecord[]>;
  respond: (id: string, response: string, rememberScope?: RememberScope) => Promise<void>;
  cancel: (id: string) => Promise<void>;
  fetchCount: () => Promise<void>;
  refreshCountByConversation: () => Promise<void>;
  initWs: () => () => void;
}

/** The user conversation a request belongs to. */
export const approvalScope = (a: Pick<ApprovalRecord, "scopeConversationId" | "conversationId">) =>
  a.scopeConversationId || a.conversationId || "";

/** Whether a request is answered inside its conversation rather than in the banner. */
export function isBoundToConversation(a: ApprovalRecord): boolean {
  const kind = a.kind ?? null;
  return approvalScope(a) !== "" && (kind === null || kind === "spending" || kind === "tool_approval");
}

const asList = (v: unknown): ApprovalRecord[] => (Array.isArray(v) ? (v as ApprovalRecord[]) : []);
let lastRecentLimit = 10;
let unsubscribe: (() => void) | null = null;

export const useApprovals = create<ApprovalsStore>()((set, get) => {
  // Which conversation list holds a request, for the reload after answering it.
  const holderOf = (id: string) => {
    for (const [conv, list] of Object.entries(get().approvalsByConversation)) if (list.some((a) => a.id === id)) return conv;
    const found = get().recent.find((a) => a.id === id);
    return found ? approvalScope(found) : "";
  };
  const refreshAfter = async (conversationId: string) => {
    if (conversationId) await get().loadForConversation(conversationId);
    await get().fetchCount();
    await get().refreshCountByConversation();
    await get().loadRecent(lastRecentLimit);
  };
  return {
    approvalsByConversation: {},
    countByConversation: {},
    pendingCount: 0,
    recent: [],
    recentLoading: false,
    loading: false,

    loadForConversation: async (conversationId) => {
      set({ loading: true });
      try {
        const list = asList(await apiClient.approvals.listByConversation(conversationId));
        set((s) => ({ approvalsByConversation: { ...s.approvalsByConversation, [conversationId]: list } }));
      } catch (err) {
        console.warn("[useApprovals] loadForConversation failed:", err);
      } finally {
        set({ loading: false });
      }
    },

    loadRecent: async (limit = 10) => {
      lastRecentLimit = limit;
      set({ recentLoading: true });
      try {
        set({ recent: asList(await apiClient.approvals.list({ status: "pending", page: 1, limit })) });
      } catch (err) {
        console.warn("[useApprovals] loadRecent failed:", err);
      } finally {
        set({ recentLoading: false });
      }
    },

    loadAll: async (q = {}) => asList(await apiClient.approvals.list({ page: 1, limit: 50, ...q })),

    respond: async (id, response, rememberScope) => {
      const holder = holderOf(id);
      await apiClient.approvals.respond(id, response, rememberScope);
      await refreshAfter(holder);
    },

    cancel: async (id) => {
      const holder = holderOf(id);
      await apiClient.approvals.cancel(id);
      await refreshAfter(holder);
    },

    fetchCount: async () => {
      try {
        const r = await apiClient.approvals.count();
        if (typeof r?.pending === "number") set({ pendingCount: r.pending });
      } catch {
        // The next event refreshes it.
      }
    },

    refreshCountByConversation: async () => {
      try {
        const rows = await apiClient.approvals.countByConversation();
        const map: Record<string, number> = {};
        if (Array.isArray(rows)) for (const r of rows) if (r && typeof r.conversationId === "string") map[r.conversationId] = Number(r.count) || 0;
        set({ countByConversation: map });
      } catch {
        // The next event refreshes it.
      }
    },

    initWs: () => {
      unsubscribe?.();
      const refreshAll = () => {
        void get().fetchCount();
        void get().refreshCountByConversation();
        void get().loadRecent(lastRecentLimit);
      };
      const off = wsClient.subscribeMany([
        [
          "ApprovalRequestCreated",
          (p: any) => {
            refreshAll();
            const conv = approvalScope(p ?? {});
            if (conv) void get().loadForConversation(conv);
            const urgent = p?.priority === "urgent";
            const title = `${p?.agentName ? `${p.agentName}：` : ""}${p?.title || "新的待审批请求"}`;
            const show = urgent ? toast.warning : toast.info;
            show(title, {
              description: "AI 助手有一项审批请求等你处理",
              duration: urgent ? 10_000 : 6_000,
              action: {
                label: "去审批",
                onClick: () => {
                  window.location.hash = conv ? `#/chat/${encodeURIComponent(conv)}` : "#/notifications";
                },
              },
            });
          },
        ],
        [
          "ApprovalResponseReceived",
          (p: any) => {
            refreshAll();
            if (typeof p?.conversationId === "string" && p.conversationId) void get().loadForConversation(p.conversationId);
          },
        ],
        [
          "ApprovalCountChanged",
          (p: any) => {
            if (typeof p?.pendingCount === "number") set({ pendingCount: p.pendingCount });
            void get().refreshCountByConversation();
          },
        ],
      ]);
      refreshAll();
      unsubscribe = () => {
        off();
        unsubscribe = null;
      };
      return unsubscribe;
    },
  };
});
