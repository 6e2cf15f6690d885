// The chat with the main agent on the client side: the conversation list and, for every
// conversation opened in this page load, its messages and live turn state. Replies
// stream in as "AgentEvent" messages; deltas are merged into the store at most once
// per flush interval for all conversations together.
import { toast } from "sonner";
import { create } from "zustand";
import { apiClient, ApiError } from "@/lib/apiClient";
import { randomUuid } from "@/lib/ids";
import { writeStored } from "@/lib/storage";
import { wsClient } from "@/lib/wsClient";
import { cacheMessages, deleteCachedConversation, readCachedMessages, trimCache } from "./useChatCache";
import {
  type AttachedFile,
  type ChatMessage,
  type ChatToolCall,
  type ConversationState,
  type ConversationSummary,
  DRAFT_KEY,
  freshConversationState,
  IDLE_TURN,
  type MediaType,
  type PastedText,
  pastedMeasure,
  type PendingAttachment,
  type TurnStatus,
} from "./useChatTypes";

export { loadDraft, saveDraft, deleteDraft } from "./useChatCache";
export * from "./useChatTypes";

export const PAGE_SIZE = 50;
export const LIST_CAP = 200;
export const FLUSH_INTERVAL_MS = 80;
export const LIST_RETRY_MS = 2000;
export const LAST_PROJECT_KEY = "chat:lastProjectId";

export const MSG_NEEDS_PROJECT =
  "会话需要归属一个项目:请先在左侧「+ 新建项目」创建项目,再开始对话。";
const MSG_SESSION_EXPIRED = "登录已过期，请重新登录";
const MSG_SEND_FAILED = "发送失败";
const MSG_LOAD_FAILED = "加载对话失败，请重试";
const MSG_TURN_FAILED = "模型调用失败，请稍后重试。";

interface ChatStore {
  conversations: ConversationSummary[];
  conversationStates: Record<string, ConversationState>;
  draftProjectId: string | null;
  loadConversations: () => Promise<void>;
  loadConversation: (id: string) => Promise<void>;
  loadOlder: (id: string) => Promise<void>;
  deleteConversation: (id: string) => Promise<void>;
  /**
   * Sends a message. `retry` asks the last question again after a failed or stopped turn:
   * that turn (its question included) is replaced rather than repeated.
   */
  send: (id: string | null, text: string, attachments?: PendingAttachment[], options?: { retry?: boolean }) => Promise<string | null>;
  cancel: (id: string) => Promise<void>;
  forceReset: (id: string) => void;
  clearConversation: (id: string) => void;
  setDraftProject: (projectId: string | null) => void;
  initWs: () => () => void;
}

const nowIso = () => new Date().toISOString();
const FRESH = freshConversationState();

function stateOf(id: string): ConversationState {
  return useChat.getState().conversationStates[id] ?? FRESH;
}

/** Merges fields into one conversation's state, creating a fresh state first when needed. */
export function patchConversationState(id: string, patch: Partial<ConversationState>) {
  useChat.setState((s) => ({
    conversationStates: {
      ...s.conversationStates,
      [id]: { ...(s.conversationStates[id] ?? freshConversationState()), ...patch },
    },
  }));
}

function updateState(id: string, fn: (st: ConversationState) => Partial<ConversationState>) {
  useChat.setState((s) => {
    const cur = s.conversationStates[id] ?? freshConversationState();
    return { conversationStates: { ...s.conversationStates, [id]: { ...cur, ...fn(cur) } } };
  });
}

/**
 * Appends with the list cap: a list longer than the cap keeps only its newest page.
 * A cut marks the state as trimmed (see `ConversationState.trimmed`).
 */
function appendCapped(st: ConversationState, more: ChatMessage[]): Pick<ConversationState, "messages" | "trimmed" | "hasMore"> {
  const messages = [...st.messages, ...more];
  if (messages.length <= LIST_CAP) return { messages, trimmed: st.trimmed, hasMore: st.hasMore };
  return { messages: messages.slice(-PAGE_SIZE), trimmed: true, hasMore: true };
}

// ---- delta batching ----

interface DeltaBuffer {
  reasoning: string;
  content: string;
}
const buffers = new Map<string, DeltaBuffer>();
let flushTimer: ReturnType<typeof setTimeout> | null = null;
let lastFlushAt = -Infinity;
const monotonic = () => (typeof performance !== "undefined" ? performance.now() : Date.now());

