// Bindings of widget trees into a data object: value, text and flag bindings, paths and
// the display formats. Pure functions; the renderer and its tests share them.

export type Json = unknown;

const DOLLAR_PATH = /^\$\.([A-Za-z_][A-Za-z0-9_.]*)$/;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function step(cur: unknown, seg: string): unknown {
  if (Array.isArray(cur)) {
    if (!/^\d+$/.test(seg)) return undefined;
    const i = Number(seg);
    return i < cur.length ? cur[i] : undefined;
  }
  if (isObject(cur)) return Object.prototype.hasOwnProperty.call(cur, seg) ? cur[seg] : undefined;
  return undefined;
}

/** The value at `path` in `data`: "" or "/" is the whole object, "/a/b" a JSON Pointer, else dotted. */
export function readPath(data: unknown, path: string): unknown {
  if (path === "" || path === "/") return data;
  const segs = path.startsWith("/")
    ? path
        .slice(1)
        .split("/")
        .map((s) => s.replace(/~1/g, "/").replace(/~0/g, "~"))
    : path.split(".");
  let cur: unknown = data;
  for (const seg of segs) {
    cur = step(cur, seg);
    if (cur === undefined) return undefined;
  }
  return cur;
}

export interface BindingScope {
  data: unknown;
  form?: Record<string, unknown>;
  nowMs?: number;
}

/** A number for the formats: numbers as they are, numeric texts converted, else 0. */
export function formatNumber(v: unknown): number {
  if (typeof v === "number") return Number.isFinite(v) ? v : 0;
  if (typeof v === "string" && v.trim() !== "") {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }
  return 0;
}

const two = (n: number) => n.toFixed(2);

function zhDate(ms: number, withTime: boolean): string {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return "-";
  return withTime
    ? d.toLocaleString("zh-CN", { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" })
    : d.toLocaleDateString("zh-CN");
}

/** Plain display of a value: nothing for null, text as is, other scalars as text, the rest as JSON. */
export function displayValue(v: unknown): string {
  if (v === null || v === undefined) return "";
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  try {
    return JSON.stringify(v) ?? "";
  } catch {
    return String(v);
  }
}

export function applyFormat(v: unknown, format: string | undefined, nowMs = Date.now()): unknown {
  switch (format) {
    case undefined:
      return v;
    case "string":
      return v === null || v === undefined ? "" : displayValue(v);
    case "number":
      return formatNumber(v);
    case "boolean":
      return Boolean(v);
    case "json":
      try {
        return JSON.stringify(v) ?? String(v);
      } catch {
        return String(v);
      }
    case "credit":
      return `${two(formatNumber(v) / 100)} NVO`;
    case "cny":
      return `¥${two(formatNumber(v) / 100)}`;
    case "cny_yuan":
      return `¥${formatNumber(v).toLocaleString("zh-CN", { maximumFractionDigits: 2 })}`;
    case "usd":
      return `$${two(formatNumber(v) / 100)}`;
    case "percent":
      return `${(formatNumber(v) * 100).toFixed(1)}%`;
    case "bytes": {
      const n = formatNumber(v);
      if (n < 1024) return `${n} B`;
      if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`;
      if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
      return `${(n / 1024 ** 3).toFixed(2)} GB`;
    }
    case "relative_time": {
      const t = formatNumber(v);
      if (!t) return "-";
      const diff = nowMs - t;
      if (diff < 0) return zhDate(t, true);
      if (diff < 60_000) return "刚刚";
      if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} 分钟前`;
      if (diff < 86_400_000) return `${Math.floor(diff / 3_600_000)} 小时前`;
      if (diff < 30 * 86_400_000) return `${Math.floor(diff / 86_400_000)} 天前`;
      return zhDate(t, false);
    }
    case "date": {
      const t = formatNumber(v);
      return t ? zhDate(t, false) : "-";
    }
    case "datetime": {
      const t = formatNumber(v);
      return t ? zhDate(t, true) : "-";
    }
    default:
      return displayValue(v);
  }
}

/** A value binding resolved against the scope; undefined stands for "absent". */
export function resolveValue(b: unknown, scope: BindingScope): unknown {
  if (b === null || b === undefined) return undefined;
  if (typeof b === "string") {
    const m = DOLLAR_PATH.exec(b);
    return m ? readPath(scope.data, m[1]) : b;
  }
  if (typeof b === "number" || typeof b === "boolean") return b;
  if (Array.isArray(b)) return b.map((x) => resolveValue(x, scope));
  if (isObject(b)) {
    if (b.$now === true) return scope.nowMs ?? Date.now();
    if ("$form" in b) {
      const form = scope.form ?? {};
      return b.$form === true ? form : typeof b.$form === "string" ? form[b.$form] : undefined;
    }
    if (typeof b.$ref === "string") {
      let v = readPath(scope.data, b.$ref);
      if (v === null || v === undefined) v = b.fallback;
      if (v === null || v === undefined) return undefined;
      return typeof b.format === "string" ? applyFormat(v, b.format, scope.nowMs) : v;
    }
    const out: Record<string, unknown> = {};
    for (const [k, x] of Object.entries(b)) {
      const r = resolveValue(x, scope);
      if (r !== undefined) out[k] = r;
    }
    return out;
  }
  return undefined;
}

/** A text binding: texts, numbers and booleans come out as text, anything else as nothing. */
export function resolveText(b: unknown, scope: BindingScope): string | undefined {
  if (typeof b === "string" || (isObject(b) && typeof b.$ref === "string")) {
    const v = resolveValue(b, scope);
    return v === undefined || v === null ? undefined : displayValue(v);
  }
  if (typeof b === "number" || typeof b === "boolean") return String(b);
  return undefined;
}

/** A flag binding: booleans as they are, a `$ref` by the truthiness of its value, else false. */
export function resolveFlag(b: unknown, scope: BindingScope): boolean {
  if (typeof b === "boolean") return b;
  if (isObject(b) && typeof b.$ref === "string") return Boolean(resolveValue(b, scope));
  return false;
}
