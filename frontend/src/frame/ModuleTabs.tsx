import { X } from "lucide-react";
import { type PointerEvent as ReactPointerEvent, useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { cn } from "@/lib/utils";
import { useTabs } from "@/stores/useTabs";
import { FALLBACK_ICON, firstSegment, isHiddenId, navItemById } from "./navigation";

const DRAG_THRESHOLD_PX = 5;
const SCROLL_MARGIN_PX = 8;

interface DragState {
  id: string;
  startX: number;
  active: boolean;
  x: number;
  y: number;
  overId: string | null;
}

/** The fixed workbench tab followed by one tab per visited module. */
export function ModuleTabs() {
  const tabs = useTabs((s) => s.tabs);
  const location = useLocation();
  const navigate = useNavigate();
  const stripRef = useRef<HTMLDivElement>(null);
  const [drag, setDrag] = useState<DragState | null>(null);
  const suppressClick = useRef(false);
  const current = firstSegment(location.pathname);
  const visible = tabs.filter((t) => !isHiddenId(t.id));

  useEffect(() => {
    const strip = stripRef.current;
    const active = strip?.querySelector<HTMLElement>("[data-active='true']");
    if (!strip || !active) return;
    const left = active.offsetLeft - SCROLL_MARGIN_PX;
    const right = active.offsetLeft + active.offsetWidth + SCROLL_MARGIN_PX;
    let target: number | null = null;
    if (left < strip.scrollLeft) target = left;
    else if (right > strip.scrollLeft + strip.clientWidth) target = right - strip.clientWidth;
    if (target === null || typeof strip.scrollTo !== "function") return;
    const reduce = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
    strip.scrollTo({ left: Math.max(0, target), behavior: reduce ? "auto" : "smooth" });
  }, [location.pathname, tabs]);

  useEffect(() => {
    if (!drag) return;
    const onMove = (e: PointerEvent) => {
      setDrag((d) => {
        if (!d) return d;
        const active = d.active || Math.abs(e.clientX - d.startX) >= DRAG_THRESHOLD_PX;
        const el = document.elementFromPoint?.(e.clientX, e.clientY)?.closest<HTMLElement>("[data-tab-id]");
        return { ...d, active, x: e.clientX, y: e.clientY, overId: active ? (el?.dataset.tabId ?? d.overId) : null };
      });
    };
    const onUp = () => {
      setDrag((d) => {
        if (d?.active) {
          suppressClick.current = true;
          const all = useTabs.getState().tabs;
          const from = all.findIndex((t) => t.id === d.id);
          const to = all.findIndex((t) => t.id === d.overId);
          if (from >= 0 && to >= 0) useTabs.getState().reorderTabs(from, to);
        }
        return null;
      });
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setDrag(null);
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("keydown", onKey);
    };
  }, [drag !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  const startDrag = (e: ReactPointerEvent, id: string) => {
    if (e.pointerType === "touch" || (e.target as Element).closest("[data-close]")) return;
    setDrag({ id, startX: e.clientX, active: false, x: e.clientX, y: e.clientY, overId: null });
  };

  const tabClass = (active: boolean) =>
    cn(
      "flex h-8 shrink-0 items-center gap-1.5 rounded-md px-3 text-sm",
      active ? "bg-[#ff9933]/10 font-medium text-[#ff9933]" : "text-muted-foreground hover:bg-muted",
    );

  const dragged = drag?.active ? navItemById(drag.id) : undefined;

  return (
    <nav ref={stripRef} className="flex h-10 shrink-0 items-center gap-1 overflow-x-auto border-b border-border bg-white px-3" aria-label="模块">
      <button type="button" data-active={location.pathname === "/"} className={tabClass(location.pathname === "/")} onClick={() => navigate("/")}>
        工作台
      </button>
      {visible.map((tab) => {
        const item = navItemById(tab.id);
        const Icon = item?.icon ?? FALLBACK_ICON;
        const label = item?.label ?? tab.label;
        const active = firstSegment(tab.path) === current;
        return (
          <div
            key={tab.id}
            data-tab-id={tab.id}
            data-active={active}
            role="tab"
            aria-selected={active}
            tabIndex={0}
            className={cn(tabClass(active), "cursor-pointer select-none", drag?.active && drag.overId === tab.id && "ring-2 ring-[#ff9933]/50")}
            onPointerDown={(e) => startDrag(e, tab.id)}
            onClick={() => {
              if (suppressClick.current) {
                suppressClick.current = false;
                return;
              }
              navigate(tab.path);
            }}
            onKeyDown={(e) => e.key === "Enter" && navigate(tab.path)}
          >
            <Icon className="size-3.5" />
            <span>{label}</span>
            <button
              type="button"
              data-close
              aria-label={`关闭${label}标签`}
              className="ml-1 rounded p-0.5 hover:bg-black/5"
              onClick={(e) => {
                e.stopPropagation();
                const next = useTabs.getState().closeTab(tab.id, location.pathname + location.search);
                if (next !== location.pathname + location.search) navigate(next);
              }}
            >
              <X className="size-3" />
            </button>
          </div>
        );
      })}
      {dragged && drag && (
        <div className="pointer-events-none fixed z-50 rounded-md bg-white px-3 py-1 text-sm opacity-80 shadow" style={{ left: drag.x + 8, top: drag.y + 8 }}>
          {dragged.label}
        </div>
      )}
    </nav>
  );
}
