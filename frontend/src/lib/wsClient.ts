// The one event-stream connection of a window: typed handlers, reconnection with
// back-off, a heartbeat, and requests answered by an acknowledgement with their `rid`.
import { wsUrl } from "./baseUrl";
import { randomUuid } from "./ids";

export type WsHandler<T = any> = (payload: T) => void;

export interface WsMessage {
  type?: string;
  payload?: any;
  [key: string]: unknown;
}

interface PendingAck {
  resolve: (payload: any) => void;
  reject: (err: Error) => void;
  timer: ReturnType<typeof setTimeout>;
}

export const ACK_TIMEOUT_MS = 15_000;
export const HEARTBEAT_MS = 25_000;
export const PONG_DEADLINE_MS = 30_000;
export const RECONNECT_INITIAL_MS = 1_000;
export const RECONNECT_MAX_MS = 30_000;

// Approval traffic is traced to the console to follow a request through the stream.
const TRACED_TYPES = new Set(["ApprovalRequestCreated", "ApprovalResponseReceived", "ApprovalCountChanged"]);

export class WsClient {
  ws: WebSocket | null = null;
  handlers = new Map<string, Set<WsHandler>>();
  reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  reconnectDelay = RECONNECT_INITIAL_MS;
  pendingAcks = new Map<string, PendingAck>();
  heartbeatTimer: ReturnType<typeof setInterval> | null = null;
  pongWatchdog: ReturnType<typeof setTimeout> | null = null;
  visibilityListenerWired = false;

  constructor(private readonly url: () => string = wsUrl) {}

  connect(): void {
    const state = this.ws?.readyState;
    if (this.ws && (state === WebSocket.OPEN || state === WebSocket.CONNECTING)) return;
    let ws: WebSocket;
    try {
      ws = new WebSocket(this.url());
    } catch (err) {
      console.warn("[ws] cannot open the event stream:", err);
      this.scheduleReconnect();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      this.reconnectDelay = RECONNECT_INITIAL_MS;
      this.startHeartbeat();
      this.wireVisibility();
      this.emit("_connected", {});
    };
    ws.onclose = () => this.closed(ws);
    ws.onerror = () => {
      if (this.ws !== ws) return;
      try {
        ws.close();
      } catch {
        // The close event still follows.
      }
    };
    ws.onmessage = (ev: MessageEvent) => {
      if (this.ws === ws) this.handleMessage(ev.data);
    };
  }

  on<T = any>(type: string, handler: WsHandler<T>): () => void {
    let set = this.handlers.get(type);
    if (!set) {
      set = new Set();
      this.handlers.set(type, set);
    }
    set.add(handler as WsHandler);
    return () => {
      this.handlers.get(type)?.delete(handler as WsHandler);
    };
  }

  subscribeMany(pairs: Array<[string, WsHandler]>): () => void {
    const removers = pairs.map(([type, handler]) => this.on(type, handler));
    return () => removers.forEach((remove) => remove());
  }

  send<T = any>(action: string, fields: Record<string, unknown> = {}): Promise<T> {
    const rid = randomUuid();
    const ws = this.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN) return Promise.reject(new Error("WebSocket not connected"));
    return new Promise<T>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pendingAcks.delete(rid);
        reject(new Error("WS ack timeout"));
      }, ACK_TIMEOUT_MS);
      this.pendingAcks.set(rid, { resolve, reject, timer });
      try {
        ws.send(JSON.stringify({ ...fields, action, rid }));
      } catch (err) {
        clearTimeout(timer);
        this.pendingAcks.delete(rid);
        reject(err instanceof Error ? err : new Error(String(err)));
      }
    });
  }

  disconnect(): void {
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.stopHeartbeat();
    this.rejectAll("WsClient disconnected");
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      try {
        ws.close();
      } catch {
        // Already closing.
      }
    }
  }

  // A socket that ended, once: by its close event or by a forced close of a dead
  // connection, whose close event may come late or never.
  private closed(ws: WebSocket) {
    if (this.ws !== ws) return;
    this.ws = null;
    this.stopHeartbeat();
    this.emit("_disconnected", {});
    this.rejectAll("WebSocket disconnected");
    this.scheduleReconnect();
  }

  private emit(type: string, payload: unknown) {
    const set = this.handlers.get(type);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try {
        handler(payload);
      } catch (err) {
        console.error(`[ws] handler for "${type}" threw:`, err);
      }
    }
  }

  private handleMessage(data: unknown) {
    let msg: WsMessage;
    try {
      msg = JSON.parse(String(data));
    } catch {
      return;
    }
    if (!msg || typeof msg !== "object") return;
    const type = typeof msg.type === "string" ? msg.type : undefined;
    if (type === "pong") {
      this.clearWatchdog();
      return;
    }
    if (type && TRACED_TYPES.has(type)) console.info("[ws]", type, msg.payload);
    const payload = "payload" in msg ? msg.payload : msg;
    const rid = payload && typeof payload === "object" ? (payload as { rid?: unknown }).rid : undefined;
    if (type && typeof rid === "string" && this.pendingAcks.has(rid)) {
      const pending = this.pendingAcks.get(rid)!;
      this.pendingAcks.delete(rid);
      clearTimeout(pending.timer);
      if (type.endsWith(".error")) {
        const text = (payload as { error?: unknown }).error;
        pending.reject(new Error(typeof text === "string" && text ? text : "WS request failed"));
      } else {
        pending.resolve(payload);
      }
      return;
    }
    if (type) this.emit(type, payload);
  }

  private rejectAll(reason: string) {
    const pending = Array.from(this.pendingAcks.values());
    this.pendingAcks.clear();
    for (const p of pending) {
      clearTimeout(p.timer);
      p.reject(new Error(reason));
    }
  }

  private scheduleReconnect() {
    if (this.reconnectTimer) return;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.reconnectDelay = Math.min(this.reconnectDelay * 2, RECONNECT_MAX_MS);
      this.connect();
    }, this.reconnectDelay);
  }

  private startHeartbeat() {
    this.stopHeartbeat();
    this.heartbeatTimer = setInterval(() => this.ping(), HEARTBEAT_MS);
  }

  private stopHeartbeat() {
    if (this.heartbeatTimer) clearInterval(this.heartbeatTimer);
    this.heartbeatTimer = null;
    this.clearWatchdog();
  }

  private clearWatchdog() {
    if (this.pongWatchdog) clearTimeout(this.pongWatchdog);
    this.pongWatchdog = null;
  }

  ping() {
    const ws = this.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN) return;
    try {
      ws.send(JSON.stringify({ action: "ping" }));
    } catch {
      return;
    }
    if (this.pongWatchdog) return;
    this.pongWatchdog = setTimeout(() => {
      this.pongWatchdog = null;
      console.warn("[ws] heartbeat timeout — forcing reconnect");
      try {
        ws.close();
      } catch {
        // Handled as closed below either way.
      }
      this.closed(ws);
    }, PONG_DEADLINE_MS);
  }

  private wireVisibility() {
    if (this.visibilityListenerWired || typeof document === "undefined") return;
    this.visibilityListenerWired = true;
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") this.ping();
    });
    window.addEventListener("focus", () => this.ping());
  }
}

/** The window's event stream. */
export const wsClient = new WsClient();
