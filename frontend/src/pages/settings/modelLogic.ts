// Pure rules of the model settings: kinds, health words, providers, rate presets,
// role chips and the masking of base addresses.

export interface ModelEntry {
  id: string;
  name: string;
  provider: string;
  modelId: string;
  apiKey?: string;
  apiBase?: string;
  status?: string;
  /** False while nothing is known of the model's health (never called, never tested). */
  tested?: boolean;
  latencyMs?: number;
  enabled: boolean;
  roles?: string[];
  capabilitiesBits?: number;
  mode?: string;
  maxConcurrent?: number;
  rpm?: number;
}

export interface CatalogModel {
  id: string;
  name: string;
  context_window?: number;
}
export interface CatalogProvider {
  id: string;
  name: string;
  default_api_base?: string;
  models: CatalogModel[];
}

export interface RoleAssignment {
  primary: string;
  fallbacks: string[];
}

export const ROLES = [
  { role: "chat", label: "主对话", description: "与用户交互的主回复、长文创作、代码生成" },
  { role: "assist", label: "辅助与工具", description: "供 Agent 协作、调用工具和生成简短回复" },
  { role: "analysis", label: "数据分析", description: "数据分析、表格摘要、结构化输出" },
  { role: "vision", label: "图像理解", description: "图像理解、截图 OCR、视觉问答" },
  { role: "knowledge_analysis", label: "知识库解析", description: "解析知识库文档并辅助检索" },
] as const;

export const CAPABILITY_CHIPS: Array<[number, string]> = [
  [1, "文本"],
  [2, "视觉"],
  [128, "视频"],
  [64, "图像生成"],
  [16, "音频入"],
  [32, "音频出"],
  [8, "函数"],
  [4, "向量"],
];

export type ModelKind = "chat" | "embedding" | "image" | "speech";
export const KIND_LABELS: Record<Exclude<ModelKind, "chat">, string> = { embedding: "向量", image: "图像生成", speech: "语音" };

export function modelKind(bits: number | undefined): ModelKind {
  const b = bits ?? 0;
  if (!b) return "chat";
  if (b & 4) return "embedding";
  if (b & 64) return "image";
  if (b & 32 || (b & 16 && !(b & 8))) return "speech";
  return "chat";
}

export const allowedForRole = (m: ModelEntry, role: string) =>
  role !== "vision" || !m.capabilitiesBits || (m.capabilitiesBits & 2) !== 0;

