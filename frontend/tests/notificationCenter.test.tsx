import { cleanup, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ConfirmDangerHost } from "@/components/ConfirmDangerHost";
import { resetApiConfigForTests } from "@/lib/baseUrl";
import { wsClient } from "@/lib/wsClient";
import NotificationCenterPage, { nextSelection, notificationLine, statusChip } from "@/pages/notifications/NotificationCenterPage";
import { AGENT_NOTIFICATIONS_KEY, notificationToastText, useAgentNotifications } from "@/stores/useAgentNotifications";
import type { ApprovalRecord } from "@/stores/useApprovals";
import { FakeSocket, fakeFetch, installFakeSocket, json } from "./helpers";

// A loaded machine can be slow to settle; waits poll with a generous bound.
configure({ asyncUtilTimeout: 10_000 });

const approval = (id: string, status = "pending", createdAt = "2026-01-05 08:00:00"): ApprovalRecord => ({
  id,
  status,
  title: `审批 ${id}`,
  question: "可以吗？",
  agentName: "助手",
  createdAt,
  priority: "normal",
});

const realFetch = globalThis.fetch;
beforeEach(() => {
  resetApiConfigForTests(7100, "t");
  localStorage.clear();
  useAgentNotifications.setState({ items: [] });
});
afterEach(() => {
  cleanup();
  globalThis.fetch = realFetch;
});

function Where() {
  const loc = useLocation();
  return <div data-testid="where">{loc.pathname + loc.search}</div>;
}

const renderPage = (path = "/notifications") =>
  render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/notifications" element={<NotificationCenterPage />} />
      </Routes>
      <Where />
      <ConfirmDangerHost />
    </MemoryRouter>,
  );

describe("notification centre logic", () => {
  it("words statuses, list lines and toast texts", () => {
    expect(statusChip("injected").word).toBe("已通知");
    expect(statusChip("weird").word).toBe("待处理");
    expect(notificationLine("\n第二行")).toBe("\n第二行");
    expect(notificationLine(" 标题 \n正文")).toBe("标题");
    expect(notificationToastText("完成\n细节\n更多")).toEqual({ title: "完成", description: "细节\n更多" });
    expect(notificationToastText("")).toEqual({ title: "后台任务完成" });
  });

  it("keeps a listed selection, else takes the first except on narrow windows", () => {
    const list = [approval("a"), approval("b")];
    expect(nextSelection(list, "b", false)).toBe("b");
    expect(nextSelection(list, "gone", false)).toBe("a");
    expect(nextSelection(list, null, true)).toBeNull();
    expect(nextSelection([], "a", false)).toBeNull();
  });

  it("stores agent notifications newest first with their priority narrowed", () => {
    const s = useAgentNotifications.getState();
    s.add({ agentId: "a1", priority: "now", message: "一" });
    s.add({ agentId: "a2", priority: "soon", message: "二" });
    const items = useAgentNotifications.getState().items;
    expect(items.map((n) => [n.agentId, n.priority, n.read])).toEqual([
      ["a2", "next", false],
      ["a1", "now", false],
    ]);
    expect(items[0].id).toMatch(/^\d+_[0-9a-z]{6}$/);
    expect(JSON.parse(localStorage.getItem(AGENT_NOTIFICATIONS_KEY)!).items).toHaveLength(2);
  });
});

