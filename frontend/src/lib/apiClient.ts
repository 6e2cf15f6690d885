// The request layer of the loopback HTTP API and its grouped client.
import { API_BASE, withToken } from "./baseUrl";

export class ApiError extends Error {
  readonly code: string;
  readonly status: number;
  constructor(message: string, code = "UNKNOWN", status = 500) {
    super(message);
    this.name = "ApiError";
    this.code = code;
    this.status = status;
  }
}

export const MSG_TIMEOUT = "请求超时";
export const MSG_ABORTED = "请求已取消";
export const MSG_NETWORK = "网络连接失败,请检查网络后重试";
export const MSG_SERVER = "服务暂时不可用,请稍后重试";

export interface RequestOptions {
  signal?: AbortSignal;
  timeoutMs?: number;
}

type Query = Record<string, unknown> | undefined | null;
type Body = unknown;

let unauthorizedHandler: (() => void) | null = null;

/** Registers the single callback run when a request (other than sign-in and credential changes) answers 401. */
export function setUnauthorizedHandler(handler: (() => void) | null) {
  unauthorizedHandler = handler;
}

// Sign-in and credential changes answer 401 for a wrong code or password, which
// must not end the session.
const SESSION_NEUTRAL_401 = ["/auth/", "/account/password", "/account/phone/change"];

/** "?a=1&b=x" from an object; null, undefined and "" are skipped, 0 and false kept. */
export function buildQuery(params: Query): string {
  if (!params) return "";
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value === null || value === undefined || value === "") continue;
    search.append(key, String(value));
  }
  const text = search.toString();
  return text ? `?${text}` : "";
}

function isAbort(err: unknown): boolean {
  return err instanceof DOMException ? err.name === "AbortError" : (err as Error)?.name === "AbortError";
}

/** One JSON request to the API; answers the parsed body (undefined for 204) or throws ApiError. */
export async function apiRequest<T = any>(
  method: string,
  path: string,
  body?: Body,
  options: RequestOptions = {},
): Promise<T> {
  const { signal: callerSignal, timeoutMs } = options;
  let controller: AbortController | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let detach: (() => void) | null = null;
  let signal = callerSignal;
  if (timeoutMs && timeoutMs > 0) {
    const ctl = new AbortController();
    controller = ctl;
    timer = setTimeout(() => ctl.abort(new ApiError(MSG_TIMEOUT, "TIMEOUT", 408)), timeoutMs);
    if (callerSignal?.aborted) {
      ctl.abort(callerSignal.reason);
    } else if (callerSignal) {
      const pass = () => ctl.abort(callerSignal.reason);
      callerSignal.addEventListener("abort", pass, { once: true });
      detach = () => callerSignal.removeEventListener("abort", pass);
    }
    signal = ctl.signal;
  }
  try {
    const res = await fetch(API_BASE + path, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
    });
    if (!res.ok) {
      if (res.status === 401 && !SESSION_NEUTRAL_401.some((p) => path.includes(p))) unauthorizedHandler?.();
      let data: any;
      try {
        data = await res.json();
      } catch {
        data = { message: res.statusText, code: "UNKNOWN" };
      }
      const code = typeof data?.code === "string" && data.code ? data.code : "UNKNOWN";
      let message: string;
      if (res.status >= 500 || code === "Internal" || code === "INTERNAL") message = MSG_SERVER;
      else if (typeof data?.message === "string" && data.message) message = data.message;
      else if (typeof data?.error === "string" && data.error) message = data.error;
      else message = res.statusText;
      throw new ApiError(message, code, res.status);
    }
    if (res.status === 204) return undefined as T;
    return (await res.json()) as T;
  } catch (err) {
    if (err instanceof ApiError) throw err;
    if (signal?.aborted || isAbort(err)) {
      const reason = signal?.reason;
      if (reason instanceof ApiError) throw reason;
      throw new ApiError(MSG_ABORTED, "ABORTED", 499);
    }
    if (err instanceof SyntaxError) throw err; // a 2xx answer that is not JSON
    throw new ApiError(MSG_NETWORK, "NETWORK", 0);
  } finally {
    if (timer) clearTimeout(timer);
    detach?.();
    void controller;
  }
}

