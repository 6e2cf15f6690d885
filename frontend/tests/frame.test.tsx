import { act, cleanup, render, screen } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { appRoutes } from "@/frame/routes";
import { useAuth } from "@/stores/useAuth";
import { TABS_KEY, useTabs } from "@/stores/useTabs";

const signedIn = { isAuthenticated: true, account: { id: "acc-1", displayName: "小明" } };

function renderAt(path: string) {
  const router = createMemoryRouter(appRoutes, { initialEntries: [path] });
  render(<RouterProvider router={router} />);
  return router;
}

const realFetch = globalThis.fetch;

beforeEach(() => {
  // Pages that load data on mount get no server here.
  globalThis.fetch = (async () => {
    throw new TypeError("no server in this test");
  }) as typeof fetch;
  localStorage.clear();
  useTabs.setState({ tabs: [] });
  useAuth.setState({ authState: signedIn, loading: false, sessionStatus: "mounted" });
});
afterEach(() => {
  cleanup();
  globalThis.fetch = realFetch;
});

describe("sign-in gate", () => {
  it("shows the sign-in screens, not the page, without a session", async () => {
    useAuth.setState({ authState: null, loading: false, sessionStatus: "unmounted" });
    renderAt("/settings/about");
    expect(await screen.findByText("欢迎回来")).toBeTruthy();
    expect(screen.queryByText("关于 NolvaAI")).toBeNull();
  });

  it("shows the sign-in screens for a state that is not authenticated", async () => {
    useAuth.setState({ authState: { isAuthenticated: false }, loading: false, sessionStatus: "unmounted" });
    renderAt("/chat");
    expect(await screen.findByText("欢迎回来")).toBeTruthy();
  });

  it.each([
    [{ loading: true }],
    [{ sessionStatus: "mounting" as const }],
    [{ sessionStatus: "unmounting" as const }],
  ])("shows the loading screen while %j", (state) => {
    useAuth.setState(state);
    renderAt("/chat");
    expect(screen.getByText("加载中...")).toBeTruthy();
  });

  it("shows the application with a session: frame, and an honest state for pages not built", async () => {
    renderAt("/agents");
    expect(await screen.findByText("Agent 管理尚未提供")).toBeTruthy();
    expect(screen.getByLabelText("返回工作台")).toBeTruthy();
    expect(screen.getByText("工作台")).toBeTruthy();
  });

  it("greets on the workbench with the visible modules only", async () => {
    renderAt("/");
    expect(await screen.findByText(/，小明$/)).toBeTruthy();
    expect(screen.getByText("9 个")).toBeTruthy();
    expect(screen.queryByText("澜集")).toBeNull();
    expect(screen.getByText("开始 AI 对话")).toBeTruthy();
  });
});

describe("routes", () => {
  it.each([
    ["/settings/pipelines/abc?x=1", "/automation/tasks", ""],
    ["/data/ch%201?v=2", "/knowledge/documents/data/ch%201", "?v=2"],
    ["/knowledge/data?q=1", "/knowledge/documents", "?q=1"],
    ["/settings", "/settings/account", ""],
    ["/settings/recordings/r1", "/browser/recordings/r1", ""],
    ["/inbox", "/center", ""],
    ["/erpnext/realtime", "/erpnext/data", ""],
    ["/home", "/settings/account", ""],
  ])("%s lands on %s", async (from, pathname, search) => {
    const router = renderAt(from);
    await act(async () => {});
    expect(router.state.location.pathname).toBe(pathname);
    expect(router.state.location.search).toBe(search);
  });
});

