// Relative times of the conversation list.

/** Epoch ms of a list time: numbers are epoch ms; text without a zone is UTC. */
export function listTime(value: number | string | null | undefined): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value !== "string" || !value) return null;
  const text = /[TZ+]/.test(value) ? value : `${value.replace(" ", "T")}Z`;
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : t;
}

export function relativeListTime(value: number | string | null | undefined, now = Date.now()): string {
  const t = listTime(value);
  if (t === null) return "";
  const diff = Math.max(0, now - t);
  if (diff < 60_000) return "刚刚";
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} 分钟前`;
  if (diff < 86_400_000) return `${Math.floor(diff / 3_600_000)} 小时前`;
  const days = Math.floor(diff / 86_400_000);
  if (days === 1) return "昨天";
  if (days < 7) return `${days} 天前`;
  return new Date(t).toLocaleDateString("zh-CN", { month: "short", day: "numeric" });
}

/** Token counts: "1.2M", "3.4k" or a whole number; anything not finite is "0". */
export function formatTokens(n: number | null | undefined): string {
  if (typeof n !== "number" || !Number.isFinite(n)) return "0";
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1000) return `${(n / 1000).toFixed(1)}k`;
  return String(Math.round(n));
}
