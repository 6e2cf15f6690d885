// Formatters of sizes, times and durations shared by every page ("zh-CN" wording).

const pad = (n: number) => String(n).padStart(2, "0");

export function formatBytes(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "-";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

function toDate(value: Date | number | string): Date {
  return value instanceof Date ? value : new Date(value);
}

/** Local "YYYY-MM-DD HH:mm". */
export function formatDateTime(value: Date | number | string | null | undefined): string {
  if (value === null || value === undefined || value === "") return "-";
  const d = toDate(value);
  if (Number.isNaN(d.getTime())) return "-";
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function formatRelativeTime(value: Date | number | string | null | undefined, now = Date.now()): string {
  if (value === null || value === undefined || value === "") return "-";
  const t = toDate(value).getTime();
  if (Number.isNaN(t)) return "-";
  const diff = now - t;
  if (diff < 0) return formatDateTime(t);
  if (diff < 5_000) return "刚刚";
  if (diff < 60_000) return `${Math.floor(diff / 1000)} 秒前`;
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} 分钟前`;
  if (diff < 86_400_000) return `${Math.floor(diff / 3_600_000)} 小时前`;
  if (diff < 7 * 86_400_000) return `${Math.floor(diff / 86_400_000)} 天前`;
  return formatDateTime(t);
}

export function formatDuration(ms: number | null | undefined): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms < 0) return "-";
  if (ms < 1000) return `${Math.round(ms)} ms`;
  if (ms < 10_000) return `${(ms / 1000).toFixed(1)}s`;
  if (ms < 60_000) return `${Math.floor(ms / 1000)}s`;
  if (ms < 3_600_000) {
    const m = Math.floor(ms / 60_000);
    const s = Math.floor((ms % 60_000) / 1000);
    return s ? `${m}m ${s}s` : `${m}m`;
  }
  const h = Math.floor(ms / 3_600_000);
  const m = Math.floor((ms % 3_600_000) / 60_000);
  return m ? `${h}h ${m}m` : `${h}h`;
}

/** Lower-case extension of a file name, or "" when it has none worth the name. */
export function fileExtension(name: string | null | undefined): string {
  if (!name) return "";
  const dot = name.lastIndexOf(".");
  if (dot < 0 || dot === name.length - 1) return "";
  const ext = name.slice(dot + 1).toLowerCase();
  return ext.length <= 6 && /^[a-z0-9]+$/.test(ext) ? ext : "";
}

// Times the back-end writes without a zone ("2024-03-05 09:07:00") are UTC.
const NAIVE_TIME = /^\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/;

export function parseServerTime(text: string): Date {
  if (NAIVE_TIME.test(text)) return new Date(`${text.replace(" ", "T")}Z`);
  return new Date(text);
}

/** Relative time of a server time, without an upper limit in days. */
export function formatAgo(text: string, now = Date.now()): string {
  const t = parseServerTime(text).getTime();
  if (Number.isNaN(t)) return "-";
  const diff = Math.max(0, now - t);
  if (diff < 60_000) return "刚刚";
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} 分钟前`;
  if (diff < 86_400_000) return `${Math.floor(diff / 3_600_000)} 小时前`;
  return `${Math.floor(diff / 86_400_000)} 天前`;
}

/** formatBytes with an em dash for values that are not sizes. */
export function formatBytesOrDash(bytes: number | null | undefined): string {
  const text = formatBytes(bytes);
  return text === "-" ? "—" : text;
}

export const formatters = { formatBytes, formatRelativeTime, formatDateTime, formatDuration, fileExtension };