function scheduleFlush() {
  if (flushTimer) return;
  const wait = Math.max(0, FLUSH_INTERVAL_MS - (monotonic() - lastFlushAt));
  flushTimer = setTimeout(flush, wait);
}

function flush() {
  flushTimer = null;
  lastFlushAt = monotonic();
  if (buffers.size === 0) return;
  const taken = Array.from(buffers.entries());
  buffers.clear();
  useChat.setState((s) => {
    const next = { ...s.conversationStates };
    for (const [id, buf] of taken) {
      const cur = next[id] ?? freshConversationState();
      next[id] = {
        ...cur,
        reasoningText: cur.reasoningText + buf.reasoning,
        streamingText: cur.streamingText + buf.content,
      };
    }
    return { conversationStates: next };
  });
}

function takeBuffer(id: string): DeltaBuffer {
  const buf = buffers.get(id) ?? { reasoning: "", content: "" };
  buffers.delete(id);
  return buf;
}

function dropBuffer(id: string) {
  buffers.delete(id);
}

/** Clears pending deltas and the flush timer; for tests. */
export function resetChatBuffersForTests() {
  buffers.clear();
  if (flushTimer) clearTimeout(flushTimer);
  flushTimer = null;
  lastFlushAt = -Infinity;
}

// ---- message building ----

function assistantMessage(content: string, thinking: string, reasoning: string, toolCalls?: ChatToolCall[]): ChatMessage {
  const m: ChatMessage = { id: randomUuid(), role: "assistant", content, timestamp: nowIso() };
  if (thinking) m.thinkingText = thinking;
  if (reasoning) m.reasoningContent = reasoning;
  if (toolCalls) m.toolCalls = toolCalls;
  return m;
}

/** The closing row of a failed or stopped turn, as the back-end stores it. */
function turnMark(status: "failed" | "stopped", content: string, reasoning = ""): ChatMessage {
  const m = assistantMessage(content, "", reasoning);
  m.status = status;
  return m;
}

/**
 * The turn state a loaded history ends in: a failed turn shows its failure with "重试",
 * a stopped one its stopped notice, as they did before the reload.
 */
export function endStateOf(messages: ChatMessage[]): Pick<ConversationState, "status" | "errorMessage"> {
  const last = messages[messages.length - 1];
  if (last?.role === "assistant" && last.status === "failed") return { status: "failed", errorMessage: last.content };
  if (last?.role === "assistant" && last.status === "stopped") return { status: "cancelled", errorMessage: null };
  return { status: "idle", errorMessage: null };
}

const asMediaType = (v: unknown): MediaType =>
  v === "image" || v === "video" || v === "audio" ? v : "document";

/** `attachedFiles` and `pastedTexts` of a loaded message, from its raw attachment records. */
export function withAttachmentFields(m: ChatMessage): ChatMessage {
  if (!Array.isArray(m.attachments)) return m;
  const files: AttachedFile[] = [];
  const pasted: PastedText[] = [];
  for (const raw of m.attachments) {
    if (!raw || typeof raw !== "object") continue;
    const r = raw as Record<string, any>;
    const mediaType = typeof r.mediaType === "string" ? r.mediaType : "document";
    if (mediaType === "pasted") {
      const text = typeof r.text === "string" ? r.text : "";
      pasted.push({ id: randomUuid(), text, ...pastedMeasure(text) });
      continue;
    }
    const media = asMediaType(mediaType);
    const f: AttachedFile = {
      localPath: typeof r.localPath === "string" ? r.localPath : undefined,
      cosUrl: typeof r.url === "string" ? r.url : "",
      fileName: typeof r.fileName === "string" ? r.fileName : "",
      mimeType: typeof r.mimeType === "string" ? r.mimeType : "",
      isImage: media === "image",
      dataUrl: typeof r.dataUrl === "string" ? r.dataUrl : undefined,
      preview: typeof r.preview === "string" ? r.preview : undefined,
      mediaType: media,
      size: typeof r.size === "number" ? r.size : undefined,
      addToKb: r.addToKb === true,
      vaultFileId: r.vaultFileId ?? undefined,
      vaultDisplayPath: r.vaultDisplayPath ?? undefined,
      vaultIngestJobId: r.vaultIngestJobId ?? undefined,
      vaultImportError: r.vaultImportError ?? undefined,
    };
    files.push(f);
  }
  const out: ChatMessage = { ...m };
  delete out.attachedFiles;
  delete out.pastedTexts;
  if (files.length) out.attachedFiles = files;
  if (pasted.length) out.pastedTexts = pasted;
  return out;
}

