import "fake-indexeddb/auto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetApiConfigForTests } from "@/lib/baseUrl";
import { wsClient } from "@/lib/wsClient";
import {
  DRAFT_KEY,
  freshConversationState,
  isConversationActive,
  LIST_CAP,
  MSG_NEEDS_PROJECT,
  resetChatBuffersForTests,
  useChat,
  withAttachmentFields,
} from "@/stores/useChat";
import { readCachedMessages } from "@/stores/useChatCache";
import { FakeSocket, fakeFetch, installFakeSocket, json } from "../helpers";

let unsubscribe: () => void;
let socket: FakeSocket;

const state = (id: string) => useChat.getState().conversationStates[id] ?? freshConversationState();
const agent = (conversation_id: string, type: string, fields: Record<string, unknown> = {}) =>
  socket.receive({ type: "AgentEvent", payload: { conversation_id, type, ...fields } });

function lastSent(action: string) {
  const found = [...socket.sent].reverse().find((m) => m.action === action);
  if (!found) throw new Error(`no ${action} sent`);
  return found;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "performance"] });
  resetApiConfigForTests(1, "t");
  installFakeSocket();
  fakeFetch(() => json(200, []));
  useChat.setState({ conversations: [], conversationStates: {}, draftProjectId: null });
  resetChatBuffersForTests();
  wsClient.connect();
  socket = FakeSocket.last;
  socket.open();
  unsubscribe = useChat.getState().initWs();
});

afterEach(() => {
  unsubscribe();
  wsClient.disconnect();
  resetChatBuffersForTests();
  vi.useRealTimers();
});

describe("streaming", () => {
  it("merges deltas at most every 80 ms and a final content replaces the streamed text", async () => {
    agent("c1", "content_delta", { delta: "Hel" });
    agent("c1", "content_delta", { delta: "lo" });
    expect(state("c1").streamingText).toBe("");
    expect(state("c1").status).toBe("running"); // revived by the first delta
    await vi.advanceTimersByTimeAsync(80);
    expect(state("c1").streamingText).toBe("Hello");
    agent("c1", "content_delta", { delta: " w" });
    agent("c1", "content", { text: "Hello w!" });
    await vi.advanceTimersByTimeAsync(200);
    const st = state("c1");
    expect(st.messages.map((m) => [m.role, m.content])).toEqual([["assistant", "Hello w!"]]);
    expect(st.streamingText).toBe("");
  });

  it("keeps reasoning with the message it belongs to", async () => {
    agent("c1", "reasoning_delta", { delta: "think " });
    await vi.advanceTimersByTimeAsync(80);
    agent("c1", "reasoning_delta", { delta: "more" });
    agent("c1", "content", { text: "answer" });
    expect(state("c1").messages[0].reasoningContent).toBe("think more");
    expect(state("c1").reasoningText).toBe("");
  });

  it("turns streamed text into its own message when a tool call starts, and ignores a repeated start", async () => {
    const long = "x".repeat(300);
    agent("c1", "content_delta", { delta: long });
    await vi.advanceTimersByTimeAsync(80);
    agent("c1", "tool_call_start", { callId: "k1", toolName: "file_ops", args: { a: 1 } });
    agent("c1", "tool_call_start", { callId: "k1", toolName: "file_ops", args: { a: 1 } });
    let st = state("c1");
    expect(st.messages).toHaveLength(1);
    expect(st.messages[0].content).toBe(long);
    expect(st.messages[0].toolCalls).toEqual([{ callId: "k1", toolName: "file_ops", args: { a: 1 }, status: "running" }]);
    expect(st.streamingText).toBe("");
    agent("c1", "tool_call_result", { callId: "k1", output: "ok", durationMs: 12 });
    agent("c1", "tool_call_result", { callId: "nope", output: "x" });
    st = state("c1");
    expect(st.messages[0].toolCalls![0]).toMatchObject({ status: "completed", output: "ok", durationMs: 12 });
  });

  it("a second tool call without text joins the same assistant message", () => {
    agent("c1", "tool_call_start", { callId: "a", toolName: "t", args: {} });
    agent("c1", "tool_call_start", { callId: "b", toolName: "t", args: {} });
    expect(state("c1").messages).toHaveLength(1);
    expect(state("c1").messages[0].toolCalls!.map((c) => c.callId)).toEqual(["a", "b"]);
  });

  it("completes with the streamed text as the final message and caches it", async () => {
    agent("c1", "content_delta", { delta: "final words" });
    await vi.advanceTimersByTimeAsync(80);
    agent("c1", "status_change", { status: "completed" });
    const st = state("c1");
    expect(st.status).toBe("completed");
    expect(st.messages.map((m) => m.content)).toEqual(["final words"]);
    vi.useRealTimers();
    await vi.waitFor(async () => expect((await readCachedMessages("c1")).map((m) => m.content)).toContain("final words"));
  });

  it("a failed turn keeps the text streamed so far and closes with its failure", async () => {
    agent("c1", "content_delta", { delta: "half" });
    agent("c1", "error", { message: "model down", recoverable: false, kind: "network", retryAt: 1234 });
    agent("c1", "status_change", { status: "failed" });
    await vi.advanceTimersByTimeAsync(100);
    const st = state("c1");
    expect(st).toMatchObject({ status: "failed", errorMessage: "model down", retryAt: 1234, streamingText: "" });
    expect(st.messages.map((m) => [m.content, m.status])).toEqual([
      ["half", undefined],
      ["model down", "failed"],
    ]);
  });

  it("thinking text grows by appending or is replaced by a refinement", () => {
    agent("c1", "thinking", { text: "Planning the steps" });
    agent("c1", "thinking", { text: "Planning the steps now" });
    expect(state("c1").thinkingText).toBe("Planning the steps now");
    agent("c1", "thinking", { text: "Completely different idea" });
    expect(state("c1").thinkingText).toBe("Planning the steps now\nCompletely different idea");
  });

  it("ignores events without a conversation", () => {
    socket.receive({ type: "AgentEvent", payload: { type: "content", text: "x" } });
    expect(useChat.getState().conversationStates).toEqual({});
  });
});

