// Windows, labels and number formats of the token usage dashboard.

export const WINDOWS = [
  { value: "24h", label: "24 小时", ms: 86_400_000 },
  { value: "7d", label: "7 天", ms: 604_800_000 },
  { value: "30d", label: "30 天", ms: 2_592_000_000 },
  { value: "all", label: "全部", ms: 0 },
] as const;
export type WindowValue = (typeof WINDOWS)[number]["value"];

export function sinceMs(window: WindowValue, now = Date.now()): number {
  const ms = WINDOWS.find((w) => w.value === window)?.ms ?? 0;
  return ms ? now - ms : 0;
}

const grouping = new Intl.NumberFormat("zh-CN");
export const formatCount = (n: number | null | undefined) => grouping.format(n ?? 0);

export function compactTokens(n: number | null | undefined): string {
  const v = n ?? 0;
  if (v >= 1_000_000) return `${(v / 1_000_000).toFixed(2)}M`;
  if (v >= 1_000) return `${(v / 1_000).toFixed(1)}K`;
  return String(v);
}

export function formatMs(ms: number | null | undefined): string {
  const v = ms ?? 0;
  if (v >= 60_000) return `${(v / 60_000).toFixed(1)} 分钟`;
  if (v >= 1_000) return `${(v / 1_000).toFixed(1)} 秒`;
  return `${grouping.format(Math.round(v))} ms`;
}

const ROLE_LABELS: Record<string, string> = {
  chat: "主对话",
  assist: "辅助与工具",
  aux: "辅助与工具",
  analysis: "数据分析",
  vision: "图像理解",
  knowledge_analysis: "知识库解析",
  embed: "向量处理",
};

/** knowledgeAnalysis → knowledge_analysis, before the lookup. */
export const snakeRole = (role: string) => role.replace(/([a-z0-9])([A-Z])/g, "$1_$2").toLowerCase();

export function roleLabel(role: string | null | undefined): string | null {
  if (!role) return null;
  return ROLE_LABELS[snakeRole(role)] ?? "其他用途";
}

export function viaLabel(via: string | null | undefined): string | null {
  if (!via) return null;
  return via === "gateway" ? "NOLVA 云端" : via === "direct" ? "本地直连" : via;
}

const CALLERS: Record<string, string> = { main: "主对话", subagent: "协作 Agent", fork: "分支任务", rag: "知识库检索", unknown: "未分类" };
export const callerLabel = (kind: string | null | undefined) => CALLERS[kind ?? ""] ?? "其他来源";

const TOOLS: Record<string, string> = { browser_worker: "浏览器操作", erpnext_query: "ERPNext 查询" };
export const toolLabel = (name: string | null | undefined) => (name ? (TOOLS[name] ?? name) : "未命名工具");

export function agentLabel(agentId: string | null | undefined, rank: number): string {
  if (!agentId) return "主对话与知识库";
  return agentId === "main" ? "主 Agent" : `协作 Agent ${rank}`;
}

export const percent1 = (part: number, whole: number) => (whole > 0 ? ((part / whole) * 100).toFixed(1) : "0.0");

/** Indexes of the day bars whose date label is shown. */
export function visibleDayLabels(days: number): Set<number> {
  const shown = new Set<number>();
  if (days <= 8) {
    for (let i = 0; i < days; i++) shown.add(i);
    return shown;
  }
  const step = Math.ceil(days / 7);
  for (let i = 0; i < days; i++) if (i % step === 0) shown.add(i);
  shown.add(0);
  shown.add(days - 1);
  return shown;
}

export const barHeight = (tokens: number, largest: number) => Math.max(3, Math.round((tokens / (largest || 1)) * 100));