interface HistoryAnswer {
  messages?: ChatMessage[];
  oldestSeq?: number | null;
  hasMore?: boolean;
}

function historyMessages(answer: HistoryAnswer | undefined): ChatMessage[] {
  return Array.isArray(answer?.messages) ? answer!.messages.map(withAttachmentFields) : [];
}

function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return "";
}

function sendFailureMessage(err: unknown): string {
  const text = errorText(err);
  if (text.includes("Not authenticated") || text.includes("No active identity")) return MSG_SESSION_EXPIRED;
  return text || MSG_SEND_FAILED;
}

function wireAttachments(list: PendingAttachment[]) {
  return list
    .filter((a) => a.status === "done")
    .map((a) => ({
      localPath: a.localPath,
      url: a.url,
      fileName: a.fileName,
      mimeType: a.mimeType,
      mediaType: a.mediaType,
      size: a.size,
      text: a.text,
      preview: a.preview,
      ...(a.mediaType === "image" ? { dataUrl: a.dataUrl } : {}),
      ...(a.addToKb ? { addToKb: true } : {}),
      vaultFileId: a.vaultFileId,
    }));
}

function buildUserMessage(text: string, attachments: PendingAttachment[]): ChatMessage {
  const m: ChatMessage = { id: randomUuid(), role: "user", content: text, timestamp: nowIso() };
  const files: AttachedFile[] = attachments
    .filter((a) => a.mediaType !== "pasted" && (a.localPath || a.url || a.vaultFileId))
    .map((a) => ({
      localPath: a.localPath,
      cosUrl: a.url ?? "",
      fileName: a.fileName,
      mimeType: a.mimeType,
      isImage: a.mediaType === "image",
      dataUrl: a.dataUrl,
      preview: a.preview,
      mediaType: a.mediaType as MediaType,
      size: a.size,
      addToKb: a.addToKb === true,
      vaultFileId: a.vaultFileId,
      vaultDisplayPath: a.vaultDisplayPath,
    }));
  const pasted: PastedText[] = attachments
    .filter((a) => a.mediaType === "pasted")
    .map((a) => {
      const t = a.text ?? "";
      return { id: a.id, text: t, ...pastedMeasure(t) };
    });
  if (files.length) m.attachedFiles = files;
  if (pasted.length) m.pastedTexts = pasted;
  return m;
}

/** The messages without the newest turn: its question and everything after it. */
export function withoutLastTurn(messages: ChatMessage[]): ChatMessage[] {
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role === "user") return messages.slice(0, i);
  }
  return messages;
}

function cacheAndTrim(id: string, messages: ChatMessage[]) {
  if (id === DRAFT_KEY) return;
  void cacheMessages(id, messages).then(() => trimCache(id, PAGE_SIZE));
}

function reloadListSoon() {
  void useChat.getState().loadConversations();
}

// ---- event handling ----

const REVIVING = new Set([
  "content_delta",
  "content",
  "content_replace",
  "thinking",
  "reasoning_delta",
  "tool_call_start",
  "tool_call_result",
  "turn_progress",
  "system_notification",
  "narration_stuck",
]);
const FINAL = new Set<TurnStatus>(["completed", "failed", "cancelled"]);

