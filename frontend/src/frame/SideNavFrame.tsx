// A module frame with a side navigation (a drawer on narrow windows) and a
// scrolling content area whose position is kept per path.
import type { LucideIcon } from "lucide-react";
import { Menu } from "lucide-react";
import { type ReactNode, useEffect, useRef, useState } from "react";
import { NavLink, Outlet, useLocation } from "react-router";
import { useEscClose } from "@/hooks/useEscClose";
import { useScrollRestore } from "@/hooks/useScrollRestore";
import { cn } from "@/lib/utils";

export interface SideNavItem {
  to: string;
  end?: boolean;
  icon?: LucideIcon;
  label: string;
  hint?: string;
  hidden?: boolean;
}

const NARROW_QUERY = "(max-width: 767px)";

function useNarrow(): boolean {
  const query = () => (typeof window.matchMedia === "function" ? window.matchMedia(NARROW_QUERY) : null);
  const [narrow, setNarrow] = useState(() => query()?.matches ?? false);
  useEffect(() => {
    const mq = query();
    if (!mq) return;
    const on = () => setNarrow(mq.matches);
    mq.addEventListener?.("change", on);
    return () => mq.removeEventListener?.("change", on);
  }, []);
  return narrow;
}

/** The first item whose `to` is one of the path's segments. */
export function currentItem(items: SideNavItem[], pathname: string): SideNavItem | undefined {
  const segments = pathname.split("/").filter(Boolean);
  return items.find((i) => segments.includes(i.to.split("/").filter(Boolean).pop() ?? ""));
}

function ScrollingContent({ scrollKey, maxWidth, children }: { scrollKey: string; maxWidth?: number; children: ReactNode }) {
  const { ref, onScroll } = useScrollRestore<HTMLDivElement>(scrollKey);
  return (
    <div ref={ref} onScroll={onScroll} className="min-h-0 flex-1 overflow-auto">
      <div className="mx-auto p-6" style={{ maxWidth }}>
        {children}
      </div>
    </div>
  );
}

/** What a hub configures; the frame's accessible labels come on top. */
export interface FrameProps {
  title: string;
  icon?: LucideIcon;
  items: SideNavItem[];
  footer?: ReactNode;
  contentMaxWidth?: number;
  scrollKeyPrefix: string;
  /** The page scrolls by itself: the frame neither scrolls nor restores positions. */
  outletOwnsScroll?: boolean;
}

export function SideNavFrame({
  title,
  icon: TitleIcon,
  items,
  footer,
  contentMaxWidth,
  scrollKeyPrefix,
  outletOwnsScroll = false,
  navLabel,
  openLabel,
  closeLabel,
  backdropLabel,
}: FrameProps & { navLabel: string; openLabel: string; closeLabel: string; backdropLabel: string }) {
  const location = useLocation();
  const narrow = useNarrow();
  const [drawerOpen, setDrawerOpen] = useState(false);
  const toggleRef = useRef<HTMLButtonElement>(null);
  const navRef = useRef<HTMLElement>(null);
  const visible = items.filter((i) => !i.hidden);
  const current = currentItem(visible, location.pathname);

  const closeDrawer = () => {
    setDrawerOpen(false);
    toggleRef.current?.focus();
  };
  useEscClose(closeDrawer, narrow && drawerOpen);
  useEffect(() => {
    if (!drawerOpen) return;
    const timer = setTimeout(() => {
      const nav = navRef.current;
      (nav?.querySelector<HTMLElement>("[aria-current='page']") ?? nav?.querySelector<HTMLElement>("a"))?.focus();
    }, 190);
    return () => clearTimeout(timer);
  }, [drawerOpen]);

  // Tab and Shift+Tab cycle inside the open drawer.
  const trapTab = (e: React.KeyboardEvent) => {
    if (e.key !== "Tab") return;
    const links = Array.from(navRef.current?.querySelectorAll<HTMLElement>("a, button") ?? []);
    if (links.length === 0) return;
    const at = links.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey ? (at <= 0 ? links.length - 1 : at - 1) : at < 0 || at === links.length - 1 ? 0 : at + 1;
    e.preventDefault();
    links[next].focus();
  };

  const nav = (
    <nav ref={navRef} aria-label={navLabel} className="flex h-full w-56 shrink-0 flex-col border-r border-border bg-white">
      <div className="flex items-center gap-2 px-4 py-4 font-semibold">
        {TitleIcon && <TitleIcon className="size-4" />}
        {title}
      </div>
      <div className="flex flex-1 flex-col gap-0.5 px-2">
        {visible.map((item) => {
          const Icon = item.icon;
          return (
            <NavLink
              key={item.to}
              to={item.to}
              end={item.end}
              onClick={() => narrow && setDrawerOpen(false)}
              className={({ isActive }) =>
                cn("flex items-center gap-2 rounded-md px-3 py-2 text-sm", isActive ? "bg-brand/10 font-medium text-brand" : "hover:bg-muted")
              }
            >
              {Icon && <Icon className="size-4" />}
              <span className="flex-1">{item.label}</span>
              {item.hint && <span className="text-xs text-muted-foreground">{item.hint}</span>}
            </NavLink>
          );
        })}
      </div>
      {footer && <div className="border-t border-border p-3">{footer}</div>}
    </nav>
  );

  const content = outletOwnsScroll ? (
    <div className="min-h-0 flex-1">
      <Outlet />
    </div>
  ) : (
    <ScrollingContent key={location.pathname} scrollKey={`${scrollKeyPrefix}:scroll:${location.pathname}`} maxWidth={contentMaxWidth}>
      <Outlet />
    </ScrollingContent>
  );

  if (!narrow) {
    return (
      <div className="flex h-full min-h-0">
        {nav}
        {content}
      </div>
    );
  }
  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex h-10 shrink-0 items-center gap-2 border-b border-border bg-white px-3">
        <button ref={toggleRef} type="button" aria-label={openLabel} aria-expanded={drawerOpen} onClick={() => setDrawerOpen(true)} className="flex items-center gap-1 rounded px-1.5 py-1 text-sm hover:bg-muted">
          <Menu className="size-4" />
          {navLabel}
        </button>
        <span className="text-sm text-muted-foreground">{current?.label}</span>
      </div>
      {drawerOpen && (
        <div className="fixed inset-0 z-40 flex" onKeyDown={trapTab}>
          <div className="h-full" aria-label={closeLabel}>
            {nav}
          </div>
          <button type="button" aria-label={backdropLabel} className="flex-1 bg-black/30" onClick={closeDrawer} />
        </div>
      )}
      {content}
    </div>
  );
}
