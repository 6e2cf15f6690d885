import { useSyncExternalStore } from "react";

/** The width below which master-detail pages show one pane at a time. */
export const NARROW_QUERY = "(max-width: 900px)";

export const isNarrowWindow = () => (typeof window !== "undefined" && window.matchMedia?.(NARROW_QUERY).matches) || false;

/** Whether the window is narrow now; follows resizes. */
export function useNarrowWindow(): boolean {
  return useSyncExternalStore(
    (cb) => {
      const mq = window.matchMedia?.(NARROW_QUERY);
      mq?.addEventListener?.("change", cb);
      return () => mq?.removeEventListener?.("change", cb);
    },
    isNarrowWindow,
  );
}
