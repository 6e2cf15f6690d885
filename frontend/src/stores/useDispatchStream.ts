// The latest known lifecycle event of every dispatch, filled from the back-end's lists and
// kept current by the "DispatchLifecycle" stream, and the timeline of the selected one.
import { create } from "zustand";
import { apiClient } from "@/lib/apiClient";
import { wsClient } from "@/lib/wsClient";
import type { DispatchEvent } from "@/pages/center/traceLogic";

export type TraceMode = "task" | "trace";

interface DispatchStreamStore {
  latest: Record<string, DispatchEvent>;
  loading: boolean;
  loadError: boolean;
  selectedDispatchId: string | null;
  trace: DispatchEvent[];
  traceMode: TraceMode;
  traceLoading: boolean;
  traceError: boolean;
  load: () => Promise<void>;
  selectTask: (id: string) => void;
  loadTrace: (id: string, mode: TraceMode) => Promise<void>;
  applyEvent: (e: DispatchEvent) => void;
  start: () => () => void;
}

let holders = 0;
let off: (() => void) | null = null;
let traceSeq = 0;

// A listed event replaces the known one only when strictly newer: events of one
// millisecond keep the order in which the stream delivered them.
const newer = (a: DispatchEvent | undefined, b: DispatchEvent) => !a || b.ts_ms > a.ts_ms;
const notOlder = (a: DispatchEvent | undefined, b: DispatchEvent) => !a || b.ts_ms >= a.ts_ms;

export const useDispatchStream = create<DispatchStreamStore>()((set, get) => ({
  latest: {},
  loading: false,
  loadError: false,
  selectedDispatchId: null,
  trace: [],
  traceMode: "task",
  traceLoading: false,
  traceError: false,
  load: async () => {
    set({ loading: true, loadError: false });
    try {
      // Work in flight, and what finished lately, so that ended dispatches stay visible.
      const [inFlight, recent] = await Promise.all([
        apiClient.dispatches.inFlight({ limit: 200 }) as Promise<DispatchEvent[]>,
        apiClient.dispatches.recent({ limit: 200 }) as Promise<DispatchEvent[]>,
      ]);
      const latest = { ...get().latest };
      for (const e of [...(Array.isArray(recent) ? recent : []), ...(Array.isArray(inFlight) ? inFlight : [])]) {
        if (e?.dispatch_id && newer(latest[e.dispatch_id], e)) latest[e.dispatch_id] = e;
      }
      set({ latest });
    } catch (err) {
      console.warn("[dispatch-ui] load failed", err instanceof Error ? err.message : String(err));
      set({ loadError: true });
    } finally {
      set({ loading: false });
    }
  },
  selectTask: (id) => {
    set({ selectedDispatchId: id });
    void get().loadTrace(id, "task");
  },
  loadTrace: async (id, mode) => {
    const mine = ++traceSeq;
    set({ traceMode: mode, traceLoading: true, traceError: false, trace: [] });
    try {
      const traceId = get().latest[id]?.trace_id;
      const events = (mode === "trace" && traceId
        ? await apiClient.dispatches.byTrace(traceId)
        : await apiClient.dispatches.trace(id)) as DispatchEvent[];
      if (mine === traceSeq) set({ trace: Array.isArray(events) ? events : [] });
    } catch {
      if (mine === traceSeq) set({ traceError: true });
    } finally {
      if (mine === traceSeq) set({ traceLoading: false });
    }
  },
  applyEvent: (e) => {
    if (!e?.dispatch_id) return;
    set((s) => {
      const latest = notOlder(s.latest[e.dispatch_id], e) ? { ...s.latest, [e.dispatch_id]: e } : s.latest;
      const selected = s.selectedDispatchId ? s.latest[s.selectedDispatchId] : undefined;
      const belongs =
        s.selectedDispatchId !== null &&
        (s.traceMode === "task" ? e.dispatch_id === s.selectedDispatchId : !!selected && e.trace_id === selected.trace_id);
      return { latest, trace: belongs ? [...s.trace, e] : s.trace };
    });
  },
  start: () => {
    if (holders++ === 0) off = wsClient.on("DispatchLifecycle", (e: DispatchEvent) => get().applyEvent(e));
    return () => {
      if (--holders === 0) {
        off?.();
        off = null;
      }
    };
  },
}));

/** The events of `latest` on a lane (unless "all") and in a domain (unless blank), newest first. */
export function filterLatest(latest: Record<string, DispatchEvent>, lane: string, domain: string): DispatchEvent[] {
  const d = domain.trim();
  return Object.values(latest)
    .filter((e) => (lane === "all" || e.lane === lane) && (!d || e.domain === d))
    .sort((a, b) => b.ts_ms - a.ts_ms);
}
