// The client-side project list shared by the chat page, the task workspace, the
// schedules page and the project home page, plus the task state words every task
// view shows.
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
  identityId?: string;
  updatedAt?: string | number;
}

interface ProjectsStore {
  projects: Project[];
  loaded: boolean;
  load: (includeArchived?: boolean) => Promise<void>;
  createProject: (name: string, icon?: string, rootPath?: string) => Promise<Project | undefined>;
  rename: (id: string, name: string) => Promise<void>;
  setIcon: (id: string, icon: string) => Promise<void>;
  setArchived: (id: string, archived: boolean) => Promise<void>;
  reorder: (id: string, sortKey: number) => Promise<void>;
  remove: (id: string) => Promise<void>;
}

const timeOf = (v: string | number | undefined) => {
  if (typeof v === "number") return v;
  const t = v ? Date.parse(v) : NaN;
  return Number.isNaN(t) ? 0 : t;
};

/** Sort key ascending, then creation time ascending; never mutates its input. */
export function sortProjects(list: readonly Project[]): Project[] {
  return [...list].sort((a, b) => (a.sortKey ?? 0) - (b.sortKey ?? 0) || timeOf(a.createdAt) - timeOf(b.createdAt));
}

export const useProjects = create<ProjectsStore>()((set, get) => {
  // Applies one field change at once and sends it; the list as it was comes back
  // when the back-end refuses. Later changes to other projects made meanwhile are
  // lost on that rollback, which matches a refused change being rare and silent.
  const patchField = async (id: string, fields: Partial<Project>, resort = false) => {
    const before = get().projects;
    if (!before.some((p) => p.id === id)) return;
    const next = before.map((p) => (p.id === id ? { ...p, ...fields } : p));
    set({ projects: resort ? sortProjects(next) : next });
    try {
      await apiClient.projects.update(id, fields as Record<string, unknown>);
    } catch (err) {
      console.warn("[useProjects] update failed:", err);
      set({ projects: before });
    }
  };

  return {
    projects: [],
    loaded: false,
    load: async (includeArchived = true) => {
      try {
        const answer = await apiClient.projects.list(includeArchived);
        const list: Project[] = Array.isArray(answer) ? answer : (answer?.projects ?? []);
        set({ projects: sortProjects(list), loaded: true });
      } catch (err) {
        console.warn("[useProjects] load failed:", err);
      }
    },
    createProject: async (name, icon, rootPath) => {
      try {
        const project: Project = await apiClient.projects.create(name, icon, rootPath);
        set({ projects: sortProjects([...get().projects.filter((p) => p.id !== project.id), project]) });
        return project;
      } catch (err) {
        console.warn("[useProjects] create failed:", err);
        return undefined;
      }
    },
    rename: (id, name) => patchField(id, { name }),
    setIcon: (id, icon) => patchField(id, { icon }),
    setArchived: (id, archived) => patchField(id, { status: archived ? "archived" : "active" }),
    reorder: (id, sortKey) => patchField(id, { sortKey }, true),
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

export type TaskState = "pending" | "running" | "awaiting" | "done" | "partial" | "failed" | "cancelled" | "abandoned";
export type TaskTone = "info" | "warning" | "success" | "danger" | "muted";

export const TASK_STATES: Record<TaskState, { word: string; tone: TaskTone; spinning?: boolean }> = {
  pending: { word: "待执行", tone: "info" },
  running: { word: "进行中", tone: "warning", spinning: true },
  awaiting: { word: "等待续跑", tone: "warning" },
  done: { word: "已完成", tone: "success" },
  partial: { word: "部分失败", tone: "danger" },
  failed: { word: "失败", tone: "danger" },
  cancelled: { word: "已取消", tone: "muted" },
  abandoned: { word: "已中止", tone: "muted" },
};

/** The state a task view shows: abandonment and archiving win over the runtime status. */
export function taskState(task: { status?: string | null; runtimeStatus?: string | null }): TaskState {
  if (task.status === "abandoned") return "abandoned";
  if (task.status === "archived") return "done";
  const runtime = task.runtimeStatus as TaskState | undefined | null;
  return runtime && runtime in TASK_STATES ? runtime : "pending";
}