function mergedThinking(current: string, text: string): string {
  if (!current) return text;
  if (text.length > current.length + 20 || !text.startsWith(current.slice(0, 10))) return `${current}\n${text}`;
  return text;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

export function applyAgentEvent(ev: Record<string, any>) {
  const id = ev?.conversation_id;
  if (typeof id !== "string" || !id) return;
  const type = ev.type;
  if (REVIVING.has(type)) {
    const st = stateOf(id);
    if (st.status === "completed" || st.status === "idle" || st.status === "failed") {
      patchConversationState(id, { status: "running", errorMessage: null, retryAt: null });
    }
  }
  switch (type) {
    case "content_delta":
    case "reasoning_delta": {
      const buf = buffers.get(id) ?? { reasoning: "", content: "" };
      if (type === "content_delta") buf.content += str(ev.delta);
      else buf.reasoning += str(ev.delta);
      buffers.set(id, buf);
      scheduleFlush();
      return;
    }
    case "content_replace":
      dropBuffer(id);
      patchConversationState(id, { streamingText: str(ev.text) });
      return;
    case "content": {
      const taken = takeBuffer(id);
      const st = stateOf(id);
      const added = assistantMessage(str(ev.text), st.thinkingText, st.reasoningText + taken.reasoning);
      patchConversationState(id, { ...appendCapped(st, [added]), streamingText: "", thinkingText: "", reasoningText: "" });
      cacheAndTrim(id, [added]);
      return;
    }
    case "thinking": {
      const text = str(ev.text);
      if (!text) return;
      updateState(id, (st) => ({ thinkingText: mergedThinking(st.thinkingText, text) }));
      return;
    }
    case "tool_call_start": {
      const taken = takeBuffer(id);
      const callId = str(ev.callId);
      updateState(id, (st) => {
        if (st.messages.some((m) => m.toolCalls?.some((c) => c.callId === callId))) return {};
        const pendingText = st.streamingText + taken.content;
        const reasoning = st.reasoningText + taken.reasoning;
        const messages = [...st.messages];
        if (pendingText) messages.push(assistantMessage(pendingText, st.thinkingText, reasoning));
        const call: ChatToolCall = { callId, toolName: str(ev.toolName), args: ev.args, status: "running" };
        const last = messages[messages.length - 1];
        if (last && last.role === "assistant") {
          const m: ChatMessage = { ...last, toolCalls: [...(last.toolCalls ?? []), call] };
          if (!m.thinkingText && st.thinkingText) m.thinkingText = st.thinkingText;
          if (!m.reasoningContent && reasoning) m.reasoningContent = reasoning;
          messages[messages.length - 1] = m;
        } else {
          messages.push(assistantMessage("", st.thinkingText, reasoning, [call]));
        }
        return { messages, streamingText: "", thinkingText: "", reasoningText: "" };
      });
      return;
    }
    case "tool_call_result": {
      const callId = str(ev.callId);
      updateState(id, (st) => {
        for (let i = st.messages.length - 1; i >= 0; i--) {
          const m = st.messages[i];
          const k = m.toolCalls?.findIndex((c) => c.callId === callId) ?? -1;
          if (k < 0) continue;
          const calls = [...m.toolCalls!];
          calls[k] = {
            ...calls[k],
            status: "completed",
            output: typeof ev.output === "string" ? ev.output : ev.output == null ? undefined : JSON.stringify(ev.output),
            durationMs: typeof ev.durationMs === "number" ? ev.durationMs : undefined,
          };
          const messages = [...st.messages];
          messages[i] = { ...m, toolCalls: calls };
          return { messages };
        }
        return {};
      });
      return;
    }
    case "status_change": {
      const taken = takeBuffer(id);
      const next = str(ev.status) as TurnStatus;
      const now = stateOf(id);
      const pendingText = now.streamingText + taken.content;
      const pendingReasoning = now.reasoningText + taken.reasoning;
      if (next === "completed" && pendingText) {
        const added = assistantMessage(pendingText, now.thinkingText, pendingReasoning);
        patchConversationState(id, {
          ...appendCapped(now, [added]),
          streamingText: "",
          thinkingText: "",
          reasoningText: "",
          status: "completed",
          turnState: null,
        });
        cacheAndTrim(id, [added]);
        reloadListSoon();
        return;
      }
      if (next === "failed" || next === "cancelled") {
        // The turn's end as the back-end stores it: text streamed so far stays, and a
        // failed turn closes with its failure; a stopped one keeps its text marked stopped
        // (merged into the mark the stop button already added).
        updateState(id, (st) => {
          const more: ChatMessage[] = [];
          let messages = st.messages;
          if (next === "failed") {
            if (pendingText) more.push(assistantMessage(pendingText, st.thinkingText, pendingReasoning));
            more.push(turnMark("failed", st.errorMessage || MSG_TURN_FAILED));
          } else {
            const last = messages[messages.length - 1];
            if (last?.status === "stopped") {
              if (pendingText) messages = [...messages.slice(0, -1), { ...last, content: last.content + pendingText }];
            } else {
              more.push(turnMark("stopped", pendingText, pendingReasoning));
            }
          }
          return {
            ...appendCapped({ ...st, messages }, more),
            status: next,
            streamingText: "",
            thinkingText: "",
            reasoningText: "",
            turnState: null,
            ...(next === "failed" && !st.errorMessage ? { errorMessage: MSG_TURN_FAILED } : {}),
          };
        });
        reloadListSoon();
        return;
      }
      updateState(id, (st) => {
        if (st.status === "waiting_approval" && st.externalApprovalCount > 0 && !FINAL.has(next)) {
          return { thinkingText: "", reasoningText: "" };
        }
        return {
          status: next,
          thinkingText: "",
          reasoningText: "",
          ...(FINAL.has(next) ? { turnState: null } : {}),
        };
      });
      if (next === "completed") reloadListSoon();
      return;
    }
    case "turn_progress":
      patchConversationState(id, {
        turnState: {
          turn: Number(ev.turn) || 0,
          maxTurns: Number(ev.maxTurns) || 0,
          activity: typeof ev.currentActivity === "string" ? ev.currentActivity : null,
          startedAt: Date.now(),
        },
        narrationStuck: null,
      });
      return;
    case "narration_stuck":
      patchConversationState(id, { narrationStuck: { snippet: str(ev.snippet), triggerKeyword: str(ev.triggerKeyword) } });
      return;
    case "error":
      // The text streamed before the failure stays until the turn's end keeps it.
      patchConversationState(id, {
        status: "failed",
        errorMessage: str(ev.message) || MSG_TURN_FAILED,
        retryAt: typeof ev.retryAt === "number" ? ev.retryAt : null,
        turnState: null,
        narrationStuck: null,
      });
      return;
    case "system_notification":
      updateState(id, (st) =>
        appendCapped(st, [{ id: randomUuid(), role: "system", content: str(ev.message), timestamp: nowIso() }]),
      );
      return;
    default:
      return;
  }
}

function onApprovalCreated(p: { conversationId?: unknown }) {
  const id = p?.conversationId;
  if (typeof id !== "string" || !id) return;
  updateState(id, (st) => ({
    externalApprovalCount: st.externalApprovalCount + 1,
    ...(st.status === "cancelled" || st.status === "failed" ? {} : { status: "waiting_approval" as const }),
  }));
}

function onApprovalAnswered(p: { conversationId?: unknown }) {
  const id = p?.conversationId;
  if (typeof id !== "string" || !id) return;
  updateState(id, (st) => {
    const count = Math.max(0, st.externalApprovalCount - 1);
    return {
      externalApprovalCount: count,
      ...(count === 0 && st.status === "waiting_approval" ? { status: "running" as const } : {}),
    };
  });
}

// ---- the store ----

const isNotFound = (err: unknown) => err instanceof ApiError && err.status === 404;

function forget(id: string) {
  dropBuffer(id);
  useChat.setState((s) => {
    const states = { ...s.conversationStates };
    delete states[id];
    return { conversations: s.conversations.filter((c) => c.id !== id), conversationStates: states };
  });
  void deleteCachedConversation(id);
}

export const useChat = create<ChatStore>()((set, get) => ({
  conversations: [],
  conversationStates: {},
  draftProjectId: null,

  loadConversations: async () => {
    const attempt = async () => {
      const list = await apiClient.chat.listConversations();
      set({ conversations: Array.isArray(list) ? list : [] });
    };
    try {
      await attempt();
    } catch (err) {
      console.warn("[useChat] loadConversations failed, retrying in 2s:", err);
      await new Promise((r) => setTimeout(r, LIST_RETRY_MS));
      try {
        await attempt();
      } catch {
        // The next reload will try again.
      }
    }
  },

  loadConversation: async (id) => {
    if (id !== DRAFT_KEY && get().draftProjectId) set({ draftProjectId: null });
    if (stateOf(id).status === "running") return;
    const cached = await readCachedMessages(id, PAGE_SIZE);
    if (cached.length && stateOf(id).status !== "running") {
      patchConversationState(id, {
        messages: cached,
        oldestSeq: null,
        hasMore: false,
        trimmed: false,
        streamingText: "",
        thinkingText: "",
        reasoningText: "",
        retryAt: null,
        ...endStateOf(cached),
      });
    }
    let answer: HistoryAnswer;
    try {
      answer = await apiClient.chat.loadConversation(id, { limit: PAGE_SIZE });
    } catch (err) {
      if (isNotFound(err)) {
        forget(id);
        return;
      }
      if (stateOf(id).messages.length === 0) {
        patchConversationState(id, { status: "failed", errorMessage: MSG_LOAD_FAILED });
      } else {
        console.warn("[useChat] loadConversation failed:", err);
      }
      return;
    }
    if (stateOf(id).status === "running") return;
    const messages = historyMessages(answer);
    const blank = { status: "idle" as const, streamingText: "", thinkingText: "", reasoningText: "" };
    dropBuffer(id);
    if (messages.length === 0 && stateOf(id).messages.length > 0) {
      console.warn("[useChat] history answered no messages; keeping the shown ones for", id);
      updateState(id, (st) => ({
        ...blank,
        oldestSeq: typeof answer?.oldestSeq === "number" ? answer.oldestSeq : st.oldestSeq,
        hasMore: typeof answer?.hasMore === "boolean" ? answer.hasMore : st.hasMore,
      }));
      return;
    }
    patchConversationState(id, {
      ...blank,
      messages,
      oldestSeq: typeof answer?.oldestSeq === "number" ? answer.oldestSeq : null,
      hasMore: answer?.hasMore === true,
      trimmed: false,
      retryAt: null,
      ...endStateOf(messages),
    });
    void cacheMessages(id, messages).then(() => trimCache(id, PAGE_SIZE));
  },

  loadOlder: async (id) => {
    const st = stateOf(id);
    if (!st.hasMore || st.isLoadingOlder) return;
    if (!st.trimmed && st.oldestSeq === null) return;
    // After a cut the cursor no longer borders the kept messages; the newest page is
    // loaded again first. Mid-turn the back-end has not stored the live messages yet,
    // so that waits for the turn to end.
    if (st.trimmed && (st.status === "running" || st.status === "waiting_approval")) return;
    patchConversationState(id, { isLoadingOlder: true });
    try {
      let base = st.messages;
      let cursor = st.oldestSeq;
      let hasMore: boolean = st.hasMore;
      if (st.trimmed) {
        const fresh: HistoryAnswer = await apiClient.chat.loadConversation(id, { limit: PAGE_SIZE });
        const newest = historyMessages(fresh);
        if (newest.length) base = newest;
        cursor = typeof fresh?.oldestSeq === "number" ? fresh.oldestSeq : null;
        hasMore = fresh?.hasMore === true;
        patchConversationState(id, { messages: base, oldestSeq: cursor, hasMore, trimmed: false });
        if (!hasMore || cursor === null) return;
      }
      const answer: HistoryAnswer = await apiClient.chat.loadConversation(id, { before: cursor, limit: PAGE_SIZE });
      const older = historyMessages(answer);
      updateState(id, (cur) => ({
        messages: [...older, ...cur.messages],
        oldestSeq: typeof answer?.oldestSeq === "number" ? answer.oldestSeq : cur.oldestSeq,
        hasMore: answer?.hasMore === true,
      }));
    } catch (err) {
      console.warn("[useChat] loadOlder failed:", err);
    } finally {
      patchConversationState(id, { isLoadingOlder: false });
    }
  },

  deleteConversation: async (id) => {
    try {
      await apiClient.chat.deleteConversation(id);
    } catch (err) {
      toast.error("删除会话失败", { description: errorText(err) });
      return;
    }
    forget(id);
  },

  send: async (id, text, attachments = [], options = {}) => {
    const retry = options.retry === true && !!id;
    const key = id ?? DRAFT_KEY;
    const projectId = get().draftProjectId;
    if (!id && !projectId) {
      patchConversationState(DRAFT_KEY, { status: "failed", errorMessage: MSG_NEEDS_PROJECT });
      return null;
    }
    const userMessage = buildUserMessage(text, attachments);
    updateState(key, (st) => ({
      ...appendCapped(retry ? { ...st, messages: withoutLastTurn(st.messages) } : st, [userMessage]),
      status: "running",
      streamingText: "",
      thinkingText: "",
      errorMessage: null,
      retryAt: null,
      turnState: null,
      narrationStuck: null,
    }));
    dropBuffer(key);
    if (id) void cacheMessages(id, [userMessage]);
    let ack: { conversationId?: unknown };
    try {
      ack = await wsClient.send("chat.send", {
        message: text,
        ...(id ? { conversationId: id } : { projectId }),
        attachments: wireAttachments(attachments),
        ...(retry ? { retry: true } : {}),
      });
    } catch (err) {
      console.error("[useChat] send failed:", err);
      patchConversationState(key, { status: "failed", errorMessage: sendFailureMessage(err) });
      return null;
    }
    const newId = typeof ack?.conversationId === "string" && ack.conversationId ? ack.conversationId : null;
    if (!id && newId) {
      set((s) => {
        const states = { ...s.conversationStates };
        const draft = states[DRAFT_KEY] ?? freshConversationState();
        const early = states[newId];
        states[newId] = early ? { ...early, messages: [...draft.messages, ...early.messages] } : draft;
        delete states[DRAFT_KEY];
        return { conversationStates: states };
      });
      if (projectId) {
        writeStored(LAST_PROJECT_KEY, projectId);
        set({ draftProjectId: null });
      }
    }
    const finalId = newId ?? id;
    if (finalId) void cacheMessages(finalId, [userMessage]);
    reloadListSoon();
    return newId;
  },

  cancel: async (id) => {
    // What has streamed stays, marked stopped, as the back-end keeps it.
    const taken = takeBuffer(id);
    updateState(id, (st) => {
      const mark = turnMark("stopped", st.streamingText + taken.content, st.reasoningText + taken.reasoning);
      return {
        ...appendCapped(st, [mark]),
        status: "cancelled",
        streamingText: "",
        thinkingText: "",
        reasoningText: "",
        turnState: null,
        narrationStuck: null,
        externalApprovalCount: 0,
      };
    });
    const conversationId = id === DRAFT_KEY ? undefined : id;
    try {
      await wsClient.send("chat.cancel", conversationId ? { conversationId } : {});
    } catch (err) {
      console.warn("[useChat] cancel via WS failed, trying HTTP fallback:", err);
      try {
        await apiClient.chat.cancel(conversationId);
      } catch {
        // The turn ends on its own or with the next cancel.
      }
    }
  },

  forceReset: (id) => {
    dropBuffer(id);
    patchConversationState(id, IDLE_TURN);
  },

  clearConversation: (id) => {
    dropBuffer(id);
    set((s) => {
      const states = { ...s.conversationStates };
      delete states[id];
      return { conversationStates: states, ...(id === DRAFT_KEY ? { draftProjectId: null } : {}) };
    });
  },

  setDraftProject: (projectId) => set({ draftProjectId: projectId }),

  initWs: () =>
    wsClient.subscribeMany([
      ["AgentEvent", (p) => applyAgentEvent(p ?? {})],
      ["ApprovalRequestCreated", (p) => onApprovalCreated(p ?? {})],
      ["ApprovalResponseReceived", (p) => onApprovalAnswered(p ?? {})],
    ]),
}));

/** One field of one conversation's state; a null id reads the new-conversation state. */
export function useConversationField<K extends keyof ConversationState>(
  id: string | null | undefined,
  field: K,
): ConversationState[K] {
  const key = id || DRAFT_KEY;
  return useChat((s) => (s.conversationStates[key] ?? FRESH)[field]);
}

export function useHasStreamingText(id: string | null | undefined): boolean {
  const key = id || DRAFT_KEY;
  return useChat((s) => (s.conversationStates[key]?.streamingText ?? "") !== "");
}

/** Whether a conversation counts as replying (marks in the conversation list). */
export function isConversationActive(st: ConversationState | null | undefined): boolean {
  if (!st || st.status === "failed" || st.status === "cancelled") return false;
  return (
    st.status === "running" ||
    st.status === "waiting_approval" ||
    st.turnState !== null ||
    st.streamingText !== "" ||
    st.thinkingText !== "" ||
    st.reasoningText !== "" ||
    st.externalApprovalCount > 0
  );
}

