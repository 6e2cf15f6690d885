import { useCallback } from "react";
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";

interface UiStateStore {
  values: Record<string, unknown>;
  set: (key: string, value: unknown) => void;
}

/** Interface values that survive restarts (one account's; wiped when another becomes active). */
export const useUiStateStore = create<UiStateStore>()(
  persist(
    (set) => ({
      values: {},
      set: (key, value) => set((s) => ({ values: { ...s.values, [key]: value } })),
    }),
    { name: "nolvaai-ui-state", storage: createJSONStorage(() => localStorage) },
  ),
);

export function useUiState<T>(key: string, fallback: T): [T, (next: T | ((current: T) => T)) => void] {
  const stored = useUiStateStore((s) => s.values[key]) as T | undefined;
  const value = stored === undefined ? fallback : stored;
  const setValue = useCallback(
    (next: T | ((current: T) => T)) => {
      const store = useUiStateStore.getState();
      const current = (store.values[key] as T | undefined) ?? fallback;
      store.set(key, typeof next === "function" ? (next as (c: T) => T)(current) : next);
    },
    // The fallback is a default for reading; a new literal each render must not renew the setter.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [key],
  );
  return [value, setValue];
}
