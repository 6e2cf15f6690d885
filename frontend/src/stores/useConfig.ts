import { create } from "zustand";
import { apiClient } from "@/lib/apiClient";

type Config = Record<string, unknown>;

interface ConfigStore {
  config: Config | null;
  storageUsage: Record<string, unknown> | null;
  loading: boolean;
  error: string | null;
  loadConfig: () => Promise<void>;
  updateConfig: (patch: Config) => Promise<boolean>;
  loadStorageUsage: () => Promise<void>;
  clearCache: (cacheType: string) => Promise<number>;
  clearSessions: (days: number) => Promise<number>;
  exportData: (dataType: string, format: string, targetPath: string) => Promise<string>;
  checkUpdate: () => Promise<unknown>;
}

const messageOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

export const useConfig = create<ConfigStore>()((set, get) => ({
  config: null,
  storageUsage: null,
  loading: false,
  error: null,
  loadConfig: async () => {
    set({ loading: true, error: null });
    try {
      set({ config: await apiClient.config.get() });
    } catch (err) {
      set({ error: messageOf(err) });
    } finally {
      set({ loading: false });
    }
  },
  updateConfig: async (patch) => {
    const previous = get().config;
    if (previous) set({ config: { ...previous, ...patch }, error: null });
    try {
      await apiClient.config.update(patch);
      return true;
    } catch (err) {
      set({ config: previous, error: messageOf(err) });
      return false;
    }
  },
  loadStorageUsage: async () => {
    try {
      set({ storageUsage: await apiClient.storage.usage() });
    } catch (err) {
      set({ error: messageOf(err) });
    }
  },
  clearCache: async (cacheType) => {
    const answer = await apiClient.storage.clearCache(cacheType);
    await get().loadStorageUsage();
    return answer?.freedBytes;
  },
  clearSessions: async (days) => {
    const answer = await apiClient.storage.clearSessions(days);
    await get().loadStorageUsage();
    return answer?.count;
  },
  exportData: async (dataType, format, targetPath) =>
    (await apiClient.storage.exportData(dataType, format, targetPath))?.filePath,
  checkUpdate: () => apiClient.system.checkUpdate(),
}));