describe("notification centre events", { timeout: 30_000 }, () => {
  beforeEach(() => {
    installFakeSocket();
    wsClient.connect();
    FakeSocket.last.open();
  });
  afterEach(() => wsClient.disconnect());

  it("reloads the list on an approval count change while the tab 全部 is open", async () => {
    let served = [approval("a1", "resolved")];
    const calls = fakeFetch((url) => (new URL(url).pathname === "/api/approvals" ? json(200, served) : json(200, [])));
    renderPage("/notifications?tab=all");
    await screen.findByText("审批 a1");
    const before = calls.filter((c) => new URL(c.url).pathname === "/api/approvals").length;
    expect(new URL(calls.find((c) => new URL(c.url).pathname === "/api/approvals")!.url).searchParams.has("status")).toBe(false);
    served = [approval("a2", "pending"), ...served];
    FakeSocket.last.receive({ type: "ApprovalCountChanged", payload: { pendingCount: 1 } });
    await screen.findByText("审批 a2");
    expect(calls.filter((c) => new URL(c.url).pathname === "/api/approvals").length).toBeGreaterThan(before);
  });

  it("keeps agent notifications that arrive on the event stream", async () => {
    const stop = useAgentNotifications.getState().initWs();
    FakeSocket.last.receive({ type: "AgentNotification", payload: { agent_id: "a9", priority: "weird", message: "同步完成\n共 3 条" } });
    await waitFor(() => expect(useAgentNotifications.getState().items).toHaveLength(1));
    expect(useAgentNotifications.getState().items[0]).toMatchObject({ agentId: "a9", priority: "next", message: "同步完成\n共 3 条", read: false });
    stop();
  });
});

describe("notification centre page", { timeout: 30_000 }, () => {
  it("selects the first pending approval, writes it into the URL and reloads without it after approving", async () => {
    const state = { pending: [approval("p1"), approval("p2")] };
    const calls = fakeFetch((url, init) => {
      const u = new URL(url);
      if (u.pathname === "/api/approvals" && (init.method ?? "GET") === "GET") {
        const status = u.searchParams.get("status");
        return json(200, status === "pending" ? state.pending : []);
      }
      const m = /^\/api\/approvals\/([^/]+)\/respond$/.exec(u.pathname);
      if (m) {
        state.pending = state.pending.filter((a) => a.id !== m[1]);
        return json(200, { ok: true });
      }
      if (u.pathname === "/api/approvals/count") return json(200, { pending: state.pending.length });
      return json(200, []);
    });
    renderPage();
    await waitFor(() => expect(screen.getByTestId("where").textContent).toBe("/notifications?tab=pending&id=p1"));
    const detail = screen.getByRole("region", { name: "通知详情" });
    expect(within(detail).getByText("审批 ID：p1")).toBeTruthy();
    fireEvent.change(within(detail).getByPlaceholderText("输入回复…"), { target: { value: "好" } });
    fireEvent.click(within(detail).getByRole("button", { name: "确认回复" }));
    await waitFor(() => expect(screen.getByTestId("where").textContent).toBe("/notifications?tab=pending&id=p2"));
    expect(screen.getAllByTestId("approval-row")).toHaveLength(1);
    expect(calls.some((c) => c.url.includes("/api/approvals/p1/respond"))).toBe(true);
  });

  it("shows a failed load with a retry", async () => {
    fakeFetch(() => json(400, { message: "坏了" }));
    renderPage();
    await screen.findByText("审批列表加载失败：坏了");
    expect(screen.getByRole("button", { name: "重试" })).toBeTruthy();
  });

  it("asks before clearing agent notifications and keeps them when declined", async () => {
    fakeFetch(() => json(200, []));
    useAgentNotifications.getState().add({ agentId: "a1", priority: "later", message: "\n整理完成" });
    renderPage("/notifications?tab=agent");
    // Listed under its whole message, since its first line is blank.
    expect((await screen.findAllByText("\n整理完成", { normalizer: (s) => s })).length).toBeGreaterThan(0);
    await waitFor(() => expect(useAgentNotifications.getState().items[0].read).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "清空" }));
    await screen.findByText("清空 1 条 Agent 通知？");
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    await waitFor(() => expect(screen.queryByText("清空 1 条 Agent 通知？")).toBeNull());
    expect(useAgentNotifications.getState().items).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "清空" }));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "清空" }));
    await waitFor(() => expect(useAgentNotifications.getState().items).toHaveLength(0));
    expect(screen.getByText("暂时没有 Agent 消息")).toBeTruthy();
  });
});