/** The health word of a status ("networkerror { last_error: … }" reads as "networkerror"). */
export const normaliseStatus = (status: string | undefined) =>
  (status ?? "").trim().split(/[\s{(:]/)[0].replace(/[^A-Za-z]/g, "").toLowerCase();

export type HealthTone = "success" | "warning" | "destructive" | "muted";
const HEALTH: Record<string, [string, HealthTone]> = {
  available: ["正常", "success"],
  healthy: ["正常", "success"],
  degraded: ["服务不稳定", "warning"],
  ratelimited: ["请求受限", "warning"],
  unavailable: ["不可用", "destructive"],
  networkerror: ["连接失败", "destructive"],
  quotaexhausted: ["额度不足", "destructive"],
  disabled: ["已禁用", "muted"],
  unknown: ["待检测", "muted"],
};

/**
 * The health badge of a model. A model that reads as available but was never called or
 * tested is "待检测", not "正常".
 */
export function health(status: string | undefined, tested?: boolean): { label: string; tone: HealthTone } {
  const word = normaliseStatus(status);
  const key = tested === false && (word === "available" || word === "healthy") ? "unknown" : word;
  const [label, tone] = HEALTH[key] ?? HEALTH.unknown;
  return { label, tone };
}

/** The badge of a model entry; the counters use the same reading, so they agree with the badges. */
export const healthOf = (m: ModelEntry) => (isDisabled(m) ? { label: HEALTH.disabled[0], tone: HEALTH.disabled[1] } : health(m.status, m.tested));
export const isHealthy = (m: ModelEntry) => healthOf(m).tone === "success";
export const isDisabled = (m: ModelEntry) => !m.enabled || normaliseStatus(m.status) === "disabled";
export const needsAttention = (m: ModelEntry) => ["warning", "destructive"].includes(healthOf(m).tone);

const PROVIDER_NAMES: Record<string, string> = {
  gateway: "NOLVA Gateway",
  openai: "OpenAI",
  anthropic: "Anthropic",
  deepseek: "DeepSeek",
  google: "Google",
  qwen: "阿里云 Qwen",
  ollama: "Ollama",
};

export function providerName(id: string, catalog: CatalogProvider[]): string {
  const known = catalog.find((p) => p.id === id);
  if (known) return known.name;
  return PROVIDER_NAMES[id.toLowerCase()] ?? id;
}

export function avatarLetter(name: string): string {
  const first = [...name][0] ?? "?";
  return /[a-z]/i.test(first) ? first.toUpperCase() : first;
}

export const RATE_DEFAULT = { maxConcurrent: 8, rpm: 50 };
export const RATE_PRESETS = [
  { key: "conservative", label: "保守", maxConcurrent: 8, rpm: 50, hint: "默认，适合个人使用和较低额度账户" },
  { key: "medium", label: "适中", maxConcurrent: 16, rpm: 500, hint: "适合常规团队使用" },
  { key: "high", label: "高并发", maxConcurrent: 32, rpm: 2000, hint: "适合高频任务和较高额度账户" },
  { key: "extreme", label: "超高并发", maxConcurrent: 64, rpm: 10000, hint: "仅建议自部署服务或已确认高额度时使用" },
] as const;
export const CUSTOM_PRESET = { key: "custom", label: "自定义", hint: "手动设置并发数和每分钟请求数" } as const;

export function presetOf(maxConcurrent: number, rpm: number): string {
  return RATE_PRESETS.find((p) => p.maxConcurrent === maxConcurrent && p.rpm === rpm)?.key ?? "custom";
}

export const rateOf = (m: ModelEntry) => ({
  maxConcurrent: m.maxConcurrent ?? RATE_DEFAULT.maxConcurrent,
  rpm: m.rpm ?? RATE_DEFAULT.rpm,
});
export function isRateCustomised(m: ModelEntry) {
  const r = rateOf(m);
  return r.maxConcurrent !== RATE_DEFAULT.maxConcurrent || r.rpm !== RATE_DEFAULT.rpm;
}

/** A typed rate value: not a number becomes 1, then clamped to 1..max. */
export function clampTyped(text: string, max: number): number {
  const n = Math.trunc(Number(text));
  if (!Number.isFinite(n) || text.trim() === "") return 1;
  return Math.min(max, Math.max(1, n));
}

const SECRET_PARAM = /token|key|secret|password|auth/i;
const MASK = "••••";

/** The base address as shown: credentials and secret-looking query values masked. */
export function maskBaseUrl(text: string | undefined): string {
  if (!text) return "";
  try {
    const url = new URL(text);
    if (url.username) url.username = MASK;
    if (url.password) url.password = MASK;
    for (const name of [...url.searchParams.keys()]) if (SECRET_PARAM.test(name)) url.searchParams.set(name, MASK);
    return decodeURI(url.toString());
  } catch {
    return text.replace(/([?&])([^=&#]+)=([^&#]*)/g, (all, sep: string, name: string) =>
      SECRET_PARAM.test(name) ? `${sep}${name}=${MASK}` : all,
    );
  }
}

export const ROLE_LABEL: Record<string, string> = Object.fromEntries(ROLES.map((r) => [r.role, r.label]));

/** The role chip of a card: the first label, the count of the others, and every label for the tooltip. */
export function roleChip(roles: string[] | undefined): { text: string; tooltip: string } | null {
  const primary: string[] = [];
  const fallback: string[] = [];
  for (const r of roles ?? []) {
    if (r.includes("(fallback)")) {
      const name = r.replace(/\s*\(fallback\)\s*/, "").trim();
      fallback.push(`${ROLE_LABEL[name] ?? name}（备用）`);
    } else primary.push(ROLE_LABEL[r] ?? r);
  }
  const all = [...primary, ...fallback];
  if (!all.length) return null;
  return { text: all.length > 1 ? `${all[0]} +${all.length - 1}` : all[0], tooltip: all.join("、") };
}

/** Checks a base address; answers the error text or null. */
export function baseUrlError(text: string): string | null {
  if (!text.trim()) return null;
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return "请输入完整的 http:// 或 https:// 服务地址。";
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return "服务地址只支持 http:// 或 https://。";
  return null;
}

export interface ModelForm {
  name: string;
  provider: string;
  modelId: string;
  apiBase: string;
  apiKey: string;
  maxConcurrent: number;
  rpm: number;
  rateTouched: boolean;
}

/** The patch an edit sends: only what changed; the key only when a new one was typed. */
export function editPatch(entry: ModelEntry, form: ModelForm): Record<string, unknown> {
  const patch: Record<string, unknown> = {};
  if (form.name.trim() && form.name.trim() !== entry.name) patch.name = form.name.trim();
  if (form.modelId.trim() !== entry.modelId) patch.modelId = form.modelId.trim();
  if (form.apiBase.trim()) patch.apiBase = form.apiBase.trim();
  if (form.apiKey) patch.apiKey = form.apiKey;
  if (form.rateTouched) {
    patch.maxConcurrent = form.maxConcurrent;
    patch.rpm = form.rpm;
  }
  return patch;
}

export function addBody(form: ModelForm): Record<string, unknown> {
  const body: Record<string, unknown> = { modelId: form.modelId.trim(), apiKey: form.apiKey };
  if (form.name.trim()) body.name = form.name.trim();
  if (form.provider.trim()) body.provider = form.provider.trim();
  if (form.apiBase.trim()) body.apiBase = form.apiBase.trim();
  if (form.rateTouched) {
    body.maxConcurrent = form.maxConcurrent;
    body.rpm = form.rpm;
  }
  return body;
}

/** The first reason a form cannot be saved, or null. */
export function formError(form: ModelForm, adding: boolean): string | null {
  if (!form.modelId.trim()) return "请选择或填写模型 ID。";
  if (adding && !form.apiKey) return "请输入 API 密钥。";
  return baseUrlError(form.apiBase);
}
