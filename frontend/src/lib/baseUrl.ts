// The bridge to the desktop shell and the address of the loopback API.
//
// The API's port and token exist only at run time: the shell hands them out over
// IPC (`get_api_config`). Requests the page makes through fetch get the token as a
// header (installed once by `initApiConfig`); addresses the web view loads by itself
// (images, downloads, sockets) carry it as the query parameter `token` instead.

export interface IpcEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface IpcBridge {
  readonly windowLabel: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: IpcEvent) => void): () => void;
}

declare global {
  interface Window {
    __NOLVA_IPC__?: IpcBridge;
  }
}

export class NotInShellError extends Error {
  constructor(command?: string) {
    super(
      "此页面必须在 NolvaAI 桌面应用中打开：它依赖桌面外壳的 IPC 通道。" +
        "当前环境看起来是普通浏览器或开发预览，缺少外壳的 IPC 桥接对象 (window.__NOLVA_IPC__)" +
        (command ? `，无法调用 ${command}` : "") +
        "。",
    );
    this.name = "NotInShellError";
  }
}

export function ipcBridge(): IpcBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__NOLVA_IPC__;
}

export function isInShell(): boolean {
  return ipcBridge() !== undefined;
}

export interface InvokeOptions {
  signal?: AbortSignal;
}

/** The guarded IPC call: fails with NotInShellError outside the shell. */
export function invokeCommand<T = unknown>(
  command: string,
  args?: Record<string, unknown>,
  options?: InvokeOptions,
): Promise<T> {
  const bridge = ipcBridge();
  if (!bridge) return Promise.reject(new NotInShellError(command));
  if (options?.signal?.aborted) return Promise.reject(options.signal.reason);
  return bridge.invoke(command, args ?? {}) as Promise<T>;
}

/** HTTP origin of the loopback API ("http://localhost:{port}"), empty until known. */
export let API_BASE = "";
/** The API token, empty until known. */
export let API_TOKEN = "";
let wsBase = "";
let initialised = false;

export const API_CONFIG_ATTEMPTS = 20;
export const API_CONFIG_RETRY_MS = 150;

interface ApiConfigAnswer {
  port?: number;
  token?: string;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Learns the API address and token from the shell; retries while the server starts. */
export async function initApiConfig(): Promise<void> {
  if (initialised) return;
  let answer: ApiConfigAnswer | null = null;
  for (let attempt = 0; attempt < API_CONFIG_ATTEMPTS; attempt++) {
    try {
      const got = await invokeCommand<ApiConfigAnswer | null>("get_api_config");
      if (got && typeof got === "object" && got.port) {
        answer = got;
        break;
      }
    } catch {
      // The server is not listening yet (or there is no shell): try again.
    }
    if (attempt + 1 < API_CONFIG_ATTEMPTS) await sleep(API_CONFIG_RETRY_MS);
  }
  if (!answer) throw new Error("get_api_config failed: backend HTTP server unreachable");
  setApiConfig(Number(answer.port), String(answer.token ?? ""));
  installFetchWrapper();
  initialised = true;
}

function setApiConfig(port: number, token: string) {
  API_BASE = `http://localhost:${port}`;
  API_TOKEN = token;
  wsBase = `ws://localhost:${port}`;
}

/** Forgets the address and token; for tests that start over. */
export function resetApiConfigForTests(port?: number, token?: string) {
  initialised = false;
  API_BASE = "";
  API_TOKEN = "";
  wsBase = "";
  if (port !== undefined) setApiConfig(port, token ?? "");
}

function originOf(url: string): string | null {
  try {
    return new URL(url).origin;
  } catch {
    return null;
  }
}

/** Whether `url` is an absolute address on the API's own origin (not a look-alike prefix). */
export function isApiUrl(url: string): boolean {
  if (!API_BASE) return false;
  return originOf(url) === originOf(API_BASE);
}

let nativeFetch: typeof fetch | null = null;

function requestUrl(input: RequestInfo | URL): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

/** Replaces the global fetch once so that every request to the API carries the token header. */
export function installFetchWrapper() {
  if (nativeFetch) return;
  const original = globalThis.fetch.bind(globalThis);
  nativeFetch = original;
  globalThis.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
    if (!API_TOKEN || !isApiUrl(requestUrl(input))) return original(input, init);
    const headers = new Headers(init?.headers ?? (input instanceof Request ? input.headers : undefined));
    headers.set("X-Nolva-Token", API_TOKEN);
    return original(input, { ...init, headers });
  };
}

/** Puts the original fetch back; for tests. */
export function uninstallFetchWrapperForTests() {
  if (nativeFetch) globalThis.fetch = nativeFetch;
  nativeFetch = null;
}

/** The event-stream address. */
export function wsUrl(): string {
  return `${wsBase}/ws?token=${encodeURIComponent(API_TOKEN)}`;
}

/** The live browser picture stream. */
export function browserStreamUrl(tabId?: number | null, options?: { thumb?: boolean }): string {
  let url = `${wsBase}/api/browser/stream?token=${encodeURIComponent(API_TOKEN)}`;
  if (tabId !== undefined && tabId !== null) url += `&tab_id=${tabId}`;
  if (options?.thumb) url += "&thumb=1";
  return url;
}

function hasTokenParam(url: string): boolean {
  const q = url.indexOf("?");
  if (q < 0) return false;
  const hash = url.indexOf("#", q);
  const query = url.slice(q + 1, hash < 0 ? undefined : hash);
  return query.split("&").some((pair) => {
    const name = pair.split("=", 1)[0];
    try {
      return decodeURIComponent(name.replace(/\+/g, " ")) === "token";
    } catch {
      return name === "token";
    }
  });
}

/**
 * Adds the token as a query parameter to an API address that the web view loads by
 * itself. Addresses of any other origin never get it, and one that already has a
 * `token` parameter is left as it is.
 */
export function withToken(url: string): string {
  if (!API_TOKEN || !url || !isApiUrl(url) || hasTokenParam(url)) return url;
  const hash = url.indexOf("#");
  const head = hash < 0 ? url : url.slice(0, hash);
  const tail = hash < 0 ? "" : url.slice(hash);
  const sep = head.includes("?") ? "&" : "?";
  return `${head}${sep}token=${encodeURIComponent(API_TOKEN)}${tail}`;
}

/** Shows a remote image or file through the back-end's preview proxy. */
export function inlineProxyUrl(url: string): string {
  if (!url || url.startsWith("data:")) return url;
  if (isApiUrl(url)) return withToken(url);
  return withToken(`${API_BASE}/api/files/preview?url=${encodeURIComponent(url)}`);
}

export const API_ASSET_PREFIXES = ["/api/rag/blobs/", "/api/vault/files/"] as const;

const isAssetPath = (path: string) => API_ASSET_PREFIXES.some((p) => path.startsWith(p));

/** A stored token-free asset link ("/api/vault/files/…") made loadable for this run. */
export function resolveApiAssetUrl(path: string): string {
  if (!path || !API_BASE || !path.startsWith("/") || !isAssetPath(path)) return path;
  return withToken(API_BASE + path);
}

/** The inverse of resolveApiAssetUrl: the relative, token-free link a document stores. */
export function canonicalizeApiAssetUrl(url: string): string {
  if (!url || url.startsWith("/")) return url;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return url;
  }
  if (parsed.hostname !== "localhost" && parsed.hostname !== "127.0.0.1") return url;
  if (!isAssetPath(parsed.pathname)) return url;
  parsed.searchParams.delete("token");
  const query = parsed.searchParams.toString();
  return parsed.pathname + (query ? `?${query}` : "");
}
