// Every timed thing that starts work on its own, held once for every page: loaded from
// GET /api/schedules/unified and kept current by the scheduler's events.
import { create } from "zustand";
import { apiRequest } from "@/lib/apiClient";
import { wsClient } from "@/lib/wsClient";

export interface ScheduleRow {
  id: string;
  source: string;
  owner_agent_id: string;
  target_kind: string;
  target_value: string;
  task_kind: string;
  payload: unknown;
  spec_kind: string;
  spec_label: string;
  spec_detail: Record<string, unknown> | null;
  dedup_key: string | null;
  next_fire_at_ms: number | null;
  next_fire_in_ms: number | null;
  created_at_ms: number;
  priority: string;
  enabled: boolean;
  trigger: unknown;
  max_runs: number | null;
  run_count: number;
  last_fired_at_ms?: number;
}

export interface FireEvent {
  schedule_id: string;
  fired_at_ms: number;
  task_kind?: string;
  dispatch_id?: string;
}

export const FIRE_HISTORY_LIMIT = 50;

interface SchedulesStore {
  schedules: ScheduleRow[];
  fireHistory: FireEvent[];
  loading: boolean;
  lastFetchedAt: number | null;
  serverNowMs: number | null;
  fetchSchedules: () => Promise<void>;
  initWs: () => () => void;
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const obj = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

/** One entry of the unified list as a row of the store. */
export function rowOfEntry(e: Record<string, unknown>): ScheduleRow {
  const detail = obj(e.detail);
  return {
    id: String(e.id ?? ""),
    source: typeof e.source === "string" ? e.source : "agent_schedule",
    owner_agent_id: typeof e.owner === "string" ? e.owner : "",
    target_kind: "self",
    target_value: "self",
    task_kind: typeof e.target === "string" ? e.target : "?",
    payload: detail && "payload" in detail ? detail.payload : detail,
    spec_kind: typeof e.kind === "string" ? e.kind : "delay",
    spec_label: typeof e.spec_label === "string" ? e.spec_label : "",
    spec_detail: obj(e.spec_detail),
    dedup_key: typeof e.dedup_key === "string" ? e.dedup_key : null,
    next_fire_at_ms: num(e.next_fire_at_ms),
    next_fire_in_ms: num(e.next_fire_in_ms),
    created_at_ms: Date.now(),
    priority: "Now",
    enabled: e.enabled !== false,
    trigger: detail?.trigger,
    max_runs: num(e.max_runs),
    run_count: num(e.run_count) ?? 0,
  };
}

let off: (() => void) | null = null;
let fetchSeq = 0;

export const useSchedules = create<SchedulesStore>()((set, get) => ({
  schedules: [],
  fireHistory: [],
  loading: false,
  lastFetchedAt: null,
  serverNowMs: null,
  fetchSchedules: async () => {
    const mine = ++fetchSeq;
    set({ loading: true });
    try {
      const answer = await apiRequest<{ schedules?: unknown[]; server_now_ms?: number }>("GET", "/api/schedules/unified");
      if (mine !== fetchSeq) return;
      const fired = new Map(get().schedules.map((r) => [r.id, r.last_fired_at_ms]));
      const rows = (Array.isArray(answer?.schedules) ? answer.schedules : [])
        .map((e) => obj(e))
        .filter((e): e is Record<string, unknown> => e !== null)
        .map((e) => {
          const row = rowOfEntry(e);
          const last = fired.get(row.id);
          return last === undefined ? row : { ...row, last_fired_at_ms: last };
        });
      set({ schedules: rows, lastFetchedAt: Date.now(), serverNowMs: num(answer?.server_now_ms) });
    } catch (err) {
      // A failed fetch keeps the rows as they were.
      console.warn("[schedules] fetch failed", err instanceof Error ? err.message : String(err));
    } finally {
      if (mine === fetchSeq) set({ loading: false });
    }
  },
  initWs: () => {
    off?.();
    const remove = wsClient.subscribeMany([
      [
        "ScheduleRegistered",
        (p: Record<string, unknown>) => {
          const id = String(p?.schedule_id ?? "");
          if (id && !get().schedules.some((r) => r.id === id)) {
            const next = num(p.next_fire_at_ms);
            const provisional: ScheduleRow = {
              ...rowOfEntry({ id, owner: p.owner_agent_id, target: p.task_kind, dedup_key: p.dedup_key }),
              spec_label: "...",
              next_fire_at_ms: next,
              next_fire_in_ms: next === null ? null : Math.max(0, next - Date.now()),
              enabled: p.enabled !== false,
            };
            set({ schedules: [provisional, ...get().schedules] });
          }
          void get().fetchSchedules();
        },
      ],
      [
        "ScheduleFired",
        (p: Record<string, unknown>) => {
          const id = String(p?.schedule_id ?? "");
          const at = num(p?.fired_at_ms) ?? Date.now();
          const event: FireEvent = {
            schedule_id: id,
            fired_at_ms: at,
            task_kind: typeof p?.task_kind === "string" ? p.task_kind : undefined,
            dispatch_id: typeof p?.dispatch_id === "string" ? p.dispatch_id : undefined,
          };
          set({
            schedules: get().schedules.map((r) => (r.id === id ? { ...r, last_fired_at_ms: at } : r)),
            fireHistory: [event, ...get().fireHistory].slice(0, FIRE_HISTORY_LIMIT),
          });
        },
      ],
      [
        "ScheduleDeleted",
        (p: Record<string, unknown>) => {
          const id = typeof p?.schedule_id === "string" ? p.schedule_id : null;
          if (id) {
            set({ schedules: get().schedules.filter((r) => r.id !== id) });
          } else if (typeof p?.owner_agent_id === "string" && typeof p?.dedup_key === "string") {
            set({
              schedules: get().schedules.filter((r) => !(r.owner_agent_id === p.owner_agent_id && r.dedup_key === p.dedup_key)),
            });
          }
        },
      ],
    ]);
    off = remove;
    return () => {
      remove();
      if (off === remove) off = null;
    };
  },
}));
