// A floating menu at a point, kept inside the window, closed by a press outside or Escape.
import type { LucideIcon } from "lucide-react";
import { Check } from "lucide-react";
import { type ReactNode, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useEscClose } from "@/hooks/useEscClose";
import { cn } from "@/lib/utils";

/** Keeps a box of the given size at (x, y) inside the viewport with `margin` on every side. */
export function clampToViewport(x: number, y: number, w: number, h: number, vw: number, vh: number, margin = 8) {
  return {
    left: Math.max(margin, Math.min(x, vw - w - margin)),
    top: Math.max(margin, Math.min(y, vh - h - margin)),
  };
}

function viewportMargin(): number {
  const v = getComputedStyle(document.documentElement).getPropertyValue("--menu-viewport-margin");
  const n = parseFloat(v);
  return Number.isFinite(n) ? n : 8;
}

export function MenuSurface({
  x,
  y,
  onClose,
  ignoreSelector,
  className,
  children,
}: {
  x: number;
  y: number;
  onClose: () => void;
  /** Presses inside elements matching this do not close the menu. */
  ignoreSelector?: string;
  className?: string;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: x, top: y });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos(clampToViewport(x, y, r.width, r.height, window.innerWidth, window.innerHeight, viewportMargin()));
  }, [x, y]);
  useEscClose(onClose);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      const target = e.target as Element | null;
      if (!target || ref.current?.contains(target)) return;
      if (target.closest("[data-select-content]")) return;
      if (ignoreSelector && target.closest(ignoreSelector)) return;
      onClose();
    };
    document.addEventListener("mousedown", onDown, true);
    return () => document.removeEventListener("mousedown", onDown, true);
  }, [onClose, ignoreSelector]);
  return (
    <div
      ref={ref}
      role="menu"
      className={cn("fixed z-50 min-w-40 rounded-md border border-border bg-white p-1 shadow-lg", className)}
      style={pos}
    >
      {children}
    </div>
  );
}

export function MenuItem({
  icon: Icon,
  label,
  selected,
  danger,
  disabled,
  onSelect,
}: {
  icon?: LucideIcon;
  label: ReactNode;
  selected?: boolean;
  danger?: boolean;
  disabled?: boolean;
  onSelect?: () => void;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      disabled={disabled}
      onClick={onSelect}
      className={cn(
        "flex w-full items-center gap-2 rounded px-2 py-1.5 text-left text-sm hover:bg-muted disabled:opacity-50",
        danger && "text-destructive",
      )}
    >
      {Icon && <Icon className="size-4" />}
      <span className="flex-1">{label}</span>
      {selected && <Check className="size-4" />}
    </button>
  );
}

export const MenuDivider = () => <div className="-mx-1 my-1 h-px bg-border" role="separator" />;
export const MenuLabel = ({ children }: { children: ReactNode }) => (
  <div className="px-2 py-1 text-xs text-muted-foreground">{children}</div>
);
export const MenuSection = ({ children }: { children: ReactNode }) => <div className="py-0.5">{children}</div>;
