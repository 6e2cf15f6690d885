import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetApiConfigForTests } from "@/lib/baseUrl";
import { wsClient } from "@/lib/wsClient";
import { useConversationsV2 } from "@/stores/useConversationsV2";
import { useResources } from "@/stores/useResources";
import { FakeSocket, fakeFetch, installFakeSocket, json } from "../helpers";

let off: () => void;
beforeEach(() => {
  resetApiConfigForTests(5, "t");
  installFakeSocket();
  wsClient.connect();
  FakeSocket.last.open();
});
afterEach(() => {
  off?.();
  wsClient.disconnect();
});

describe("person-to-person conversations", () => {
  it("reloads the list for a message of an unknown conversation and counts unread for a known one", async () => {
    const calls = fakeFetch((url) => json(200, url.includes("/meta") ? {} : [{ id: "k", updatedAt: 1 }]));
    useConversationsV2.setState({ conversations: [{ id: "k", updatedAt: 1 }], local: {}, currentId: null, meta: { k: {} } });
    off = useConversationsV2.getState().initWs();
    FakeSocket.last.receive({ type: "PlatformEvent", payload: { type: "message_received", conversation_id: "k", message_id: "m1", content: "x".repeat(70), message_type: "text", created_at: "2026-01-01T00:00:00Z" } });
    expect(useConversationsV2.getState().local.k).toEqual({ unreadCount: 1, lastPreview: `${"x".repeat(60)}…` });
    expect(calls.some((c) => c.url.includes("/api/conversations-v2?"))).toBe(false);
    FakeSocket.last.receive({ type: "PlatformEvent", payload: { type: "message_received", conversation_id: "new", message_id: "m2", content: "hi", message_type: "text" } });
    await new Promise((r) => setTimeout(r, 0));
    expect(calls.some((c) => c.url.includes("/api/conversations-v2?"))).toBe(true);
  });

  it("previews an image-only message as a picture and sends no vault ids", async () => {
    const calls = fakeFetch(() => json(200, { id: "s1", conversationId: "k", content: "", messageType: "image" }));
    useConversationsV2.setState({ conversations: [{ id: "k" }], local: {}, currentId: "k", messages: [] });
    await useConversationsV2.getState().sendMessage("k", "", [{ url: "u", mediaType: "image", vaultFileId: "v1" }]);
    expect(useConversationsV2.getState().local.k.lastPreview).toBe("[图片]");
    const body = JSON.parse(String(calls[0].init.body));
    expect(body).toEqual({ content: "", messageType: "image", mediaUrls: [{ url: "u", mediaType: "image" }], source: "human" });
    expect(useConversationsV2.getState().messages.map((m) => m.id)).toEqual(["s1"]);
  });
});

describe("resources", () => {
  it("replaces a lease acquired again and keeps 200 events", () => {
    useResources.setState({ leases: [], events: [] });
    const { applyEvent } = useResources.getState();
    applyEvent({ kind: "Acquired", lease_id: "l1", path: "/a", owner: "x" });
    applyEvent({ kind: "Acquired", lease_id: "l1", path: "/b", owner: "y", mode: "S" });
    expect(useResources.getState().leases).toEqual([{ lease_id: "l1", path: "/b", owner: "y", mode: "S", age_ms: 0, expires_in_ms: null, metadata: null }]);
    for (let i = 0; i < 250; i++) applyEvent({ kind: "Released", lease_id: "l1" });
    expect(useResources.getState().events).toHaveLength(200);
    expect(useResources.getState().leases).toEqual([]);
  });
});
