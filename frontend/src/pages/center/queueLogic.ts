// Words, tones and ordering of the queue monitor: pure functions, tested on their own.

export type QueueTone = "neutral" | "brand" | "success" | "danger";

export const QUEUE_TONE_CLASS: Record<QueueTone, string> = {
  neutral: "bg-muted text-muted-foreground",
  brand: "bg-primary/10 text-primary",
  success: "bg-success/10 text-success",
  danger: "bg-destructive/10 text-destructive",
};

export interface QueueRow {
  dispatch_id: string;
  trace_id: string;
  state: string;
  priority: number;
  task_type: string;
  agent_id: string | null;
  lane: string;
  enqueued_at: number;
}

export interface QueueSnapshot {
  total_pending: number;
  total_claimed: number;
  total_failed_24h: number;
  by_agent: Record<string, { pending: number; claimed: number }>;
  by_priority: number[];
  oldest_pending_age_ms: number | null;
  computed_at: number;
}

export type StateFilter = "all" | "pending" | "claimed" | "retrying" | "failed" | "done";

export const STATE_FILTERS: Array<[StateFilter, string]> = [
  ["all", "全部"],
  ["pending", "等待中"],
  ["claimed", "执行中"],
  ["retrying", "重试中"],
  ["failed", "失败"],
  ["done", "已完成"],
];

const STATES: Record<string, [string, QueueTone]> = {
  pending: ["等待中", "neutral"],
  claimed: ["执行中", "brand"],
  retrying: ["重试中", "brand"],
  done: ["已完成", "success"],
  failed: ["失败", "danger"],
  cancelled: ["已取消", "neutral"],
};

export function stateInfo(state: string): { word: string; tone: QueueTone } {
  const known = STATES[state];
  return known ? { word: known[0], tone: known[1] } : { word: "其他状态", tone: "neutral" };
}

const PRIORITIES = ["立即", "普通", "稍后"];
export const priorityWord = (p: number): string => PRIORITIES[p] ?? "普通";

const LANES: Record<string, string> = { biz: "业务", business: "业务", agent: "Agent", sys: "系统", system: "系统", user: "用户" };
export const laneWord = (lane: string): string => LANES[lane] ?? "其他";

const TASK_TYPES: Record<string, string> = {
  "erp.inventory.sync": "库存同步",
  "agent.weekly_report": "生成周报",
  "customer.profile.refresh": "更新客户资料",
  "system.webhook.deliver": "发送系统通知",
  "agent.digest.compose": "生成内容摘要",
};
export const taskWord = (type: string): string => TASK_TYPES[type] ?? type;

export function durationWords(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "—";
  const v = Math.max(0, ms);
  if (v < 1000) return "不足 1 秒";
  if (v < 60_000) return `${Math.floor(v / 1000)} 秒`;
  if (v < 3_600_000) return `${Math.floor(v / 60_000)} 分钟`;
  if (v < 86_400_000) return `${Math.floor(v / 3_600_000)} 小时`;
  return `${Math.floor(v / 86_400_000)} 天`;
}

export function relativeWords(at: number, now: number): string {
  const age = Math.max(0, now - at);
  return age < 60_000 ? "刚刚" : `${durationWords(age)}前`;
}

export const isStale = (snapshot: QueueSnapshot, now: number): boolean => now - snapshot.computed_at > 60_000;

const RANK: Record<string, number> = { claimed: 0, retrying: 1, pending: 2, failed: 3, done: 4, cancelled: 5 };

export function sortRows(rows: QueueRow[]): QueueRow[] {
  return [...rows].sort(
    (a, b) =>
      (RANK[a.state] ?? 9) - (RANK[b.state] ?? 9) || a.priority - b.priority || a.enqueued_at - b.enqueued_at,
  );
}

const LIFECYCLE: Record<string, string> = {
  queued: "pending",
  claimed: "claimed",
  running: "claimed",
  retrying: "retrying",
  done: "done",
  failed: "failed",
  timed_out: "failed",
  cancelled: "cancelled",
};

export interface LifecycleEvent {
  dispatch_id?: string;
  state?: string;
  agent_id?: string | null;
}

/** The rows after one lifecycle event; the same array when the event changes nothing. */
export function applyLifecycle(rows: QueueRow[], event: LifecycleEvent, filter: StateFilter): QueueRow[] {
  if (!event?.dispatch_id || !event.state) return rows;
  const mapped = LIFECYCLE[event.state];
  if (!mapped) return rows;
  const index = rows.findIndex((r) => r.dispatch_id === event.dispatch_id);
  if (filter !== "all" && filter !== mapped) return index < 0 ? rows : rows.filter((_, i) => i !== index);
  if (index < 0) return rows;
  const next = [...rows];
  const agent = typeof event.agent_id === "string" && event.agent_id ? event.agent_id : next[index].agent_id;
  next[index] = { ...next[index], state: mapped, agent_id: agent };
  return next;
}

export const canCancel = (state: string): boolean => state === "pending" || state === "claimed" || state === "retrying";

export function agentChips(snapshot: QueueSnapshot): Array<{ agent: string; pending: number; claimed: number }> {
  return Object.entries(snapshot.by_agent ?? {})
    .map(([agent, v]) => ({ agent, pending: Number(v?.pending) || 0, claimed: Number(v?.claimed) || 0 }))
    .sort((a, b) => b.pending + b.claimed - (a.pending + a.claimed))
    .slice(0, 12);
}

export const agentName = (agent: string): string => (agent === "__unassigned" ? "未分配" : agent);

/** Hides credentials in text written to the console ("Bearer x", "token=x", "api_key: x"). */
export function maskSecrets(text: string): string {
  return text
    .replace(/(Bearer\s+)[^\s"']+/gi, "$1••••••")
    .replace(/((?:token|api[_-]?key|secret|password)\s*[=:]\s*)[^\s&"',]+/gi, "$1••••••");
}

export const timeOfDay = (ms: number): string =>
  new Date(ms).toLocaleTimeString("zh-CN", { hour12: false, hour: "2-digit", minute: "2-digit", second: "2-digit" });
