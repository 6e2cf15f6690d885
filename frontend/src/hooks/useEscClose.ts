import { useEffect, useRef } from "react";

/** While enabled, Escape anywhere in the window calls `close` (unless `guard` says no) and goes no further. */
export function useEscClose(close: () => void, enabled = true, guard?: () => boolean) {
  const latest = useRef({ close, guard });
  latest.current = { close, guard };
  useEffect(() => {
    if (!enabled) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      if (latest.current.guard && latest.current.guard() === false) return;
      e.stopPropagation();
      e.preventDefault();
      latest.current.close();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [enabled]);
}
