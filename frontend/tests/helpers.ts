// Test doubles for the shell's IPC bridge and the browser's WebSocket.
import type { IpcBridge } from "@/lib/baseUrl";

export function installBridge(handler: (cmd: string, args: Record<string, unknown>) => unknown): IpcBridge {
  const bridge: IpcBridge = {
    windowLabel: "main",
    invoke: async (cmd, args) => handler(cmd, args ?? {}),
    listen: () => () => {},
  };
  Object.defineProperty(window, "__NOLVA_IPC__", { value: bridge, configurable: true, writable: true });
  return bridge;
}

export function removeBridge() {
  delete (window as { __NOLVA_IPC__?: unknown }).__NOLVA_IPC__;
}

export class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static instances: FakeSocket[] = [];
  readyState = FakeSocket.CONNECTING;
  sent: any[] = [];
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  constructor(public url: string) {
    FakeSocket.instances.push(this);
  }
  send(text: string) {
    if (this.readyState !== FakeSocket.OPEN) throw new Error("not open");
    this.sent.push(JSON.parse(text));
  }
  close() {
    if (this.readyState === FakeSocket.CLOSED) return;
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.();
  }
  // What the server side does:
  open() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.();
  }
  fail() {
    this.onerror?.();
  }
  receive(message: unknown) {
    this.onmessage?.({ data: typeof message === "string" ? message : JSON.stringify(message) });
  }
  static get last(): FakeSocket {
    return FakeSocket.instances[FakeSocket.instances.length - 1];
  }
}

export function installFakeSocket() {
  FakeSocket.instances = [];
  (globalThis as any).WebSocket = FakeSocket;
}

/** A fetch double that answers from a function and records the requests. */
export function fakeFetch(answer: (url: string, init: RequestInit) => Response | Promise<Response>) {
  const calls: Array<{ url: string; init: RequestInit }> = [];
  const fn = async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    calls.push({ url, init });
    return answer(url, init);
  };
  globalThis.fetch = fn as typeof fetch;
  return calls;
}

export const json = (status: number, body: unknown, statusText = "") =>
  new Response(body === undefined ? null : JSON.stringify(body), {
    status,
    statusText,
    headers: { "Content-Type": "application/json" },
  });
