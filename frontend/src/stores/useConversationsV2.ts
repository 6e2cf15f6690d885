// Person-to-person conversations of the platform: the list with front-end unread
// counters and previews, the open conversation's messages, and the platform events.
import { create } from "zustand";
import { apiClient } from "@/lib/apiClient";
import { wsClient } from "@/lib/wsClient";

export interface P2PConversation {
  id: string;
  updatedAt?: string | number;
  lastMessageAt?: string | number;
  [k: string]: unknown;
}

export interface P2PMessage {
  id: string;
  conversationId: string;
  senderAccountId?: string;
  senderNodeId?: string;
  content: string;
  messageType: string;
  mediaUrls?: unknown[];
  source?: string;
  structuredPayload?: unknown;
  deliveredAt?: string | null;
  readAt?: string | null;
  createdAt?: string;
  recalledAt?: string | null;
}

export interface P2PAttachment {
  url?: string;
  mediaType?: string;
  mimeType?: string;
  vaultFileId?: string;
  [k: string]: unknown;
}

interface Local {
  unreadCount: number;
  lastPreview: string;
}
interface Meta {
  peerName?: string;
  peerAvatarUrl?: string;
  autoReply?: boolean;
}

interface ConversationsStore {
  conversations: P2PConversation[];
  local: Record<string, Local>;
  meta: Record<string, Meta>;
  currentId: string | null;
  messages: P2PMessage[];
  loading: boolean;
  messagesLoading: boolean;
  error: string | null;
  hasMore: boolean;
  loadList: () => Promise<void>;
  loadMessages: (id: string, opts?: { before?: string }) => Promise<void>;
  sendMessage: (id: string, text: string, attachments?: P2PAttachment[]) => Promise<void>;
  markRead: (id: string, body?: Record<string, unknown>) => Promise<void>;
  recall: (messageId: string) => Promise<void>;
  loadMeta: (id: string) => Promise<void>;
  setAutoReply: (id: string, flag: boolean) => Promise<void>;
  setCurrent: (id: string | null) => void;
  clearError: () => void;
  totalUnread: () => number;
  initWs: () => () => void;
}

const PAGE = 50;
const META_BATCH = 6;
const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const timeOf = (v: unknown) => (typeof v === "number" ? v : Date.parse(String(v ?? "")) || 0);
const byActivity = (list: P2PConversation[]) => [...list].sort((a, b) => timeOf(b.updatedAt) - timeOf(a.updatedAt));

/** The list preview of a message. */
export function previewOf(type: string, content: string): string {
  if (type === "image") return "[图片]";
  if (type === "file") return "[文件]";
  if (type === "tool_call" || type === "tool_result") return "[工具调用]";
  const chars = Array.from(content ?? "");
  return chars.length > 60 ? `${chars.slice(0, 60).join("")}…` : (content ?? "");
}

let wired = false;

