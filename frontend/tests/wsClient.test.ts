import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WsClient } from "@/lib/wsClient";
import { FakeSocket, installFakeSocket } from "./helpers";

let client: WsClient;

beforeEach(() => {
  vi.useFakeTimers();
  installFakeSocket();
  client = new WsClient(() => "ws://localhost:1/ws?token=t");
});
afterEach(() => {
  client.disconnect();
  vi.useRealTimers();
});

function openClient() {
  client.connect();
  FakeSocket.last.open();
  return FakeSocket.last;
}

describe("connection", () => {
  it("opens one connection for two connects in a row", () => {
    client.connect();
    client.connect();
    expect(FakeSocket.instances).toHaveLength(1);
    expect(FakeSocket.last.url).toBe("ws://localhost:1/ws?token=t");
  });

  it("reconnects after 1, 2, 4, 8, 16, 30, 30 s and starts at 1 s again after an open", async () => {
    const events: string[] = [];
    client.on("_connected", () => events.push("up"));
    client.on("_disconnected", () => events.push("down"));
    openClient().close();
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      const before = FakeSocket.instances.length;
      let waited = 0;
      while (FakeSocket.instances.length === before) {
        await vi.advanceTimersByTimeAsync(1000);
        waited += 1000;
      }
      waits.push(waited / 1000);
      FakeSocket.last.fail(); // the attempt fails: error, then close
    }
    expect(waits).toEqual([1, 2, 4, 8, 16, 30, 30]);
    // One more attempt succeeds; the next loss waits 1 s again.
    await vi.advanceTimersByTimeAsync(30_000);
    FakeSocket.last.open();
    FakeSocket.last.close();
    const count = FakeSocket.instances.length;
    await vi.advanceTimersByTimeAsync(999);
    expect(FakeSocket.instances.length).toBe(count);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeSocket.instances.length).toBe(count + 1);
    expect(events.slice(0, 2)).toEqual(["up", "down"]);
  });

  it("does not reconnect after disconnect", async () => {
    openClient();
    client.disconnect();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(FakeSocket.instances).toHaveLength(1);
  });
});

describe("heartbeat", () => {
  it("pings every 25 s and a pong clears the deadline", async () => {
    const ws = openClient();
    await vi.advanceTimersByTimeAsync(25_000);
    expect(ws.sent).toEqual([{ action: "ping" }]);
    ws.receive({ type: "pong" });
    await vi.advanceTimersByTimeAsync(29_000);
    expect(ws.readyState).toBe(FakeSocket.OPEN);
  });

  it("closes a connection whose pong does not come within 30 s and reconnects", async () => {
    const ws = openClient();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await vi.advanceTimersByTimeAsync(25_000 + 30_000);
    expect(ws.readyState).toBe(FakeSocket.CLOSED);
    expect(warn).toHaveBeenCalledWith("[ws] heartbeat timeout — forcing reconnect");
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeSocket.instances).toHaveLength(2);
  });

  it("pings at once when the window becomes visible or gains focus", () => {
    const ws = openClient();
    document.dispatchEvent(new Event("visibilitychange"));
    window.dispatchEvent(new Event("focus"));
    expect(ws.sent.filter((m) => m.action === "ping").length).toBeGreaterThanOrEqual(2);
  });
});

describe("messages", () => {
  it("dispatches typed messages to their handlers in order, a throwing handler not stopping the rest", () => {
    const ws = openClient();
    const seen: unknown[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    client.on("TaskEvent", (p) => seen.push(["a", p]));
    client.on("TaskEvent", () => {
      throw new Error("bad handler");
    });
    const remove = client.on("TaskEvent", (p) => seen.push(["c", p]));
    ws.receive({ type: "TaskEvent", payload: { id: 1 } });
    ws.receive({ type: "Other", payload: {} });
    ws.receive("not json");
    remove();
    ws.receive({ type: "TaskEvent", payload: { id: 2 } });
    expect(seen).toEqual([["a", { id: 1 }], ["c", { id: 1 }], ["a", { id: 2 }]]);
    expect(error.mock.calls[0][0]).toBe('[ws] handler for "TaskEvent" threw:');
  });

  it("hands a message without payload to its handlers as the payload itself", () => {
    const ws = openClient();
    const handler = vi.fn();
    client.on("UpdateAvailable", handler);
    ws.receive({ type: "UpdateAvailable", version: "1.2.0" });
    expect(handler).toHaveBeenCalledWith({ type: "UpdateAvailable", version: "1.2.0" });
  });

  it("counts one handler registered twice once, and subscribeMany removes all", () => {
    const ws = openClient();
    const h = vi.fn();
    client.on("A", h);
    client.on("A", h);
    const off = client.subscribeMany([["B", h], ["C", h]]);
    ws.receive({ type: "A", payload: 1 });
    off();
    ws.receive({ type: "B", payload: 2 });
    expect(h).toHaveBeenCalledTimes(1);
  });
});

describe("send", () => {
  it("resolves with the acknowledgement and keeps it from the handlers", async () => {
    const ws = openClient();
    const ackHandler = vi.fn();
    client.on("chat.ack", ackHandler);
    const pending = client.send("chat.send", { conversationId: "c1", text: "hi" });
    const sent = ws.sent[0];
    expect(sent).toMatchObject({ action: "chat.send", conversationId: "c1", text: "hi" });
    expect(sent.rid).toMatch(/^[0-9a-f-]{36}$/);
    ws.receive({ type: "chat.ack", payload: { rid: sent.rid, conversationId: "c1" } });
    await expect(pending).resolves.toEqual({ rid: sent.rid, conversationId: "c1" });
    expect(ackHandler).not.toHaveBeenCalled();
  });

  it("rejects on an .error acknowledgement with its text, else a default", async () => {
    const ws = openClient();
    const errorHandler = vi.fn();
    client.on("chat.error", errorHandler);
    const a = client.send("chat.send", {});
    const b = client.send("chat.cancel", {});
    ws.receive({ type: "chat.error", payload: { rid: ws.sent[0].rid, error: "模型不可用" } });
    ws.receive({ type: "chat.error", payload: { rid: ws.sent[1].rid } });
    await expect(a).rejects.toThrow("模型不可用");
    await expect(b).rejects.toThrow("WS request failed");
    expect(errorHandler).not.toHaveBeenCalled();
  });

  it("times out after 15 s; a late acknowledgement then goes to the handlers", async () => {
    const ws = openClient();
    const handler = vi.fn();
    client.on("ContextWindowUpdated", handler);
    const pending = client.send("ctx.subscribe", { conversationId: "c1" }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(((await pending) as Error).message).toBe("WS ack timeout");
    ws.receive({ type: "ContextWindowUpdated", payload: { rid: ws.sent[0].rid, snapshot: {} } });
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("rejects at once while closed and sends nothing later", async () => {
    client.connect();
    await expect(client.send("chat.send", {})).rejects.toThrow("WebSocket not connected");
    FakeSocket.last.open();
    expect(FakeSocket.last.sent).toEqual([]);
  });

  it("rejects waiting requests when the connection closes or the client stops", async () => {
    const ws = openClient();
    const a = client.send("chat.send", {});
    ws.close();
    await expect(a).rejects.toThrow("WebSocket disconnected");
    await vi.advanceTimersByTimeAsync(1000);
    FakeSocket.last.open();
    const b = client.send("chat.send", {});
    client.disconnect();
    await expect(b).rejects.toThrow("WsClient disconnected");
  });
});