describe("module tabs", () => {
  it("adds one tab per module and follows the path inside it; hidden modules get none", async () => {
    const router = renderAt("/knowledge/jobs");
    await act(async () => {});
    expect(useTabs.getState().tabs).toEqual([{ id: "knowledge", label: "知识库", path: "/knowledge/jobs" }]);
    await act(() => router.navigate("/knowledge/graph"));
    await act(() => router.navigate("/marketplace"));
    expect(useTabs.getState().tabs).toEqual([{ id: "knowledge", label: "知识库", path: "/knowledge/graph" }]);
    expect(JSON.parse(localStorage.getItem(`${TABS_KEY}:_init`)!).tabs).toHaveLength(1);
  });

  it.each([
    ["the active tab: the one taking its place", "agents", "/agents", "/knowledge/jobs"],
    ["the last, active tab: the new last one", "knowledge", "/knowledge/jobs", "/agents"],
    ["an inactive tab: the page stays", "chat", "/agents", "/agents"],
  ])("closing %s", (_name, id, current, expected) => {
    useTabs.setState({
      tabs: [
        { id: "chat", label: "AI 助手", path: "/chat" },
        { id: "agents", label: "Agent", path: "/agents" },
        { id: "knowledge", label: "知识库", path: "/knowledge/jobs" },
      ],
    });
    expect(useTabs.getState().closeTab(id, current)).toBe(expected);
  });

  it("closing the last visible tab goes to the workbench; a missing tab keeps the page", () => {
    useTabs.setState({ tabs: [{ id: "chat", label: "AI 助手", path: "/chat/c1" }] });
    expect(useTabs.getState().closeTab("nope", "/chat/c1")).toBe("/chat/c1");
    expect(useTabs.getState().closeTab("chat", "/chat/c1")).toBe("/");
  });

  it("keeps the current page when a tab of its module remains", () => {
    useTabs.setState({
      tabs: [
        { id: "chat", label: "AI 助手", path: "/chat" },
        { id: "agents", label: "Agent", path: "/agents" },
      ],
    });
    expect(useTabs.getState().closeTab("agents", "/chat?x=1")).toBe("/chat?x=1");
  });
});

describe("settings frame", () => {
  it("lists the visible settings in order and limits the content width per page", async () => {
    const { settingsContentWidth } = await import("@/frame/SettingsPage");
    renderAt("/settings/about");
    const nav = await screen.findByRole("navigation", { name: "设置导航" });
    const labels = Array.from(nav.querySelectorAll("a")).map((a) => a.textContent);
    expect(labels).toEqual(["账户和钱包", "通用", "模型", "Token 用量", "知识库", "存储", "连接器", "用户反馈", "关于"]);
    expect(nav.querySelector("a[aria-current='page']")?.textContent).toBe("关于");
    expect([settingsContentWidth("/settings/cost"), settingsContentWidth("/settings/about"), settingsContentWidth("/settings/models")]).toEqual([
      1100, 720, 880,
    ]);
  });
});

describe("disconnection banner", () => {
  it("shows while signed in and the stream is down, with the retry seconds when known", async () => {
    const { DisconnectBanner } = await import("@/frame/DisconnectBanner");
    const { wsClient } = await import("@/lib/wsClient");
    const { FakeSocket, installFakeSocket } = await import("./helpers");
    installFakeSocket();
    render(<DisconnectBanner />);
    wsClient.connect();
    act(() => FakeSocket.last.open());
    expect(screen.queryByRole("status")).toBeNull();
    act(() => FakeSocket.last.close());
    expect(screen.getByRole("status").textContent).toBe("连接已断开，正在重连...");
    wsClient.connect();
    act(() => FakeSocket.last.open());
    expect(screen.queryByRole("status")).toBeNull();
    act(() => FakeSocket.last.receive({ type: "ConnectionStateChanged", payload: { state: "reconnecting", retry_in: 4 } }));
    expect(screen.getByRole("status").textContent).toBe("连接已断开，4秒后重连");
    act(() => useAuth.setState({ sessionStatus: "unmounted" }));
    expect(screen.queryByRole("status")).toBeNull();
    wsClient.disconnect();
  });
});

describe("settings drawer on a narrow window", () => {
  it("opens from the bar, cycles Tab inside, and closes on Escape giving the focus back", async () => {
    const { fireEvent } = await import("@testing-library/react");
    const realMatch = window.matchMedia;
    window.matchMedia = ((q: string) => ({ ...realMatch.call(window, q), matches: true, addEventListener() {}, removeEventListener() {} })) as typeof window.matchMedia;
    try {
      renderAt("/settings/about");
      const toggle = await screen.findByLabelText("打开设置导航");
      fireEvent.click(toggle);
      const nav = screen.getByRole("navigation", { name: "设置导航" });
      const links = nav.querySelectorAll<HTMLElement>("a");
      links[links.length - 1].focus();
      fireEvent.keyDown(links[links.length - 1], { key: "Tab" });
      expect(document.activeElement).toBe(links[0]);
      fireEvent.keyDown(window, { key: "Escape" });
      expect(screen.queryByRole("navigation", { name: "设置导航" })).toBeNull();
      expect(document.activeElement).toBe(toggle);
    } finally {
      window.matchMedia = realMatch;
    }
  });
});
