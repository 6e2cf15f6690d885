import { useCallback, useLayoutEffect, useRef, type UIEvent } from "react";

// Positions live for the life of the page only.
const positions = new Map<string, number>();

export function scrollPositionForTests(key: string) {
  return positions.get(key);
}

/** A ref and a scroll handler that keep an element's scroll position per key. */
export function useScrollRestore<T extends HTMLElement = HTMLDivElement>(key: string) {
  const ref = useRef<T | null>(null);
  useLayoutEffect(() => {
    const top = positions.get(key);
    if (ref.current && top) ref.current.scrollTop = top;
  }, [key]);
  const onScroll = useCallback(
    (e: UIEvent<T>) => {
      positions.set(key, (e.currentTarget as T).scrollTop);
    },
    [key],
  );
  return { ref, onScroll };
}
