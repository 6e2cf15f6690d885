// What the resource monitor shows of leases, gates and lease events: pure functions.
import type { Lease, LeaseOwner } from "@/stores/useResources";

export type ResourceTone = "danger" | "warning" | "info" | "success" | "neutral" | "agent";

export const TONE_CLASS: Record<ResourceTone, string> = {
  danger: "bg-destructive/10 text-destructive",
  warning: "bg-warning/10 text-warning",
  info: "bg-info/10 text-info",
  success: "bg-success/10 text-success",
  neutral: "bg-muted text-muted-foreground",
  agent: "bg-agent/10 text-agent",
};

export interface ModeInfo {
  label: string;
  description: string;
  tone: ResourceTone;
}

const MODES: Record<string, ModeInfo> = {
  X: { label: "独占", description: "当前只允许一个占用者", tone: "danger" },
  S: { label: "共享", description: "可以同时被多个任务读取", tone: "info" },
  IS: { label: "共享意向", description: "正在申请共享资源", tone: "info" },
  IX: { label: "独占意向", description: "正在申请独占资源", tone: "warning" },
  C: { label: "容量", description: "受并发容量限制的资源", tone: "agent" },
};

export function modeInfo(mode: string): ModeInfo {
  return MODES[mode] ?? { label: mode, description: "未知占用模式", tone: "neutral" };
}

export const NON_BROWSER = "(non-browser)";

export interface TabGroup {
  tabId: string;
  leases: Lease[];
}

export interface ClientGroup {
  clientId: string;
  clientLeases: Lease[];
  tabs: TabGroup[];
  subLeases: Lease[];
  count: number;
}

const CLIENT_PATH = /^\/browser\/clients\/([^/]+)(?:\/(.*))?$/;
const TAB_REST = /^tabs\/([^/]+)(?:\/.*)?$/;

/** Leases grouped by browser client in order of first appearance; the others last. */
export function groupLeases(leases: Lease[]): ClientGroup[] {
  const groups = new Map<string, ClientGroup>();
  const other: ClientGroup = { clientId: NON_BROWSER, clientLeases: [], tabs: [], subLeases: [], count: 0 };
  for (const lease of leases) {
    const m = CLIENT_PATH.exec(lease.path ?? "");
    if (!m) {
      other.subLeases.push(lease);
      other.count += 1;
      continue;
    }
    const [, clientId, rest] = m;
    let group = groups.get(clientId);
    if (!group) {
      group = { clientId, clientLeases: [], tabs: [], subLeases: [], count: 0 };
      groups.set(clientId, group);
    }
    group.count += 1;
    if (rest === undefined) {
      group.clientLeases.push(lease);
      continue;
    }
    const tab = TAB_REST.exec(rest);
    if (!tab) {
      group.subLeases.push(lease);
      continue;
    }
    let tabGroup = group.tabs.find((t) => t.tabId === tab[1]);
    if (!tabGroup) {
      tabGroup = { tabId: tab[1], leases: [] };
      group.tabs.push(tabGroup);
    }
    tabGroup.leases.push(lease);
  }
  const out = [...groups.values()];
  if (other.count > 0) out.push(other);
  return out;
}

/** "Agent a1", "用户 u1", "系统（reason）" or "系统". */
export function ownerText(owner: LeaseOwner | string | null | undefined): string {
  const o = typeof owner === "object" && owner !== null ? owner : {};
  if (o.kind === "agent") return `Agent ${o.id ?? "未知"}`;
  if (o.kind === "user") return `用户 ${o.id ?? "未知"}`;
  return o.reason ? `系统（${o.reason}）` : "系统";
}

export function pathText(path: string | null | undefined): string {
  if (!path) return "未知资源";
  const tab = /^\/browser\/clients\/([^/]+)\/tabs\/([^/]+)/.exec(path);
  if (tab) return `浏览器标签页 ${tab[2]}（客户端 ${tab[1]}）`;
  const client = /^\/browser\/clients\/([^/]+)/.exec(path);
  if (client) return `浏览器客户端 ${client[1]}`;
  return "其他共享资源";
}

/** The remaining whole seconds when a lease ends within a minute, else null. */
export function expiryChip(expiresInMs: number | null | undefined): number | null {
  if (typeof expiresInMs !== "number" || expiresInMs >= 60_000) return null;
  return Math.max(0, Math.floor(expiresInMs / 1000));
}

