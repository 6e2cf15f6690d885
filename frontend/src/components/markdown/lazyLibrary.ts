// Heavy renderers (TeX math, syntax highlighting) are loaded the first time a reply needs
// them, once per page load; views that asked re-render when the library has arrived.
import { useEffect, useSyncExternalStore } from "react";

export interface LazyLibrary<T> {
  /** The library when it has loaded. */
  current: () => T | null;
  /** Starts loading (once); resolves with the library. */
  load: () => Promise<T>;
  subscribe: (listener: () => void) => () => void;
}

export function lazyLibrary<T>(importer: () => Promise<T>): LazyLibrary<T> {
  let value: T | null = null;
  let pending: Promise<T> | null = null;
  const listeners = new Set<() => void>();
  return {
    current: () => value,
    load: () => {
      pending ??= importer().then(
        (v) => {
          value = v;
          for (const l of [...listeners]) l();
          return v;
        },
        (err) => {
          // A failed load (a chunk missing after an update) may be retried by the next view.
          pending = null;
          throw err;
        },
      );
      return pending;
    },
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** The library once loaded, loading it when `wanted`; null until then. */
export function useLazyLibrary<T>(library: LazyLibrary<T>, wanted: boolean): T | null {
  const value = useSyncExternalStore(library.subscribe, library.current, library.current);
  useEffect(() => {
    if (wanted && !value) library.load().catch((err) => console.warn("[markdown] renderer failed to load:", err));
  }, [library, wanted, value]);
  return wanted ? value : null;
}
