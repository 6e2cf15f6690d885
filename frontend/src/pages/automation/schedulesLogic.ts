// Pure helpers of the schedules page: words, countdowns and the list order.
import type { ScheduleRow } from "@/stores/useSchedules";

export type Category = "all" | "pipeline" | "agent" | "workspace";

export const CATEGORY_WORDS: Record<Category, string> = {
  all: "全部",
  pipeline: "自动流程",
  agent: "Agent",
  workspace: "项目任务",
};

export function sourceWord(source: string | undefined): string {
  if (source === "agent_schedule") return "Agent";
  if (source === "js_pipeline") return "自动流程";
  if (source === "task_plan") return "项目任务";
  return source || "?";
}

export function specKindWord(kind: string | undefined): string {
  switch (kind) {
    case "cron":
      return "Cron";
    case "interval":
      return "间隔";
    case "delay":
      return "延时";
    case "once":
      return "单次";
    case "event":
      return "事件";
    default:
      return "其他";
  }
}

/** "59s", "1m30s", "2h", "1h5m", "3d" from milliseconds left (never below 0). */
export function countdown(ms: number): string {
  const s = Math.floor(Math.max(0, ms) / 1000);
  if (s < 60) return `${s}s`;
  if (s < 3600) {
    const m = Math.floor(s / 60);
    const rest = s % 60;
    return rest ? `${m}m${rest}s` : `${m}m`;
  }
  if (s < 86400) {
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    return m ? `${h}h${m}m` : `${h}h`;
  }
  return `${Math.floor(s / 86400)}d`;
}

/** The state chip of a timed row: "已暂停", "事件触发", "已过期" or "{countdown} 后". */
export function stateWord(row: Pick<ScheduleRow, "enabled" | "next_fire_at_ms">, now: number): { text: string; overdue: boolean } {
  if (!row.enabled) return { text: "已暂停", overdue: false };
  const next = row.next_fire_at_ms;
  if (next === null || next === undefined) return { text: "事件触发", overdue: false };
  const left = Math.max(0, next - now);
  if (next > 0 && left === 0) return { text: "已过期", overdue: true };
  return { text: `${countdown(left)} 后`, overdue: false };
}

/** "12s ago", "3m ago", "2h ago", "4d ago". */
export function agoWords(at: number, now: number): string {
  const s = Math.max(0, Math.floor((now - at) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

export function categoryOf(row: ScheduleRow): Category | null {
  if (row.source === "agent_schedule") return "agent";
  if (row.source === "task_plan") return "workspace";
  return null;
}

/** The rows of a category, by next fire time (untimed last, store order kept on ties). */
export function visibleRows(rows: ScheduleRow[], category: Category): ScheduleRow[] {
  const key = (r: ScheduleRow) => r.next_fire_at_ms ?? Number.POSITIVE_INFINITY;
  return rows
    .map((r, i) => ({ r, i }))
    .filter(({ r }) => {
      const c = categoryOf(r);
      return c !== null && (category === "all" || category === c);
    })
    .sort((a, b) => key(a.r) - key(b.r) || a.i - b.i)
    .map(({ r }) => r);
}

export type RhythmMode = "interval" | "cron" | "once";
export type IntervalUnit = "minute" | "hour" | "day";
export const UNIT_MS: Record<IntervalUnit, number> = { minute: 60_000, hour: 3_600_000, day: 86_400_000 };

export interface RhythmState {
  mode: RhythmMode;
  amount: number;
  unit: IntervalUnit;
  cron: string;
  at: number;
}

/** The editor's starting values for a row. */
export function initialRhythm(row: ScheduleRow, now: number): RhythmState {
  const base: RhythmState = { mode: "interval", amount: 5, unit: "minute", cron: "0 9 * * *", at: now + 3_600_000 };
  const every = row.spec_detail?.every_ms;
  const expr = row.spec_detail?.expr;
  if (row.spec_kind === "interval" && typeof every === "number") {
    for (const unit of ["day", "hour", "minute"] as IntervalUnit[]) {
      if (every % UNIT_MS[unit] === 0) return { ...base, mode: "interval", unit, amount: every / UNIT_MS[unit] };
    }
    return { ...base, mode: "interval", unit: "minute", amount: Math.max(1, Math.round(every / 60_000)) };
  }
  if (row.spec_kind === "cron" && typeof expr === "string") return { ...base, mode: "cron", cron: expr };
  if (row.spec_kind === "once" || row.spec_kind === "delay") {
    return { ...base, mode: "once", at: row.next_fire_at_ms ?? now + 3_600_000 };
  }
  return base;
}
