// The dispatch vocabulary (lanes, lifecycle states, trigger sources), the reading of an
// event's detail, and the grouping of events into traces: pure functions.
import type { QueueTone } from "./queueLogic";

export interface DispatchEvent {
  id?: number | null;
  dispatch_id: string;
  trace_id: string;
  causation_id?: string | null;
  ts_ms: number;
  state: string;
  agent_id?: string | null;
  domain?: string;
  lane?: string;
  task_kind?: string;
  detail?: Record<string, unknown> | null;
}

export const laneTone = (lane: string | undefined): QueueTone =>
  lane === "biz" || lane === "agent" || lane === "user" ? "brand" : "neutral";

const LANE_WORDS: Record<string, string> = { biz: "业务", agent: "Agent", sys: "系统", user: "用户" };
export const laneWord = (lane: string | undefined): string => (!lane ? "未知来源" : (LANE_WORDS[lane] ?? "其他"));

const STATES: Record<string, [string, QueueTone]> = {
  created: ["已创建", "neutral"],
  routed: ["已分派", "brand"],
  queued: ["等待中", "neutral"],
  claimed: ["准备执行", "brand"],
  running: ["运行中", "brand"],
  retrying: ["重试中", "brand"],
  done: ["已完成", "success"],
  failed: ["失败", "danger"],
  timed_out: ["已超时", "danger"],
  cancelled: ["已取消", "neutral"],
  rejected: ["已拒绝", "neutral"],
  filtered: ["已忽略", "neutral"],
  debounced: ["已合并", "neutral"],
  no_subscriber: ["暂时无人处理", "neutral"],
  inbox: ["待处理", "brand"],
  merged: ["已归并", "neutral"],
  forked: ["已拆分", "brand"],
};
export const stateWord = (state: string): string => STATES[state]?.[0] ?? state;
export const stateTone = (state: string): QueueTone => STATES[state]?.[1] ?? "neutral";

const KINDS: Record<string, string> = {
  "agent.run_pipeline": "运行自动流程",
  "message.new": "处理新消息",
  "message.reply": "回复消息",
  "policy.research": "研究策略",
  "price.watch": "监测价格",
  "report.compose": "生成报告",
  "subagent.write_report": "编写报告",
  "supplier.sync": "同步供应商数据",
  "system.queue_reaper": "维护任务队列",
  "user.message": "处理用户消息",
};
export const kindWord = (kind: string | undefined): string => (!kind ? "未命名任务" : (KINDS[kind] ?? kind));

export interface TriggerSource {
  source: string;
  label: string;
  actor?: string;
  specLabel?: string;
  sourceId?: string;
  tone: QueueTone;
}

const TRIGGERS: Record<string, [string, QueueTone]> = {
  agent_schedule: ["定时", "brand"],
  agent_dispatch: ["Agent 派发", "brand"],
  agent_wakeup: ["自动唤醒", "brand"],
  agent_broadcast: ["广播", "brand"],
  system: ["系统", "neutral"],
  external: ["外部触发", "brand"],
  user: ["用户发起", "brand"],
};

const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);

export function triggerSource(detail: Record<string, unknown> | null | undefined): TriggerSource | null {
  const t = detail?._trigger_source;
  if (!t || typeof t !== "object" || Array.isArray(t)) return null;
  const o = t as Record<string, unknown>;
  const source = str(o.source);
  if (!source) return null;
  const [label, tone] = TRIGGERS[source] ?? ["其他来源", "neutral"];
  return { source, label, tone, actor: str(o.by) ?? str(o.via) ?? str(o.channel), specLabel: str(o.spec_label), sourceId: str(o.id) };
}

export function relativeTime(ts: number, now: number): string {
  const age = Math.max(0, now - ts);
  if (age < 1000) return "刚刚";
  if (age < 60_000) return `${Math.floor(age / 1000)}秒前`;
  if (age < 3_600_000) return `${Math.floor(age / 60_000)}分钟前`;
  if (age < 86_400_000) return `${Math.floor(age / 3_600_000)}小时前`;
  return `${Math.floor(age / 86_400_000)}天前`;
}

export interface Activity {
  key: string;
  root: DispatchEvent;
  latest: DispatchEvent;
  events: DispatchEvent[];
}

/** Events grouped by trace (or by dispatch without a trace), newest activity first. */
export function groupActivities(events: DispatchEvent[]): Activity[] {
  const groups = new Map<string, DispatchEvent[]>();
  for (const e of events) {
    const key = e.trace_id || e.dispatch_id;
    groups.set(key, [...(groups.get(key) ?? []), e]);
  }
  const out: Activity[] = [];
  for (const [key, list] of groups) {
    const oldest = list.reduce((a, b) => (b.ts_ms < a.ts_ms ? b : a));
    const latest = list.reduce((a, b) => (b.ts_ms > a.ts_ms ? b : a));
    out.push({ key, root: list.find((e) => e.dispatch_id === key) ?? oldest, latest, events: list });
  }
  return out.sort((a, b) => b.latest.ts_ms - a.latest.ts_ms);
}

export interface TraceNode {
  dispatchId: string;
  events: DispatchEvent[];
  children: TraceNode[];
}

/** The dispatches of one trace nested by causation; a cause outside the list makes a root. */
export function traceTree(events: DispatchEvent[]): TraceNode[] {
  const byId = new Map<string, DispatchEvent[]>();
  for (const e of events) byId.set(e.dispatch_id, [...(byId.get(e.dispatch_id) ?? []), e]);
  const nodes = new Map<string, TraceNode>();
  for (const [id, list] of byId) nodes.set(id, { dispatchId: id, events: [...list].sort((a, b) => a.ts_ms - b.ts_ms), children: [] });
  const first = (n: TraceNode) => n.events[0]?.ts_ms ?? 0;
  const roots: TraceNode[] = [];
  for (const node of nodes.values()) {
    const cause = node.events[0]?.causation_id;
    const parent = cause && cause !== node.dispatchId ? nodes.get(cause) : undefined;
    if (parent) parent.children.push(node);
    else roots.push(node);
  }
  for (const node of nodes.values()) node.children.sort((a, b) => first(a) - first(b));
  return roots.sort((a, b) => first(a) - first(b));
}