export const useConversationsV2 = create<ConversationsStore>()((set, get) => {
  const setLocal = (id: string, fn: (l: Local) => Local) =>
    set((s) => ({ local: { ...s.local, [id]: fn(s.local[id] ?? { unreadCount: 0, lastPreview: "" }) } }));

  const onPlatformEvent = (e: any) => {
    switch (e?.type) {
      case "conversation_created":
        void get().loadList();
        return;
      case "message_received": {
        const id = e.conversation_id;
        if (typeof id !== "string") return;
        const msg: P2PMessage = {
          id: e.message_id,
          conversationId: id,
          senderAccountId: e.sender_account_id,
          senderNodeId: e.sender_node_id,
          content: e.content ?? "",
          messageType: e.message_type ?? "text",
          mediaUrls: e.media_urls,
          source: e.source,
          structuredPayload: e.structured_payload,
          createdAt: e.created_at,
        };
        const open = get().currentId === id;
        if (open && !get().messages.some((m) => m.id === msg.id)) set((s) => ({ messages: [...s.messages, msg] }));
        setLocal(id, (l) => ({ unreadCount: open ? 0 : l.unreadCount + 1, lastPreview: previewOf(msg.messageType, msg.content) }));
        const found = get().conversations.find((c) => c.id === id);
        if (!found) {
          void get().loadList();
          return;
        }
        const moved = { ...found, updatedAt: e.created_at, lastMessageAt: e.created_at };
        set((s) => ({ conversations: [moved, ...s.conversations.filter((c) => c.id !== id)] }));
        return;
      }
      case "message_delivered":
        set((s) => ({ messages: s.messages.map((m) => (m.id === e.message_id && !m.deliveredAt ? { ...m, deliveredAt: e.delivered_at } : m)) }));
        return;
      case "message_read":
        set((s) => ({ messages: s.messages.map((m) => (m.conversationId === e.conversation_id && !m.readAt ? { ...m, readAt: e.read_at } : m)) }));
        if (typeof e.conversation_id === "string") setLocal(e.conversation_id, (l) => ({ ...l, unreadCount: 0 }));
        return;
      case "message_recalled":
        set((s) => ({ messages: s.messages.map((m) => (m.id === e.message_id ? { ...m, recalledAt: e.recalled_at, content: "" } : m)) }));
        return;
      default:
        return;
    }
  };

  return {
    conversations: [],
    local: {},
    meta: {},
    currentId: null,
    messages: [],
    loading: false,
    messagesLoading: false,
    error: null,
    hasMore: true,

    loadList: async () => {
      set({ loading: true });
      try {
        const r = await apiClient.conversationsV2.listMy({ limit: PAGE, status: "active" });
        const list: P2PConversation[] = Array.isArray(r) ? r : (r?.conversations ?? r?.items ?? []);
        set((s) => {
          const local: Record<string, Local> = {};
          for (const c of list) local[c.id] = s.local[c.id] ?? { unreadCount: 0, lastPreview: "" };
          return { conversations: list, local, error: null };
        });
        const missing = list.filter((c) => !get().meta[c.id]).map((c) => c.id);
        for (let i = 0; i < missing.length; i += META_BATCH) await Promise.all(missing.slice(i, i + META_BATCH).map((id) => get().loadMeta(id)));
      } catch (err) {
        set({ error: errText(err) });
      } finally {
        set({ loading: false });
      }
    },

    loadMessages: async (id, opts) => {
      set({ messagesLoading: true });
      try {
        const r = await apiClient.conversationsV2.messages(id, { cursor: opts?.before, limit: PAGE });
        const page: P2PMessage[] = (Array.isArray(r) ? r : (r?.messages ?? [])).slice().reverse();
        if (opts?.before) set((s) => ({ messages: [...page, ...s.messages], hasMore: page.length === PAGE }));
        else set({ messages: page, currentId: id, hasMore: page.length === PAGE });
      } catch (err) {
        set({ error: errText(err) });
      } finally {
        set({ messagesLoading: false });
      }
    },

    sendMessage: async (id, text, attachments = []) => {
      if (!text.trim() && attachments.length === 0) return;
      const messageType = attachments.some((a) => a.mediaType === "image") ? "image" : attachments.length ? "file" : "text";
      try {
        const sent: P2PMessage = await apiClient.conversationsV2.send(id, {
          content: text,
          messageType,
          ...(attachments.length ? { mediaUrls: attachments.map(({ vaultFileId: _v, ...rest }) => rest) } : {}),
          source: "human",
        });
        if (get().currentId === id && sent && !get().messages.some((m) => m.id === sent.id)) set((s) => ({ messages: [...s.messages, sent] }));
        setLocal(id, (l) => ({ ...l, lastPreview: text.trim() ? text : messageType === "image" ? "[图片]" : "[文件]" }));
        set((s) => ({ conversations: byActivity(s.conversations.map((c) => (c.id === id ? { ...c, updatedAt: Date.now() } : c))) }));
      } catch (err) {
        set({ error: errText(err) });
        throw err;
      }
    },

    markRead: async (id, body) => {
      setLocal(id, (l) => ({ ...l, unreadCount: 0 }));
      try {
        await apiClient.conversationsV2.markRead(id, body);
      } catch (err) {
        set({ error: errText(err) });
      }
    },

    recall: async (messageId) => {
      try {
        const r = await apiClient.conversationsV2.recall(messageId);
        const at = r?.recalledAt ?? new Date().toISOString();
        set((s) => ({ messages: s.messages.map((m) => (m.id === messageId ? { ...m, recalledAt: at, content: "" } : m)) }));
      } catch (err) {
        set({ error: errText(err) });
        throw err;
      }
    },

    loadMeta: async (id) => {
      try {
        const r = await apiClient.conversationsV2.meta(id);
        set((s) => ({ meta: { ...s.meta, [id]: { peerName: r?.peerName, peerAvatarUrl: r?.peerAvatarUrl, autoReply: r?.autoReply } } }));
        setLocal(id, (l) => ({
          unreadCount: get().currentId === id ? 0 : Math.max(l.unreadCount, Number(r?.unreadCount) || 0),
          lastPreview: typeof r?.lastPreview === "string" && r.lastPreview ? r.lastPreview : l.lastPreview,
        }));
      } catch {
        // Shown without peer data.
      }
    },

    setAutoReply: async (id, flag) => {
      const before = get().meta[id]?.autoReply;
      set((s) => ({ meta: { ...s.meta, [id]: { ...s.meta[id], autoReply: flag } } }));
      try {
        await apiClient.conversationsV2.setAutoReply(id, flag);
      } catch (err) {
        set((s) => ({ meta: { ...s.meta, [id]: { ...s.meta[id], autoReply: before ?? true } }, error: errText(err) }));
      }
    },

    setCurrent: (id) => {
      set({ currentId: id, messages: [], hasMore: true, error: null });
      if (!id) return;
      void get().loadMessages(id);
      void get().loadMeta(id);
      void get().markRead(id);
    },

    clearError: () => set({ error: null }),
    totalUnread: () => Object.values(get().local).reduce((n, l) => n + l.unreadCount, 0),

    initWs: () => {
      if (wired) return () => {};
      wired = true;
      const off = wsClient.on("PlatformEvent", onPlatformEvent);
      return () => {
        off();
        wired = false;
      };
    },
  };
});