describe("approvals", () => {
  it("holds the waiting status until every approval is answered", () => {
    agent("c1", "content_delta", { delta: "." });
    socket.receive({ type: "ApprovalRequestCreated", payload: { conversationId: "c1" } });
    socket.receive({ type: "ApprovalRequestCreated", payload: { conversationId: "c1" } });
    agent("c1", "status_change", { status: "running" });
    expect(state("c1").status).toBe("waiting_approval");
    socket.receive({ type: "ApprovalResponseReceived", payload: { conversationId: "c1" } });
    expect(state("c1")).toMatchObject({ status: "waiting_approval", externalApprovalCount: 1 });
    socket.receive({ type: "ApprovalResponseReceived", payload: { conversationId: "c1" } });
    expect(state("c1")).toMatchObject({ status: "running", externalApprovalCount: 0 });
    socket.receive({ type: "ApprovalResponseReceived", payload: { conversationId: "c1" } });
    expect(state("c1").externalApprovalCount).toBe(0);
  });
});

describe("sending", () => {
  it("refuses a new conversation without a project", async () => {
    expect(await useChat.getState().send(null, "hi")).toBeNull();
    expect(state(DRAFT_KEY)).toMatchObject({ status: "failed", errorMessage: MSG_NEEDS_PROJECT });
    expect(socket.sent.some((m) => m.action === "chat.send")).toBe(false);
  });

  it("moves the draft under the acknowledged id, merged with events that came first", async () => {
    useChat.getState().setDraftProject("p1");
    const pending = useChat.getState().send(null, "", [
      { id: "x1", fileName: "Pasted content", mimeType: "text/plain", mediaType: "pasted", status: "done", addedAt: 1, text: "a\nb" },
      { id: "x2", fileName: "doc.pdf", mimeType: "application/pdf", mediaType: "document", status: "registering", addedAt: 2, localPath: "/d.pdf" },
    ]);
    const sent = lastSent("chat.send");
    expect(sent).toMatchObject({ message: "", projectId: "p1" });
    expect(sent.conversationId).toBeUndefined();
    expect(sent.attachments).toHaveLength(1); // only finished attachments go out
    agent("new1", "content", { text: "reply" });
    socket.receive({ type: "chat.ack", payload: { rid: sent.rid, conversationId: "new1" } });
    expect(await pending).toBe("new1");
    const st = state("new1");
    expect(st.messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(st.messages[0].pastedTexts).toEqual([{ id: "x1", text: "a\nb", lineCount: 2, byteSize: 3 }]);
    expect(useChat.getState().conversationStates[DRAFT_KEY]).toBeUndefined();
    expect(useChat.getState().draftProjectId).toBeNull();
    expect(localStorage.getItem("chat:lastProjectId")).toBe("p1");
  });

  it("reports a send error with its text, and an expired session in words", async () => {
    const first = useChat.getState().send("c1", "hi");
    socket.receive({ type: "chat.error", payload: { rid: lastSent("chat.send").rid, error: "No active identity" } });
    expect(await first).toBeNull();
    expect(state("c1")).toMatchObject({ status: "failed", errorMessage: "登录已过期，请重新登录" });
    const second = useChat.getState().send("c1", "again");
    await vi.advanceTimersByTimeAsync(15_000);
    expect(await second).toBeNull();
    expect(state("c1").errorMessage).toBe("WS ack timeout");
  });
});

describe("cancel and reconnect", () => {
  it("cancels at once, stays cancelled for late deltas, and falls back to HTTP without a socket", async () => {
    const calls = fakeFetch(() => json(200, { ok: true }));
    agent("c1", "content_delta", { delta: "abc" });
    socket.close(); // the stream drops
    await useChat.getState().cancel("c1");
    expect(state("c1")).toMatchObject({ status: "cancelled", streamingText: "", externalApprovalCount: 0 });
    // What had streamed stays, marked stopped.
    expect(state("c1").messages.map((m) => [m.content, m.status])).toEqual([["abc", "stopped"]]);
    expect(calls.some((c) => c.url.endsWith("/api/chat/cancel?conversationId=c1") && c.init.method === "POST")).toBe(true);
    // Reconnected: a late delta of the stopped turn does not revive it.
    await vi.advanceTimersByTimeAsync(1000);
    FakeSocket.last.open();
    socket = FakeSocket.last;
    agent("c1", "content_delta", { delta: "late" });
    await vi.advanceTimersByTimeAsync(100);
    expect(state("c1").status).toBe("cancelled");
    // The back-end's own end of the stopped turn adds what streamed late to the same mark.
    agent("c1", "status_change", { status: "cancelled" });
    expect(state("c1").messages.map((m) => [m.content, m.status])).toEqual([["abclate", "stopped"]]);
    expect(state("c1").streamingText).toBe("");
    // Handlers survive the reconnection: a new turn streams again.
    agent("c2", "content", { text: "still here" });
    expect(state("c2").messages[0].content).toBe("still here");
  });
});

describe("history", () => {
  const page = (from: number, to: number) =>
    Array.from({ length: to - from + 1 }, (_, i) => ({
      id: String(from + i),
      role: "user",
      content: `m${from + i}`,
      timestamp: new Date(Date.UTC(2026, 0, 1, 0, 0, from + i)).toISOString(),
    }));

  it("keeps shown messages when the history answers none, and drops a 404 conversation", async () => {
    useChat.setState({ conversations: [{ id: "k1" }, { id: "gone" }] });
    useChat.setState((s) => ({
      conversationStates: { ...s.conversationStates, k1: { ...freshConversationState(), messages: page(1, 2) as any } },
    }));
    fakeFetch((url) => (url.includes("/gone") ? json(404, { message: "Session gone not found" }) : json(200, { messages: [], hasMore: false })));
    await useChat.getState().loadConversation("k1");
    expect(state("k1").messages.map((m) => m.id)).toEqual(["1", "2"]);
    await useChat.getState().loadConversation("gone");
    expect(useChat.getState().conversations.map((c) => c.id)).toEqual(["k1"]);
    expect(useChat.getState().conversationStates.gone).toBeUndefined();
  });

  it("a history ending in a failed or stopped turn shows that end again", async () => {
    const turn = (status: string) => [
      { id: "1", role: "user", content: "q", timestamp: "2026-01-01T00:00:00Z" },
      { id: "2", role: "assistant", content: status === "failed" ? "无法连接到模型服务" : "half", status, timestamp: "2026-01-01T00:00:01Z" },
    ];
    for (const [status, want] of [
      ["failed", { status: "failed", errorMessage: "无法连接到模型服务" }],
      ["stopped", { status: "cancelled", errorMessage: null }],
    ] as const) {
      fakeFetch(() => json(200, { messages: turn(status), hasMore: false }));
      await useChat.getState().loadConversation(`h-${status}`);
      expect(state(`h-${status}`)).toMatchObject(want);
    }
  });

  it("a retry replaces the unfinished turn in the view and asks the back-end to replace it too", async () => {
    useChat.setState((s) => ({
      conversationStates: {
        ...s.conversationStates,
        c1: {
          ...freshConversationState(),
          status: "failed",
          errorMessage: "boom",
          messages: [
            { id: "1", role: "user", content: "earlier", timestamp: "t" },
            { id: "2", role: "assistant", content: "fine", timestamp: "t" },
            { id: "3", role: "user", content: "ask", timestamp: "t" },
            { id: "4", role: "assistant", content: "boom", status: "failed", timestamp: "t" },
          ],
        },
      },
    }));
    const sending = useChat.getState().send("c1", "ask", [], { retry: true });
    expect(state("c1").messages.map((m) => m.content)).toEqual(["earlier", "fine", "ask"]);
    expect(lastSent("chat.send")).toMatchObject({ message: "ask", conversationId: "c1", retry: true });
    socket.receive({ type: "chat.ack", payload: { rid: lastSent("chat.send").rid, conversationId: "c1" } });
    await sending;
  });

  it("builds attachment fields from the raw records of a loaded message", () => {
    const m = withAttachmentFields({
      id: "1",
      role: "user",
      content: "x",
      timestamp: "t",
      attachments: [
        { mediaType: "image", url: "https://cos/x.png", fileName: "x.png", mimeType: "image/png" },
        { mediaType: "pasted", text: "l1\nl2\n中" },
        { localPath: "/a.txt" },
      ],
    });
    expect(m.attachedFiles!.map((f) => [f.fileName, f.isImage, f.cosUrl, f.mediaType])).toEqual([
      ["x.png", true, "https://cos/x.png", "image"],
      ["", false, "", "document"],
    ]);
    expect(m.pastedTexts![0]).toMatchObject({ text: "l1\nl2\n中", lineCount: 3, byteSize: 9 });
  });

  it("after the list cap cut, older pages come from a fresh load and leave no gap", async () => {
    // Server holds messages 1..300; the page shows 101..300 loaded, then live appends overflow the cap.
    const calls = fakeFetch((url) => {
      const u = new URL(url);
      const before = u.searchParams.get("before");
      const limit = Number(u.searchParams.get("limit"));
      const last = before ? Number(before) - 1 : 300;
      const first = Math.max(1, last - limit + 1);
      return json(200, { messages: page(first, last), oldestSeq: first, hasMore: first > 1 });
    });
    useChat.setState((s) => ({
      conversationStates: {
        ...s.conversationStates,
        c1: { ...freshConversationState(), messages: page(101, 300) as any, oldestSeq: 101, hasMore: true },
      },
    }));
    expect(state("c1").messages).toHaveLength(LIST_CAP);
    socket.receive({ type: "AgentEvent", payload: { conversation_id: "c1", type: "system_notification", message: "n" } });
    expect(state("c1").messages).toHaveLength(50);
    expect(state("c1").trimmed).toBe(true);
    agent("c1", "status_change", { status: "completed" });
    await useChat.getState().loadOlder("c1");
    const ids = state("c1").messages.map((m) => Number(m.id));
    // One contiguous run ending at the newest message: nothing between the pages is skipped.
    expect(ids[ids.length - 1]).toBe(300);
    expect(ids).toEqual(Array.from({ length: ids.length }, (_, i) => ids[0] + i));
    expect(ids).toHaveLength(100);
    expect(calls.filter((c) => c.url.includes("/api/chat/conversations/c1")).map((c) => new URL(c.url).searchParams.get("before"))).toEqual([null, "251"]);
    expect(state("c1").trimmed).toBe(false);
  });

  it("pages older messages in front with the cursor", async () => {
    fakeFetch(() => json(200, { messages: page(1, 50), oldestSeq: 1, hasMore: false }));
    useChat.setState((s) => ({
      conversationStates: {
        ...s.conversationStates,
        c1: { ...freshConversationState(), messages: page(51, 60) as any, oldestSeq: 51, hasMore: true },
      },
    }));
    await useChat.getState().loadOlder("c1");
    expect(state("c1").messages[0].id).toBe("1");
    expect(state("c1")).toMatchObject({ hasMore: false, oldestSeq: 1, isLoadingOlder: false });
  });
});

describe("activity", () => {
  it("counts a conversation as active while it streams or waits, not after failing", () => {
    expect(isConversationActive(undefined)).toBe(false);
    expect(isConversationActive({ ...freshConversationState(), streamingText: "x" })).toBe(true);
    expect(isConversationActive({ ...freshConversationState(), externalApprovalCount: 1 })).toBe(true);
    expect(isConversationActive({ ...freshConversationState(), status: "failed", streamingText: "x" })).toBe(false);
    expect(isConversationActive(freshConversationState())).toBe(false);
  });
});
