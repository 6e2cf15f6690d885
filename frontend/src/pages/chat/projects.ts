// The chat page's view of the shared projects store. The store itself is built
// separately; until it is part of this tree, this adapter offers the same interface
// (`useProjects` with `projects`, `loaded`, `load`, `createProject`, `rename`,
// `setArchived`, `reorder`, `remove`) so that switching over is a one-line change.
import { create } from "zustand";
import { apiClient } from "@/lib/apiClient";

export interface Project {
  id: string;
  name: string;
  icon?: string;
  rootPath?: string | null;
  status: "active" | "archived";
  sortKey: number;
  createdAt: string | number;
}

interface ProjectsView {
  projects: Project[];
  loaded: boolean;
  load: (includeArchived?: boolean) => Promise<void>;
  createProject: (name: string, icon?: string, rootPath?: string) => Promise<Project | undefined>;
  rename: (id: string, name: string) => Promise<void>;
  setArchived: (id: string, archived: boolean) => Promise<void>;
  reorder: (id: string, sortKey: number) => Promise<void>;
  remove: (id: string) => Promise<void>;
}

const timeOf = (v: string | number | undefined) => (typeof v === "number" ? v : Date.parse(v ?? "") || 0);
const sorted = (list: Project[]) => [...list].sort((a, b) => (a.sortKey ?? 0) - (b.sortKey ?? 0) || timeOf(a.createdAt) - timeOf(b.createdAt));

export const useProjects = create<ProjectsView>()((set, get) => {
  const change = async (id: string, fields: Partial<Project>) => {
    const before = get().projects;
    set({ projects: sorted(before.map((p) => (p.id === id ? { ...p, ...fields } : p))) });
    try {
      await apiClient.projects.update(id, fields as Record<string, unknown>);
    } catch {
      set({ projects: before });
    }
  };
  return {
    projects: [],
    loaded: false,
    load: async (includeArchived = true) => {
      try {
        const answer = await apiClient.projects.list(includeArchived);
        set({ projects: sorted(Array.isArray(answer) ? answer : (answer?.projects ?? [])), loaded: true });
      } catch {
        // The list stays as it was.
      }
    },
    createProject: async (name, icon, rootPath) => {
      try {
        const p: Project = await apiClient.projects.create(name, icon, rootPath);
        set({ projects: sorted([...get().projects.filter((x) => x.id !== p.id), p]) });
        return p;
      } catch {
        return undefined;
      }
    },
    rename: (id, name) => change(id, { name }),
    setArchived: (id, archived) => change(id, { status: archived ? "archived" : "active" }),
    reorder: (id, sortKey) => change(id, { sortKey }),
    remove: async (id) => {
      const before = get().projects;
      set({ projects: before.filter((p) => p.id !== id) });
      try {
        await apiClient.projects.remove(id);
      } catch (err) {
        set({ projects: before });
        throw err;
      }
    },
  };
});
