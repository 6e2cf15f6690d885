import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetApiConfigForTests } from "@/lib/baseUrl";
import { type Project, taskState, useProjects } from "@/stores/useProjects";
import { fakeFetch, json } from "./helpers";

const realFetch = globalThis.fetch;
const project = (id: string, sortKey: number, createdAt: string, name = id): Project => ({
  id,
  name,
  status: "active",
  sortKey,
  createdAt,
});

beforeEach(() => {
  resetApiConfigForTests(7100, "t");
  useProjects.setState({ projects: [], loaded: false });
});
afterEach(() => {
  globalThis.fetch = realFetch;
});

describe("useProjects", () => {
  it("orders by sort key, then by creation time", async () => {
    const calls = fakeFetch(() =>
      json(200, [
        project("two", 2, "2026-01-01T08:00:00Z"),
        project("ten", 1, "2026-01-01T10:00:00Z"),
        project("nine", 1, "2026-01-01T09:00:00Z"),
      ]),
    );
    await useProjects.getState().load();
    expect(calls[0].url).toContain("/api/projects?includeArchived=true");
    expect(useProjects.getState().projects.map((p) => p.id)).toEqual(["nine", "ten", "two"]);
    expect(useProjects.getState().loaded).toBe(true);
  });

  it("keeps the list and the loaded flag when a load fails", async () => {
    useProjects.setState({ projects: [project("a", 0, "2026-01-01")] });
    fakeFetch(() => json(500, { message: "boom" }));
    await useProjects.getState().load(false);
    expect(useProjects.getState().projects.map((p) => p.id)).toEqual(["a"]);
    expect(useProjects.getState().loaded).toBe(false);
  });

  it("restores the old name when a rename is refused, and sends only the changed field", async () => {
    useProjects.setState({ projects: [project("a", 0, "2026-01-01", "旧名")] });
    const calls = fakeFetch(() => json(404, { message: "project a not found" }));
    const pending = useProjects.getState().rename("a", "新名");
    expect(useProjects.getState().projects[0].name).toBe("新名");
    await pending;
    expect(useProjects.getState().projects[0].name).toBe("旧名");
    expect(calls[0].init.method).toBe("PATCH");
    expect(JSON.parse(String(calls[0].init.body))).toEqual({ name: "新名" });
  });

  it("re-sorts on reorder and maps archiving to the status field", async () => {
    useProjects.setState({ projects: [project("a", 0, "2026-01-01"), project("b", 1, "2026-01-01")] });
    const calls = fakeFetch(() => json(200, {}));
    await useProjects.getState().reorder("a", 5);
    expect(useProjects.getState().projects.map((p) => p.id)).toEqual(["b", "a"]);
    await useProjects.getState().setArchived("b", true);
    expect(useProjects.getState().projects[0].status).toBe("archived");
    expect(JSON.parse(String(calls[1].init.body))).toEqual({ status: "archived" });
  });

  it("adds a created project in order and answers nothing when creation fails", async () => {
    useProjects.setState({ projects: [project("a", 1, "2026-01-01")] });
    fakeFetch(() => json(200, project("n", 0, "2026-02-01")));
    const created = await useProjects.getState().createProject("n");
    expect(created?.id).toBe("n");
    expect(useProjects.getState().projects.map((p) => p.id)).toEqual(["n", "a"]);
    fakeFetch(() => json(400, { message: "项目名不能为空" }));
    expect(await useProjects.getState().createProject("")).toBeUndefined();
    expect(useProjects.getState().projects).toHaveLength(2);
  });

  it("restores the list and passes the error on when a removal is refused", async () => {
    useProjects.setState({ projects: [project("a", 0, "2026-01-01")] });
    fakeFetch(() => json(400, { message: "项目内还有 2 个会话" }));
    await expect(useProjects.getState().remove("a")).rejects.toThrow("项目内还有 2 个会话");
    expect(useProjects.getState().projects.map((p) => p.id)).toEqual(["a"]);
  });
});

describe("taskState", () => {
  it.each([
    [{ status: "abandoned", runtimeStatus: "running" }, "abandoned"],
    [{ status: "archived", runtimeStatus: "failed" }, "done"],
    [{ status: "active", runtimeStatus: "partial" }, "partial"],
    [{ status: "active", runtimeStatus: null }, "pending"],
  ])("%j is %s", (task, state) => {
    expect(taskState(task)).toBe(state);
  });
});
