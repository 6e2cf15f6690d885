// The module tab strip: one tab per visited module, remembering the path last seen
// in it; persisted per account.
import { create } from "zustand";
import { isHiddenId, navItemOfPath } from "@/frame/navigation";
import { perAccountKey, readStored, writeStored } from "@/lib/storage";

export interface ModuleTab {
  id: string;
  label: string;
  path: string;
}

export const TABS_KEY = "nolvaai-layout-tabs";

interface TabsStore {
  tabs: ModuleTab[];
  openTab: (tab: ModuleTab) => void;
  updateTabPath: (id: string, path: string) => void;
  reorderTabs: (from: number, to: number) => void;
  closeTab: (id: string, currentPath: string) => string;
  /** Re-reads the stored strip (the account may have changed). */
  restore: () => void;
}

function loadTabs(): ModuleTab[] {
  const raw = readStored(perAccountKey(TABS_KEY));
  if (!raw) return [];
  try {
    const parsed = JSON.parse(raw);
    const tabs: unknown[] = Array.isArray(parsed?.tabs) ? parsed.tabs : Array.isArray(parsed) ? parsed : [];
    return tabs.filter(
      (t): t is ModuleTab =>
        !!t && typeof (t as ModuleTab).id === "string" && typeof (t as ModuleTab).path === "string" && !isHiddenId((t as ModuleTab).id),
    );
  } catch {
    return [];
  }
}

export const useTabs = create<TabsStore>()((set, get) => ({
  tabs: loadTabs(),
  openTab: (tab) =>
    set((s) => {
      const existing = s.tabs.find((t) => t.id === tab.id);
      if (!existing) return { tabs: [...s.tabs, tab] };
      if (tab.path.length <= existing.path.length) return s;
      return { tabs: s.tabs.map((t) => (t.id === tab.id ? { ...t, path: tab.path } : t)) };
    }),
  updateTabPath: (id, path) =>
    set((s) => ({ tabs: s.tabs.map((t) => (t.id === id && t.path !== path ? { ...t, path } : t)) })),
  reorderTabs: (from, to) =>
    set((s) => {
      if (from === to || from < 0 || to < 0 || from >= s.tabs.length || to >= s.tabs.length) return s;
      const tabs = [...s.tabs];
      const [moved] = tabs.splice(from, 1);
      tabs.splice(to, 0, moved);
      return { tabs };
    }),
  closeTab: (id, currentPath) => {
    const { tabs } = get();
    const index = tabs.findIndex((t) => t.id === id);
    if (index < 0) return currentPath;
    const visibleBefore = tabs.slice(0, index).filter((t) => !isHiddenId(t.id)).length;
    const remaining = tabs.filter((t) => t.id !== id);
    set({ tabs: remaining });
    const visible = remaining.filter((t) => !isHiddenId(t.id));
    const currentItem = navItemOfPath(currentPath);
    if (currentItem && visible.some((t) => t.id === currentItem.id)) return currentPath;
    if (visible.length === 0) return "/";
    return visible[Math.min(visibleBefore, visible.length - 1)].path;
  },
  restore: () => set({ tabs: loadTabs() }),
}));

// Every change is written under the key of the account active at that moment.
useTabs.subscribe((s) => {
  writeStored(perAccountKey(TABS_KEY), JSON.stringify({ tabs: s.tabs }));
});

/** Keeps the strip in step with a navigation to `pathWithQuery`. */
export function syncTabWithPath(pathWithQuery: string) {
  const item = navItemOfPath(pathWithQuery);
  if (!item || item.hidden) return;
  const store = useTabs.getState();
  if (store.tabs.some((t) => t.id === item.id)) store.updateTabPath(item.id, pathWithQuery);
  else store.openTab({ id: item.id, label: item.label, path: pathWithQuery });
}