export type ResourceEvent = Record<string, any> & { kind?: string; at_unix_ms?: number };

export const ATTENTION_KINDS = new Set(["Conflict", "Expired", "Revoked", "CapacityRejected", "OwnerDeathGraceStarted", "DeadlockBroken"]);

export function needsAttention(e: ResourceEvent): boolean {
  return typeof e.kind === "string" && ATTENTION_KINDS.has(e.kind);
}

function eventMode(e: ResourceEvent): string {
  for (const m of [e.mode, e.requested]) {
    if (typeof m === "string" && MODES[m]) return MODES[m].label;
  }
  const raw = e.mode ?? e.requested;
  return raw === undefined || raw === null ? "资源" : String(raw);
}

const count = (v: unknown) => (typeof v === "number" ? v : 0);
const figure = (v: unknown) => (v === undefined || v === null ? "—" : String(v));

export interface EventRow {
  label: string;
  tone: ResourceTone;
  summary: string;
}

export function eventRow(e: ResourceEvent): EventRow {
  const owner = e.owner ? ownerText(e.owner) : "未知来源";
  const path = pathText(e.path);
  switch (e.kind) {
    case "Acquired":
      return { label: "已获取", tone: "success", summary: `${owner}获取了${eventMode(e)}资源 · ${path}` };
    case "Released":
      return { label: "已释放", tone: "neutral", summary: "资源占用已正常释放" };
    case "Expired":
      return { label: "已过期", tone: "warning", summary: "资源租约超时，系统已回收" };
    case "Revoked":
      return { label: "已撤销", tone: "danger", summary: `${path} · ${e.reason || "由系统撤销"}` };
    case "Renewed":
      return { label: "已续期", tone: "info", summary: "资源占用时间已延长" };
    case "Conflict":
      return { label: "资源冲突", tone: "danger", summary: `${path} · ${count(e.holder_count)} 个占用者阻塞了${eventMode(e)}请求` };
    case "WaiterEnqueued":
      return { label: "进入等待", tone: "agent", summary: `${owner}正在等待${eventMode(e)}资源 · ${path}` };
    case "CapacityRejected":
      return { label: "容量受限", tone: "danger", summary: `${path} · 已达容量上限 ${figure(e.current)}/${figure(e.max)}` };
    case "OwnerDeathGraceStarted":
      return { label: "等待回收", tone: "warning", summary: `${owner}已失联，${count(e.affected_lease_count)} 个占用进入宽限期` };
    case "OwnerDeathSwept":
      return { label: "已完成回收", tone: "neutral", summary: `${owner}的 ${count(e.swept_lease_count)} 个失联占用已清理` };
    case "DeadlockBroken":
      return { label: "已解除死锁", tone: "danger", summary: "系统已中止一个占用者以恢复资源流转" };
    case "UseStarted":
      return { label: "开始使用", tone: "info", summary: "任务已开始使用资源" };
    case "UseEnded":
      return { label: "结束使用", tone: "neutral", summary: "本次资源使用已结束" };
    default:
      return { label: "其他事件", tone: "neutral", summary: "收到一条新的资源状态变更" };
  }
}

const FIELD_LABELS: Record<string, string> = {
  lease_id: "租约 ID",
  path: "资源路径",
  owner: "占用者",
  mode: "占用模式",
  requested: "请求模式",
  reason: "原因",
  holder_count: "当前占用者",
  current: "当前容量",
  max: "容量上限",
  scope: "容量范围",
  affected_lease_count: "受影响占用",
  swept_lease_count: "已回收占用",
  victim: "中止对象",
  cycle_paths: "死锁路径",
};

/** Every field but kind and time, labelled, with its value as text. */
export function eventFields(e: ResourceEvent): Array<{ key: string; label: string; value: string }> {
  return Object.entries(e)
    .filter(([key]) => key !== "kind" && key !== "at_unix_ms")
    .map(([key, v]) => ({
      key,
      label: FIELD_LABELS[key] ?? key,
      value: v === null || v === undefined || v === "" ? "—" : typeof v === "object" ? JSON.stringify(v) : String(v),
    }));
}

const pad = (n: number) => String(n).padStart(2, "0");

/** 24-hour time of day with seconds. */
export function timeOfDay(ms: number | undefined): string {
  if (typeof ms !== "number") return "—";
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export function fullTime(ms: number | undefined): string {
  if (typeof ms !== "number") return "—";
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${timeOfDay(ms)}`;
}
