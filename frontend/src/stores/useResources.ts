// Resource leases and operation gates, from snapshots and the "ResourceEvent" stream.
import { create } from "zustand";
import { apiClient } from "@/lib/apiClient";
import { wsClient } from "@/lib/wsClient";

export interface LeaseOwner {
  kind?: string;
  id?: string;
  reason?: string;
}

export interface Lease {
  lease_id: string;
  path: string;
  owner: LeaseOwner;
  mode: string;
  age_ms: number;
  expires_in_ms: number | null;
  metadata: unknown;
}

export interface OpGate {
  client_id: string;
  in_flight: number;
  x_holder_id: string | null;
}

export const RESOURCE_EVENTS_KEPT = 200;

interface ResourcesStore {
  leases: Lease[];
  opGates: OpGate[];
  events: Array<Record<string, any>>;
  loading: boolean;
  error: string | null;
  lastSnapshotAt: number | null;
  fetchSnapshot: () => Promise<void>;
  applyEvent: (e: Record<string, any>) => void;
  initWs: () => () => void;
}

let unsubscribe: (() => void) | null = null;

export const useResources = create<ResourcesStore>()((set, get) => ({
  leases: [],
  opGates: [],
  events: [],
  loading: false,
  error: null,
  lastSnapshotAt: null,
  fetchSnapshot: async () => {
    set({ loading: true, error: null });
    try {
      const r = await apiClient.resources.snapshot();
      set({ leases: Array.isArray(r?.leases) ? r.leases : [], opGates: Array.isArray(r?.op_gates) ? r.op_gates : [], lastSnapshotAt: Date.now(), error: null });
    } catch (err) {
      console.warn("[useResources] snapshot failed", err);
      set({ error: err instanceof Error && err.message ? err.message : "无法更新资源快照" });
    } finally {
      set({ loading: false });
    }
  },
  applyEvent: (e) => {
    if (!e || typeof e.kind !== "string") return;
    set((s) => {
      const events = [...s.events, e].slice(-RESOURCE_EVENTS_KEPT);
      let leases = s.leases;
      if (e.kind === "Acquired" && typeof e.lease_id === "string") {
        const lease: Lease = { lease_id: e.lease_id, path: e.path, owner: e.owner, mode: e.mode ?? "X", age_ms: 0, expires_in_ms: null, metadata: null };
        leases = [...leases.filter((l) => l.lease_id !== e.lease_id), lease];
      } else if (["Released", "Expired", "Revoked"].includes(e.kind)) {
        leases = leases.filter((l) => l.lease_id !== e.lease_id);
      }
      return { events, leases };
    });
  },
  initWs: () => {
    unsubscribe?.();
    const off = wsClient.on("ResourceEvent", (p: any) => get().applyEvent(p ?? {}));
    unsubscribe = () => {
      off();
      unsubscribe = null;
    };
    return unsubscribe;
  },
}));