// Every path parameter is encoded, so an identifier can never change which route a request reaches.
const enc = (v: string | number) => encodeURIComponent(String(v));
const get = <T = any>(path: string, query?: Query, options?: RequestOptions) =>
  apiRequest<T>("GET", path + buildQuery(query), undefined, options);
const post = <T = any>(path: string, body?: Body, options?: RequestOptions) =>
  apiRequest<T>("POST", path, body, options);
const patch = <T = any>(path: string, body?: Body) => apiRequest<T>("PATCH", path, body);
const put = <T = any>(path: string, body?: Body) => apiRequest<T>("PUT", path, body);
const del = <T = any>(path: string, query?: Query) => apiRequest<T>("DELETE", path + buildQuery(query));

type Obj = Record<string, unknown>;
interface Captcha {
  captchaTicket?: string;
  captchaRandstr?: string;
}
const captchaFields = (c?: Captcha) => ({
  ...(c?.captchaTicket ? { captchaTicket: c.captchaTicket } : {}),
  ...(c?.captchaRandstr ? { captchaRandstr: c.captchaRandstr } : {}),
});

/** The grouped client: each operation has a fixed method and path. */
export const apiClient = {
  connectors: {
    list: () => get("/api/connectors"),
    upsert: (body: Obj) => post("/api/connectors", body),
    remove: (id: string) => del(`/api/connectors/${enc(id)}`),
    connect: (id: string) => post(`/api/connectors/${enc(id)}/connect`),
    refresh: (id: string) => post(`/api/connectors/${enc(id)}/refresh`),
    disconnect: (id: string) => post(`/api/connectors/${enc(id)}/disconnect`),
    tools: (id: string) => get(`/api/connectors/${enc(id)}/tools`),
    config: (id: string) => get(`/api/connectors/${enc(id)}/config`),
  },
  auth: {
    sendCode: (contact: string, captcha?: Captcha) =>
      post("/api/auth/send-code", { contact, ...captchaFields(captcha) }),
    captchaConfig: () => get("/api/auth/captcha-config"),
    checkInvite: (code: string) => post("/api/auth/check-invite", { code }),
    verify: (contact: string, code: string) => post("/api/auth/verify", { contact, code }),
    loginPassword: (contact: string, password: string, identityKind?: string) =>
      post("/api/auth/login-password", { contact, password, ...(identityKind ? { identityKind } : {}) }),
    getState: () => get("/api/auth/state"),
    register: (body: Obj) => post("/api/auth/register", body),
    logout: () => post("/api/auth/logout"),
  },
  account: {
    getProfile: () => get("/api/account/profile"),
    updateProfile: (body: Obj) => patch("/api/account/profile", body),
    changePassword: (oldPassword: string, newPassword: string) =>
      post("/api/account/password", { oldPassword, newPassword }),
    sendPhoneCode: (phone: string, captcha?: Captcha) =>
      post("/api/account/phone/send-code", { phone, ...captchaFields(captcha) }),
    changePhone: (phone: string, code: string) => post("/api/account/phone/change", { phone, code }),
    presignAvatar: (filename: string, contentType: string, sizeBytes: number) =>
      post("/api/account/avatar/presign", { filename, contentType, sizeBytes }),
    listIdentities: () => get("/api/account/identities"),
  },
  chat: {
    cancel: (conversationId?: string) => post(`/api/chat/cancel${buildQuery({ conversationId })}`),
    listConversations: (query?: Obj) => get("/api/chat/conversations", query),
    loadConversation: (id: string, query?: Obj) => get(`/api/chat/conversations/${enc(id)}`, query),
    deleteConversation: (id: string) => del(`/api/chat/conversations/${enc(id)}`),
    moveConversation: (id: string, projectId: string | null) =>
      patch(`/api/chat/conversations/${enc(id)}`, { projectId }),
  },
  conversationsV2: {
    listMy: (query?: Obj) => get("/api/conversations-v2", query),
    create: (body: Obj) => post("/api/conversations-v2", body),
    get: (id: string) => get(`/api/conversations-v2/${enc(id)}`),
    close: (id: string) => patch(`/api/conversations-v2/${enc(id)}/close`),
    messages: (id: string, query?: Obj) => get(`/api/conversations-v2/${enc(id)}/messages`, query),
    send: (id: string, body: Obj) => post(`/api/conversations-v2/${enc(id)}/messages`, body),
    markRead: (id: string, body?: Obj) => post(`/api/conversations-v2/${enc(id)}/read`, body ?? {}),
    markMessageRead: (messageId: string, body?: Obj) =>
      post(`/api/conversations-v2/messages/${enc(messageId)}/read`, body ?? {}),
    recall: (messageId: string) => post(`/api/conversations-v2/messages/${enc(messageId)}/recall`, {}),
    meta: (id: string) => get(`/api/conversations-v2/${enc(id)}/meta`),
    setAutoReply: (id: string, enabled: boolean) => post(`/api/conversations-v2/${enc(id)}/auto-reply`, { enabled }),
  },
  contacts: {
    search: (text: string) => get(`/api/conversations-v2/contacts/search?q=${enc(text)}`),
  },
  customerProfiles: {
    list: () => get("/api/customer-profiles"),
    get: (id: string) => get(`/api/customer-profiles/${enc(id)}`),
    createNote: (id: string, body: Obj) => post(`/api/customer-profiles/${enc(id)}/notes`, body),
    editNote: (id: string, noteId: string, body: Obj) => put(`/api/customer-profiles/${enc(id)}/notes/${enc(noteId)}`, body),
    deleteNote: (id: string, noteId: string) => del(`/api/customer-profiles/${enc(id)}/notes/${enc(noteId)}`),
    setPlaybookLegacy: (id: string, text: string) => put(`/api/customer-profiles/${enc(id)}/playbook`, { text }),
    clearPlaybookLegacy: (id: string) => del(`/api/customer-profiles/${enc(id)}/playbook`),
  },
  subagents: {
    list: () => get("/api/subagents"),
    get: (id: string) => get(`/api/subagents/${enc(id)}`),
    create: (body: Obj) => post("/api/subagents", body),
    update: (id: string, body: Obj) => patch(`/api/subagents/${enc(id)}`, body),
    pause: (id: string) => post(`/api/subagents/${enc(id)}/pause`),
    resume: (id: string) => post(`/api/subagents/${enc(id)}/resume`),
    kill: (id: string) => post(`/api/subagents/${enc(id)}/kill`),
    restart: (id: string) => post(`/api/subagents/${enc(id)}/restart`),
    delete: (id: string) => del(`/api/subagents/${enc(id)}`),
    logs: (id: string) => get(`/api/subagents/${enc(id)}/logs`),
    presets: () => get("/api/subagents/presets"),
    listTools: () => get("/api/subagents/tools"),
  },
  tasks: {
    get: (id: string) => get(`/api/tasks/${enc(id)}`),
    watchedBy: (conversationId: string, limit?: number) => get("/api/tasks/watched", { conversationId, limit }),
    readFile: (id: string, q: { key: string; version?: number; offset?: number; maxBytes?: number }) =>
      get(`/api/tasks/${enc(id)}/file`, { key: q.key, version: q.version, offset: q.offset, maxBytes: q.maxBytes }),
  },
  projects: {
    list: (includeArchived?: boolean) => get("/api/projects", includeArchived ? { includeArchived: true } : undefined),
    create: (name: string, icon?: string, rootPath?: string) => post("/api/projects", { name, icon, rootPath }),
    update: (id: string, body: Obj) => patch(`/api/projects/${enc(id)}`, body),
    remove: (id: string) => del(`/api/projects/${enc(id)}`),
    tasks: (id: string) => get(`/api/projects/${enc(id)}/tasks`),
    deliverables: (id: string) => get(`/api/projects/${enc(id)}/deliverables`),
    deleteDeliverable: (id: string, key: string, version?: number) =>
      del(`/api/projects/${enc(id)}/deliverables`, { key, version }),
    listFsFiles: (id: string) => get(`/api/projects/${enc(id)}/files`),
    entities: (id: string, query?: Obj) => get(`/api/projects/${enc(id)}/entities`, query),
    readFsFile: (id: string, rel: string) => get(`/api/projects/${enc(id)}/fs-file`, { rel }),
    notes: (id: string) => get(`/api/projects/${enc(id)}/notes`),
    createNote: (id: string, textMd: string, kind?: string) => post(`/api/projects/${enc(id)}/notes`, { textMd, kind }),
    updateNote: (id: string, noteId: string, body: Obj) => patch(`/api/projects/${enc(id)}/notes/${enc(noteId)}`, body),
    deleteNote: (id: string, noteId: string) => del(`/api/projects/${enc(id)}/notes/${enc(noteId)}`),
  },
  models: {
    list: () => get("/api/models"),
    registry: () => get("/api/models/registry"),
    catalog: () => get("/api/models/catalog"),
    add: (body: Obj) => post("/api/models", body),
    update: (id: string, body: Obj) => patch(`/api/models/${enc(id)}`, body),
    delete: (id: string) => del(`/api/models/${enc(id)}`),
    test: (id: string) => post(`/api/models/${enc(id)}/test`),
    health: () => get("/api/models/health"),
    discoverOllama: () => get("/api/models/ollama/discover"),
    getRoles: () => get("/api/models/roles"),
    setRole: (role: string, modelId: string, fallbackModelIds: string[] = []) =>
      post("/api/models/roles", { role, modelId, fallbackModelIds }),
    getGateway: () => get("/api/models/gateway"),
    setGateway: (g: { enabled: boolean; gatewayUrl?: string; gatewayApiKey?: string }) =>
      put("/api/models/gateway", { enabled: g.enabled, gateway_url: g.gatewayUrl, gateway_api_key: g.gatewayApiKey }),
    syncGateway: () => post("/api/models/gateway/sync"),
  },
  files: {
    register: (localPath: string) => post("/api/files/register", { localPath }),
    uploadAttachment: (localPath: string) => post("/api/files/upload-attachment", { localPath }),
    refreshUrl: (url: string) => post("/api/files/refresh-url", { url }),
    refreshUrlByKey: (key: string) => post("/api/files/refresh-url", { key }),
    saveClipboard: (data: string, format = "png") => post("/api/files/save-clipboard", { data, format }),
    parse: (filePath: string) => post("/api/files/parse", { filePath }),
    localUrl: (path: string) => withToken(`${API_BASE}/api/files/local?path=${enc(path)}`),
  },
  config: {
    get: () => get("/api/config"),
    update: (body: Obj) => patch("/api/config", body),
  },
  storage: {
    usage: () => get("/api/storage/usage"),
    reclaimRag: () => post("/api/storage/reclaim-rag"),
    clearCache: (cacheType: string) => post("/api/storage/clear-cache", { cacheType }),
    clearSessions: (olderThanDays: number) => post("/api/storage/clear-conversations", { olderThanDays }),
    exportData: (dataType: string, format: string, targetPath: string) =>
      post("/api/storage/export", { dataType, format, targetPath }),
  },
  feedback: {
    submit: (body: Obj) => post("/api/feedback", body),
    presignAttachment: (filename: string, contentType: string, sizeBytes: number) =>
      post("/api/feedback/attachment/presign", { filename, contentType, sizeBytes }),
  },
  buyer: {
    listNodes: () => get("/api/buyer/nodes"),
    listCapabilities: (q?: string, limit?: number) => get("/api/buyer/capabilities", { q, limit }),
    searchCapabilities: (q?: string, limit?: number) => get("/api/buyer/capabilities/search", { q, limit }),
    getCapability: (id: string) => get(`/api/buyer/capabilities/${enc(id)}`),
    createInvocation: (body: Obj) => post("/api/buyer/invocations", body),
    getInvocation: (id: string) => get(`/api/buyer/invocations/${enc(id)}`),
  },
  wallet: {
    balance: () => get("/api/wallet/balance"),
    ledger: (query?: Obj) => get("/api/wallet/ledger", query),
    topupOrders: (query?: Obj) => get("/api/wallet/topup-orders", query),
    topupRedirect: (body?: Obj) => post("/api/wallet/topup-redirect", body ?? {}),
  },
  approvals: {
    list: (query?: Obj) => get("/api/approvals", query),
    get: (id: string) => get(`/api/approvals/${enc(id)}`),
    respond: (id: string, response: string, rememberScope?: string) =>
      post(`/api/approvals/${enc(id)}/respond`, { response, ...(rememberScope ? { rememberScope } : {}) }),
    cancel: (id: string) => post(`/api/approvals/${enc(id)}/cancel`),
    getMode: (conversationId?: string) =>
      get(`/api/approvals/mode${conversationId ? `?conversationId=${enc(conversationId)}` : ""}`),
    setMode: (body: Obj) => put("/api/approvals/mode", body),
    count: () => get("/api/approvals/count"),
    countByConversation: () => get("/api/approvals/count-by-conversation"),
    listByConversation: (conversationId: string) => get("/api/approvals", { conversationId, status: "pending" }),
  },
  vault: {
    upload: (body: Obj) => post("/api/vault/upload", body),
    list: (query?: Obj) => get("/api/vault/files", query),
    listNamespaces: () => get("/api/vault/namespaces"),
    listFolders: (namespace?: string) => get("/api/vault/folders", { namespace }),
    createFolder: (body: Obj) => post("/api/vault/folders", body),
    deleteFolder: (path: string) => del("/api/vault/folders", { path }),
    get: (id: string) => get(`/api/vault/files/${enc(id)}`),
    delete: (id: string) => del(`/api/vault/files/${enc(id)}`),
    rename: (id: string, displayPath: string) => post(`/api/vault/files/${enc(id)}/rename`, { display_path: displayPath }),
    resolve: (id: string) => get(`/api/vault/files/${enc(id)}/path`),
    blobUrl: (id: string) => withToken(`${API_BASE}/api/vault/files/${enc(id)}/blob`),
    table: (id: string, query?: Obj) => get(`/api/vault/files/${enc(id)}/table`, query),
    setTabular: (id: string, body: Obj) => post(`/api/vault/files/${enc(id)}/tabular`, body),
  },
  kbDocs: {
    create: (body: Obj) => post("/api/kbdocs/create", body),
    get: (id: string) => get(`/api/kbdocs/${enc(id)}`),
    save: (id: string, body: Obj) => post(`/api/kbdocs/${enc(id)}/save`, body),
    versions: (id: string) => get(`/api/kbdocs/${enc(id)}/versions`),
    versionContent: (id: string, version: number | string) => get(`/api/kbdocs/${enc(id)}/versions/${enc(version)}`),
    restore: (id: string, version: number) => post(`/api/kbdocs/${enc(id)}/restore`, { version }),
    links: (id: string) => get(`/api/kbdocs/${enc(id)}/links`),
    publish: (id: string, version: number) => post(`/api/kbdocs/${enc(id)}/publish`, { version }),
    reset: (id: string) => post(`/api/kbdocs/${enc(id)}/reset`),
    uploadAsset: (id: string, sourcePath: string) => post(`/api/kbdocs/${enc(id)}/assets`, { source_path: sourcePath }),
    uploadAssetBytes: (id: string, bytesBase64: string, filename: string) =>
      post(`/api/kbdocs/${enc(id)}/assets`, { bytes_base64: bytesBase64, filename }),
  },
  rag: {
    ingest: (body: Obj) => post("/api/rag/ingest", body),
    ingestBatch: (body: Obj) => post("/api/rag/ingest/batch", body),
    cancel: (jobId: string) => post(`/api/rag/cancel/${enc(jobId)}`),
    retry: (jobId: string) => post(`/api/rag/jobs/${enc(jobId)}/retry`),
    deleteJob: (jobId: string) => del(`/api/rag/jobs/${enc(jobId)}`),
    deleteTerminalJobs: () => del("/api/rag/jobs/terminal"),
    listJobs: (query?: Obj) => get("/api/rag/jobs", query),
    getJob: (jobId: string) => get(`/api/rag/jobs/${enc(jobId)}`),
    getBatch: (batchId: string) => get(`/api/rag/batches/${enc(batchId)}`),
    getDocument: (id: string) => get(`/api/rag/documents/${enc(id)}`),
    listDocumentChunks: (id: string, query?: Obj) => get(`/api/rag/documents/${enc(id)}/chunks`, query),
    query: (body: Obj, options: RequestOptions = {}) =>
      post("/api/rag/query", body, { signal: options.signal, timeoutMs: options.timeoutMs ?? 180_000 }),
    graphStats: () => get("/api/rag/graph/stats"),
    listEntities: (query?: Obj) => get("/api/rag/graph/entities", query),
    getEntity: (name: string) => get(`/api/rag/graph/entities/${enc(name)}`),
    getSubgraph: (query?: Obj) => get("/api/rag/graph/subgraph", query),
    listDocumentImages: (id: string) => get(`/api/rag/documents/${enc(id)}/images`),
    getImageChunk: (chunkId: string) => get(`/api/rag/chunks/${enc(chunkId)}/image`),
    describeImageChunk: (chunkId: string) => post(`/api/rag/chunks/${enc(chunkId)}/describe`),
    setImageChunkNote: (chunkId: string, note: string) => put(`/api/rag/chunks/${enc(chunkId)}/note`, { note }),
    blobUrl: (hash: string) => withToken(`${API_BASE}/api/rag/blobs/${enc(hash)}`),
    reindexAll: (force = false) => post("/api/rag/reindex-all", { force }, { timeoutMs: 300_000 }),
  },
  serviceDrafts: {
    extract: (body: Obj) => post("/api/services/drafts/extract", body),
    extractSync: (body: Obj) => post(`/api/services/drafts/extract${buildQuery({ sync: true })}`, body),
    list: (query?: Obj) => get("/api/services/drafts", query),
    get: (id: string, query?: Obj) => get(`/api/services/drafts/${enc(id)}`, query),
    patch: (id: string, body: Obj) => patch(`/api/services/drafts/${enc(id)}`, body),
    delete: (id: string) => del(`/api/services/drafts/${enc(id)}`),
  },
  dispatches: {
    inFlight: (query?: Obj) => get("/api/dispatches/in-flight", query),
    recent: (query?: Obj) => get("/api/dispatches/recent", query),
    byAgents: (agentIds: string[], perAgentLimit?: number) =>
      get("/api/dispatches/by-agents", { agent_ids: agentIds.join(","), per_agent_limit: perAgentLimit }),
    trace: (id: string) => get(`/api/dispatches/${enc(id)}/trace`),
    byTrace: (traceId: string) => get(`/api/dispatches/by-trace/${enc(traceId)}`),
    cost: (id: string) => get(`/api/dispatches/${enc(id)}/cost`),
    inject: (body: Obj) => post("/api/dispatches/inject", body),
  },
  queue: {
    list: (query?: Obj) => get("/api/queue", query),
    stats: () => get("/api/queue/stats"),
    row: (id: string) => get(`/api/queue/${enc(id)}`),
    cancel: (id: string, reason?: string) => post(`/api/queue/${enc(id)}/cancel`, reason ? { reason } : {}),
  },
  observability: {
    stats: (q: { sinceMs?: number; limit?: number } = {}) =>
      get("/api/observability/stats", { since_ms: q.sinceMs, limit: q.limit }),
  },
  resources: {
    snapshot: () => get("/api/resources/snapshot"),
  },
  inbox: {
    list: (q: { states?: string | string[]; event_type?: string; trace_id?: string; limit?: number; before_ms?: number } = {}) =>
      get("/api/inbox", {
        states: Array.isArray(q.states) ? q.states.join(",") : q.states,
        event_type: q.event_type,
        trace_id: q.trace_id,
        limit: q.limit,
        before_ms: q.before_ms,
      }),
    count: () => get("/api/inbox/count"),
    get: (id: string) => get(`/api/inbox/${enc(id)}`),
    markRead: (id: string) => post(`/api/inbox/${enc(id)}/read`),
    markActed: (id: string, actor?: string) => post(`/api/inbox/${enc(id)}/acted`, actor ? { actor } : undefined),
    archive: (id: string) => post(`/api/inbox/${enc(id)}/archive`),
    deliver: (body: Obj) => post("/api/inbox/deliver", body),
  },
  eventCatalog: {
    list: (scope = "mine") => get("/api/event-catalog", { scope }),
    get: (eventType: string) => get(`/api/event-catalog/${enc(eventType)}`),
    delete: (eventType: string) => del(`/api/event-catalog/${enc(eventType)}`),
    registerSystem: (body: Obj) => post("/api/event-catalog/system", body),
  },
  system: {
    checkUpdate: () => get("/api/system/check-update"),
    installUpdate: () => post("/api/system/install-update"),
  },
};
