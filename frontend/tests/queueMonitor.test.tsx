import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetApiConfigForTests } from "@/lib/baseUrl";
import QueueMonitorPage from "@/pages/center/QueueMonitorPage";
import {
  applyLifecycle,
  durationWords,
  isStale,
  maskSecrets,
  relativeWords,
  sortRows,
  type QueueRow,
  type QueueSnapshot,
} from "@/pages/center/queueLogic";
import { fakeFetch, json } from "./helpers";

const row = (id: string, state: string, priority = 1, enqueued_at = 0, agent_id: string | null = null): QueueRow => ({
  dispatch_id: id,
  trace_id: id,
  state,
  priority,
  task_type: "order.created",
  agent_id,
  lane: "business",
  enqueued_at,
});

const snapshot = (extra: Partial<QueueSnapshot> = {}): QueueSnapshot => ({
  total_pending: 2,
  total_claimed: 1,
  total_failed_24h: 0,
  by_agent: { __unassigned: { pending: 2, claimed: 0 }, a1: { pending: 0, claimed: 1 } },
  by_priority: [1, 1, 0],
  oldest_pending_age_ms: 90_000,
  computed_at: Date.now(),
  ...extra,
});

const realFetch = globalThis.fetch;
beforeEach(() => resetApiConfigForTests(7100, "t"));
afterEach(() => {
  cleanup();
  globalThis.fetch = realFetch;
});

describe("queue monitor logic", () => {
  it("words durations and relative times", () => {
    expect(durationWords(null)).toBe("—");
    expect(durationWords(500)).toBe("不足 1 秒");
    expect(durationWords(90_000)).toBe("1 分钟");
    expect(durationWords(3 * 86_400_000)).toBe("3 天");
    expect(relativeWords(1000, 30_000)).toBe("刚刚");
    expect(relativeWords(0, 7_200_000)).toBe("2 小时前");
    expect(relativeWords(10_000, 0)).toBe("刚刚");
  });

  it("flags snapshots older than a minute", () => {
    expect(isStale(snapshot({ computed_at: 0 }), 61_000)).toBe(true);
    expect(isStale(snapshot({ computed_at: 0 }), 59_000)).toBe(false);
  });

  it("orders running work first, then by priority and waiting time", () => {
    const rows = [row("f", "failed"), row("p2", "pending", 2), row("pn", "pending", 0, 5), row("c", "claimed"), row("po", "pending", 0, 1)];
    expect(sortRows(rows).map((r) => r.dispatch_id)).toEqual(["c", "po", "pn", "p2", "f"]);
  });

  it("follows lifecycle events within the state filter", () => {
    const rows = [row("a", "pending")];
    expect(applyLifecycle(rows, { dispatch_id: "a", state: "running", agent_id: "x" }, "pending")).toEqual([]);
    const all = applyLifecycle(rows, { dispatch_id: "a", state: "running", agent_id: "x" }, "all");
    expect(all[0].state).toBe("claimed");
    expect(all[0].agent_id).toBe("x");
    expect(applyLifecycle(rows, { dispatch_id: "a", state: "routed" }, "all")).toBe(rows);
  });

  it("masks credentials", () => {
    expect(maskSecrets("Bearer abc.def failed")).toBe("Bearer •••••• failed");
    expect(maskSecrets("url?token=xyz&x=1")).toBe("url?token=••••••&x=1");
  });
});

describe("queue monitor page", () => {
  it("shows the backlog and the rows, running ones first", async () => {
    const calls = fakeFetch((url) =>
      url.includes("/api/queue/stats")
        ? json(200, snapshot())
        : json(200, [row("dsp_pending_1", "pending", 1, Date.now() - 120_000), row("dsp_claimed_1", "claimed", 1, Date.now(), "a1")]),
    );
    render(<QueueMonitorPage />);
    const health = await screen.findByRole("region", { name: "队列健康" });
    await waitFor(() => expect(within(health).getByRole("group", { name: "队首滞留" }).textContent).toContain("1 分钟"));
    expect(within(health).getByText("未分配")).toBeTruthy();
    const rows = await screen.findAllByTestId("queue-row");
    expect(within(rows[0]).getByText("执行中")).toBeTruthy();
    expect(within(rows[0]).getByText("a1")).toBeTruthy();
    expect(within(rows[1]).getByText("2 分钟前")).toBeTruthy();
    expect(within(rows[1]).getByRole("button", { name: "取消" })).toBeTruthy();
    expect(calls.some((c) => c.url.includes("/api/queue?limit=200"))).toBe(true);
  });

  it("keeps the page usable when the backlog cannot be read", async () => {
    fakeFetch((url) => (url.includes("/api/queue/stats") ? json(500, { error: true, message: "boom" }) : json(200, [])));
    render(<QueueMonitorPage />);
    await screen.findByText("暂时无法加载队列状态，请稍后重试。");
    await screen.findByText("当前没有排队任务");
  });
});
