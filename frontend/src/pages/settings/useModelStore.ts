// Mirror of the back-end's model entries, provider catalogue and role assignments;
// reloaded after every change and whenever an account is mounted.
import { create } from "zustand";
import { apiClient } from "@/lib/apiClient";
import { wsClient } from "@/lib/wsClient";
import type { CatalogProvider, ModelEntry, RoleAssignment } from "./modelLogic";

interface ModelStore {
  models: ModelEntry[];
  catalog: CatalogProvider[];
  roles: Record<string, RoleAssignment>;
  loading: boolean;
  catalogLoading: boolean;
  error: string | null;
  loadModels: () => Promise<void>;
  loadCatalog: () => Promise<void>;
  loadRoles: () => Promise<void>;
  addModel: (fields: Record<string, unknown>) => Promise<ModelEntry>;
  updateModel: (id: string, patch: Record<string, unknown>) => Promise<void>;
  deleteModel: (id: string) => Promise<void>;
  testModel: (id: string) => Promise<{ ok: boolean; latencyMs?: number; error?: string }>;
  setRole: (role: string, primary: string, fallbacks: string[]) => Promise<void>;
  syncGateway: () => Promise<void>;
}

const messageOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

export const useModelStore = create<ModelStore>()((set, get) => ({
  models: [],
  catalog: [],
  roles: {},
  loading: false,
  catalogLoading: false,
  error: null,
  loadModels: async () => {
    set({ loading: true, error: null });
    try {
      const answer = await apiClient.models.list();
      set({ models: Array.isArray(answer) ? answer : [] });
    } catch (err) {
      set({ error: messageOf(err) });
    } finally {
      set({ loading: false });
    }
  },
  loadCatalog: async () => {
    set({ catalogLoading: true });
    try {
      const answer = await apiClient.models.catalog();
      set({ catalog: Array.isArray(answer?.providers) ? answer.providers : [] });
    } catch (err) {
      set({ error: messageOf(err) });
    } finally {
      set({ catalogLoading: false });
    }
  },
  loadRoles: async () => {
    try {
      const answer = await apiClient.models.getRoles();
      set({ roles: answer && typeof answer === "object" ? answer : {} });
    } catch (err) {
      set({ error: messageOf(err) });
    }
  },
  addModel: async (fields) => {
    const created = await apiClient.models.add(fields);
    await get().loadModels();
    return created;
  },
  updateModel: async (id, patch) => {
    await apiClient.models.update(id, patch);
    await get().loadModels();
  },
  deleteModel: async (id) => {
    await apiClient.models.delete(id);
    await get().loadModels();
  },
  testModel: async (id) => {
    const answer = await apiClient.models.test(id);
    const ok = !!answer?.ok;
    set({
      models: get().models.map((m) =>
        m.id === id ? { ...m, status: ok ? "available" : "unavailable", tested: true, latencyMs: answer?.latencyMs ?? m.latencyMs } : m,
      ),
    });
    return { ...answer, ok };
  },
  setRole: async (role, primary, fallbacks) => {
    await apiClient.models.setRole(role, primary, primary ? fallbacks : []);
    await get().loadRoles();
  },
  syncGateway: async () => {
    await apiClient.models.syncGateway();
    await get().loadModels();
  },
}));

// Another account's models replace these on every mount; made once, never removed.
wsClient.on("AccountMounted", () => {
  const { loadModels, loadRoles } = useModelStore.getState();
  void loadModels();
  void loadRoles();
});
