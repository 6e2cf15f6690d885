import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetApiConfigForTests } from "@/lib/baseUrl";
import ResourcesPage from "@/pages/center/ResourcesPage";
import { eventRow, expiryChip, groupLeases, ownerText, pathText } from "@/pages/center/resourceLogic";
import { RESOURCE_EVENTS_KEPT, useResources, type Lease } from "@/stores/useResources";
import { fakeFetch, json } from "./helpers";

const lease = (lease_id: string, path: string, extra: Partial<Lease> = {}): Lease => ({
  lease_id,
  path,
  owner: { kind: "agent", id: "a1" },
  mode: "X",
  age_ms: 0,
  expires_in_ms: null,
  metadata: null,
  ...extra,
});

const realFetch = globalThis.fetch;
beforeEach(() => {
  resetApiConfigForTests(7100, "t");
  useResources.setState({ leases: [], opGates: [], events: [], loading: false, error: null, lastSnapshotAt: null });
});
afterEach(() => {
  cleanup();
  globalThis.fetch = realFetch;
});

describe("resource monitor logic", () => {
  it("groups leases by client, tab and sub-resource, non-browser last", () => {
    const groups = groupLeases([
      lease("1", "/browser/clients/c1"),
      lease("k", "/kb/index"),
      lease("2", "/browser/clients/c1/tabs/7"),
      lease("3", "/browser/clients/c1/tabs/7/download"),
      lease("4", "/browser/clients/c1/cookies"),
    ]);
    expect(groups.map((g) => g.clientId)).toEqual(["c1", "(non-browser)"]);
    const [c1] = groups;
    expect(c1.clientLeases.map((l) => l.lease_id)).toEqual(["1"]);
    expect(c1.tabs).toEqual([{ tabId: "7", leases: [expect.objectContaining({ lease_id: "2" }), expect.objectContaining({ lease_id: "3" })] }]);
    expect(c1.subLeases.map((l) => l.lease_id)).toEqual(["4"]);
  });

  it("words owners, paths, expiries and events", () => {
    expect(ownerText({ kind: "agent", id: "a1" })).toBe("Agent a1");
    expect(ownerText({ kind: "user" })).toBe("用户 未知");
    expect(ownerText({ kind: "system", reason: "boot" })).toBe("系统（boot）");
    expect(ownerText(undefined)).toBe("系统");
    expect(pathText("/browser/clients/c1/tabs/9/cdp")).toBe("浏览器标签页 9（客户端 c1）");
    expect(pathText("/browser/clients/c1")).toBe("浏览器客户端 c1");
    expect(pathText("/kb")).toBe("其他共享资源");
    expect(pathText("")).toBe("未知资源");
    expect(expiryChip(59_999)).toBe(59);
    expect(expiryChip(60_000)).toBeNull();
    expect(expiryChip(null)).toBeNull();
    expect(expiryChip(-5)).toBe(0);
    expect(eventRow({ kind: "CapacityRejected", path: "/browser/clients/c1/tabs/3" }).summary).toBe("浏览器标签页 3（客户端 c1） · 已达容量上限 —/—");
    expect(eventRow({ kind: "Acquired", path: "/kb", owner: { kind: "agent", id: "a" }, mode: "S" }).summary).toBe("Agent a获取了共享资源 · 其他共享资源");
    expect(eventRow({ kind: "Conflict", path: "/kb", requested: "IX" }).summary).toBe("其他共享资源 · 0 个占用者阻塞了独占意向请求");
    expect(eventRow({ kind: "Whatever" }).label).toBe("其他事件");
  });

  it("keeps the newest events and follows leases from the stream", () => {
    const { applyEvent } = useResources.getState();
    applyEvent({ kind: "Acquired", lease_id: "l1", path: "/kb", owner: { kind: "agent", id: "a" } });
    expect(useResources.getState().leases).toEqual([expect.objectContaining({ lease_id: "l1", mode: "X" })]);
    applyEvent({ kind: "Released", lease_id: "l1" });
    expect(useResources.getState().leases).toEqual([]);
    for (let i = 0; i < RESOURCE_EVENTS_KEPT + 5; i++) applyEvent({ kind: "UseStarted", lease_id: `u${i}` });
    const events = useResources.getState().events;
    expect(events).toHaveLength(RESOURCE_EVENTS_KEPT);
    expect(events.at(-1)?.lease_id).toBe(`u${RESOURCE_EVENTS_KEPT + 4}`);
  });
});

describe("ResourcesPage", () => {
  it("shows the snapshot grouped by client with its gate, and live events", async () => {
    fakeFetch(() =>
      json(200, {
        leases: [lease("1", "/browser/clients/c1/tabs/7", { expires_in_ms: 59_999 }), lease("2", "/kb/index", { mode: "S", owner: { kind: "system", reason: "boot" } })],
        op_gates: [{ client_id: "c1", in_flight: 2, x_holder_id: null }],
        lease_count: 2,
      }),
    );
    render(<ResourcesPage />);
    const card = await screen.findByRole("region", { name: "浏览器客户端 c1" });
    expect(within(card).getByText("2 个执行中")).toBeTruthy();
    expect(within(card).getByText("59秒")).toBeTruthy();
    expect(within(card).getByText("Agent a1")).toBeTruthy();
    const other = screen.getByRole("region", { name: "其他资源" });
    expect(within(other).getByText("系统（boot）")).toBeTruthy();
    expect(within(screen.getByRole("group", { name: "执行中" })).getByText("2")).toBeTruthy();

    useResources.getState().applyEvent({ kind: "Revoked", lease_id: "1", path: "/browser/clients/c1/tabs/7", reason: "evicted_lru", at_unix_ms: Date.now() });
    await waitFor(() => expect(screen.queryByRole("region", { name: "浏览器客户端 c1" })).toBeNull());
    expect(screen.getByText("浏览器标签页 7（客户端 c1） · evicted_lru")).toBeTruthy();
    expect(within(screen.getByRole("group", { name: "需关注" })).getByText("1")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /正常变更/ }));
    expect(screen.getByText("这个筛选下没有事件")).toBeTruthy();
  });

  it("keeps what it had and offers a retry when a refresh fails", async () => {
    let fail = false;
    const calls = fakeFetch(() => (fail ? json(500, { error: true, message: "boom" }) : json(200, { leases: [lease("1", "/kb/index")], op_gates: [] })));
    render(<ResourcesPage />);
    expect(await screen.findByRole("region", { name: "其他资源" })).toBeTruthy();
    fail = true;
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    expect(await screen.findByRole("alert")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("资源快照更新失败：");
    expect(screen.getByRole("region", { name: "其他资源" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await waitFor(() => expect(calls).toHaveLength(3));
  });
});
