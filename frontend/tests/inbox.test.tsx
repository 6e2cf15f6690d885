import { cleanup, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clearWidgetCacheForTests, InboxItemBody, kvValueText, priceChipText, priceFacts } from "@/components/inbox/InboxItemBody";
import { hostData, isAllowedBy, makeInboxHost } from "@/components/inbox/inboxHost";
import { resetApiConfigForTests } from "@/lib/baseUrl";
import EventCenterLayout from "@/pages/center/EventCenterLayout";
import InboxPage, { inboxAge, visibleRows } from "@/pages/center/InboxPage";
import { useInbox, type InboxItem } from "@/stores/useInbox";
import { fakeFetch, installBridge, json, removeBridge } from "./helpers";

// A loaded machine can be slow to settle; waits poll with a generous bound.
configure({ asyncUtilTimeout: 10_000 });

const item = (id: string, state: string, extra: Partial<InboxItem> = {}): InboxItem => ({
  id,
  event_type: "price.drop",
  title: `标题 ${id}`,
  payload_json: {},
  state,
  priority: 0,
  created_at: Date.now(),
  ...extra,
});

const realFetch = globalThis.fetch;
beforeEach(() => {
  resetApiConfigForTests(7100, "t");
  clearWidgetCacheForTests();
  useInbox.setState({ items: [], itemsLoading: false, itemsError: null, unreadCount: 0, catalogByEventType: {} });
});
afterEach(() => {
  cleanup();
  removeBridge();
  globalThis.fetch = realFetch;
});

describe("inbox widget host", () => {
  it("puts payload keys over the item's fields and picks the mode by state", () => {
    const it1 = item("a", "acted", { payload_json: { title: "来自载荷", n: 1 } });
    const data = hostData(it1);
    expect(data.title).toBe("来自载荷");
    expect(data.payload).toEqual({ title: "来自载荷", n: 1 });
    expect(makeInboxHost(it1, null, { navigate: () => {} }).mode).toBe("readonly");
    expect(makeInboxHost(item("b", "unread"), null, { navigate: () => {} }).mode).toBe("interactive");
  });

  it.each([
    [null, { call: "agent_tool", tool: "erpnext", op: "query" }, false],
    [null, { call: "nav", to: "x" }, true],
    [["erpnext"], { call: "agent_tool", tool: "erpnext", op: "delete" }, true],
    [["erpnext.query"], { call: "agent_tool", tool: "erpnext", op: "query" }, true],
    [["erpnext.query"], { call: "agent_tool", tool: "erpnext", op: "update" }, false],
    [["*"], { call: "agent_tool", tool: "erpnext", op: "query" }, true],
    [["*"], { call: "agent_tool", tool: "erpnext", op: "delete" }, false],
    [["*"], { call: "desktop_command", command: "dataset_get" }, true],
    [["*"], { call: "desktop_command", command: "dataset_media_retry" }, false],
    [["dataset_media_retry"], { call: "desktop_command", command: "dataset_media_retry" }, true],
    [["*"], { call: "other" }, false],
  ])("whitelist %j admits %j: %s", (list, action, expected) => {
    expect(isAllowedBy(list as string[] | null, action)).toBe(expected);
  });

  it("refuses tool calls without a whitelist and navigates with a leading slash", async () => {
    const navigate = vi.fn();
    const h = makeInboxHost(item("a", "unread"), {}, { navigate });
    expect(await h.dispatch({ call: "agent_tool", tool: "erp", op: "query" }, {})).toEqual({ ok: false, message: "agent_tool 越权: erp.query" });
    expect(await h.dispatch({ call: "nav", to: "center/queue" }, {})).toEqual({ ok: true });
    expect(navigate).toHaveBeenCalledWith("/center/queue");
    expect(await h.dispatch({ call: "nav" }, {})).toEqual({ ok: false, message: "nav: no `to`" });
    expect(await h.dispatch({ call: "desktop_command" }, {})).toEqual({ ok: false, message: "unsupported call: desktop_command" });
  });

  it("runs read operations at once and asks before any other admitted action", async () => {
    const runAgentTool = vi.fn(async () => ({ ok: true, message: "done" }));
    const confirm = vi.fn(async () => false);
    const h = makeInboxHost(item("a", "unread"), { action_whitelist: ["*", "erp.update"] }, { navigate: () => {}, runAgentTool, confirm });
    expect(await h.dispatch({ call: "agent_tool", tool: "erp", op: "query" }, {})).toEqual({ ok: true, message: "done" });
    expect(confirm).not.toHaveBeenCalled();
    expect(await h.dispatch({ call: "agent_tool", tool: "erp", op: "update" }, { id: 1 })).toEqual({ ok: false, message: "已取消" });
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(runAgentTool).toHaveBeenCalledTimes(1);
    confirm.mockResolvedValueOnce(true);
    await h.dispatch({ call: "agent_tool", tool: "erp", op: "update" }, { id: 1 });
    expect(runAgentTool).toHaveBeenLastCalledWith({ call: "agent_tool", tool: "erp", op: "update" }, { id: 1 });
  });

  it("answers a desktop command's failure with its text", async () => {
    const h = makeInboxHost(item("a", "unread"), { action_whitelist: ["dataset_get"] }, {
      navigate: () => {},
      runCommand: async () => {
        throw new Error("no such dataset");
      },
    });
    expect(await h.dispatch({ call: "desktop_command", command: "dataset_get" }, {})).toEqual({ ok: false, message: "no such dataset" });
  });
});

describe("built-in inbox renderers", () => {
  it("cuts long JSON values of the key-value table", () => {
    const t = kvValueText(Array.from({ length: 300 }, (_, i) => i));
    expect(t.json).toBe(true);
    expect(t.text.length).toBe(198);
    expect(t.text.endsWith("…")).toBe(true);
    expect(kvValueText(null).text).toBe("—");
  });

  it("words price drops and rises", () => {
    expect(priceChipText(priceFacts({ old_price: 120, new_price: 100 }))).toBe("↓ CNY 20.00 (16.7%)");
    expect(priceChipText(priceFacts({ old_price: 100, new_price: 100 }))).toBe("↑ CNY 0.00 (0.0%)");
    expect(priceChipText(priceFacts({ new_price: 100 }))).toBeNull();
  });

  it("links only web addresses of a payload", () => {
    installBridge(() => null);
    const { container } = render(
      <MemoryRouter>
        <InboxItemBody item={item("a", "unread", { renderer_hint: "price-alert", payload_json: { url: "javascript:alert(1)", new_price: 5 } })} />
        <InboxItemBody item={item("b", "unread", { renderer_hint: "link-preview", payload_json: { url: "https://shop.example/p", thumbnail_url: "file:///etc/passwd" } })} />
      </MemoryRouter>,
    );
    expect([...container.querySelectorAll("a")].map((a) => a.getAttribute("href"))).toEqual(["https://shop.example/p"]);
    expect(container.querySelector("img")).toBeNull();
    expect(screen.getByText("CNY 5.00")).toBeTruthy();
  });

  it("falls back to the JSON view for unknown hints and renders the widget of the event type", async () => {
    installBridge(() => {
      throw new Error("not in shell");
    });
    const { unmount } = render(
      <MemoryRouter>
        <InboxItemBody item={item("a", "unread", { renderer_hint: "chart", payload_json: { k: 1 } })} />
      </MemoryRouter>,
    );
    expect(screen.getByText("fallback")).toBeTruthy();
    unmount();
    clearWidgetCacheForTests();
    installBridge((cmd, args) =>
      cmd === "entity_get_channel" && args.channelId === "price.drop"
        ? { inbox_widget: { root: { root: { kind: "field", label: "商品", value: "$.product" } } } }
        : null,
    );
    render(
      <MemoryRouter>
        <InboxItemBody item={item("a", "unread", { payload_json: { product: "耳机" } })} />
      </MemoryRouter>,
    );
    await screen.findByText("耳机");
    expect(screen.getByTestId("inbox-widget")).toBeTruthy();
  });
});

describe("inbox page", { timeout: 30_000 }, () => {
  it("words ages and keeps the selected item visible in its old tab", () => {
    expect(inboxAge(1000, 30_000)).toBe("刚刚");
    expect(inboxAge(0, 2 * 3_600_000)).toBe("2 小时前");
    const items = [item("a", "unread"), item("b", "acted"), item("c", "read")];
    expect(visibleRows(items, "unread", null).map((i) => i.id)).toEqual(["a"]);
    expect(visibleRows(items, "unread", "b").map((i) => i.id)).toEqual(["a", "b"]);
    expect(visibleRows(items, "all", null)).toHaveLength(3);
  });

  function Where() {
    const loc = useLocation();
    return <div data-testid="where">{loc.pathname + loc.search}</div>;
  }

  function serve(state: { items: InboxItem[]; unread: number }) {
    return fakeFetch((url, init) => {
      const u = new URL(url);
      const method = init.method ?? "GET";
      if (u.pathname === "/api/inbox" && method === "GET") {
        const states = (u.searchParams.get("states") ?? "").split(",");
        return json(200, state.items.filter((i) => states.includes(String(i.state))));
      }
      if (u.pathname.startsWith("/api/dispatches/")) return json(200, []);
      if (u.pathname === "/api/inbox/count") return json(200, { unread: state.unread });
      if (u.pathname === "/api/event-catalog") return json(200, [{ event_type: "price.drop", display_name: "降价提醒" }]);
      const m = /^\/api\/inbox\/([^/]+)\/(read|acted|archive)$/.exec(u.pathname);
      if (m && method === "POST") {
        const target = state.items.find((i) => i.id === m[1]);
        if (target?.state === "unread") state.unread -= 1;
        if (target) target.state = m[2] === "archive" ? "archived" : m[2];
        return json(200, { changed: true, actor: "user:me" });
      }
      return json(404, { message: "not found" });
    });
  }

  const renderPage = (path: string) =>
    render(
      <MemoryRouter initialEntries={[path]}>
        <Routes>
          <Route path="/center" element={<EventCenterLayout />}>
            <Route index element={<InboxPage />} />
          </Route>
        </Routes>
        <Where />
      </MemoryRouter>,
    );

  it("selects the first unread item, marks it read and lowers both badges", async () => {
    const state = { items: [item("a", "unread", { created_at: 2 }), item("b", "unread", { created_at: 1 })], unread: 2 };
    const calls = serve(state);
    renderPage("/center");
    await waitFor(() => expect(screen.getByTestId("where").textContent).toBe("/center?tab=unread&id=a"));
    await waitFor(() => expect(calls.some((c) => c.url.endsWith("/api/inbox/a/read"))).toBe(true));
    await waitFor(() => expect(screen.getByTestId("inbox-unread").textContent).toBe("1"));
    expect(screen.getByTestId("center-unread").textContent).toBe("1");
    expect((await screen.findAllByText(/^降价提醒 · \d+ 天前$/)).length).toBeGreaterThan(0);
  });

  it("keeps an item marked acted in view with its buttons disabled, and archiving selects the next", async () => {
    const state = { items: [item("a", "unread"), item("b", "unread")], unread: 2 };
    serve(state);
    renderPage("/center?tab=unread&id=a");
    const detail = await screen.findByRole("region", { name: "事件详情" });
    await within(detail).findByRole("heading", { name: "标题 a", level: 2 });
    fireEvent.click(within(detail).getByRole("button", { name: "标记已处理" }));
    await waitFor(() => expect((within(detail).getByRole("button", { name: "标记已处理" }) as HTMLButtonElement).disabled).toBe(true));
    expect((within(detail).getByRole("button", { name: "标记已读" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getAllByTestId("inbox-row").map((r) => r.getAttribute("data-item-id"))).toEqual(["a", "b"]);
    // The buttons are disabled while the change runs too: wait until it has finished.
    await waitFor(() => expect(useInbox.getState().items.find((i) => i.id === "a")?.state).toBe("acted"));
    await waitFor(() => expect((within(detail).getByRole("button", { name: "归档" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(detail).getByRole("button", { name: "归档" }));
    await waitFor(() => expect(screen.getByTestId("where").textContent).toBe("/center?tab=unread&id=b"));
    expect(useInbox.getState().items.map((i) => i.id)).toEqual(["b"]);
  });

  it("opens the item named in the URL, also when it is not the first row", async () => {
    serve({ items: [item("x", "acted"), item("y", "acted")], unread: 0 });
    renderPage("/center?tab=acted&id=y");
    const detail = await screen.findByRole("region", { name: "事件详情" });
    await within(detail).findByRole("heading", { name: "标题 y", level: 2 });
    expect(screen.getByTestId("where").textContent).toBe("/center?tab=acted&id=y");
  });

  it("shows the empty-chain explanation for an item with only a dispatch id", async () => {
    const state = { items: [item("a", "acted", { dispatch_id: "d1" })], unread: 0 };
    const calls = serve(state);
    renderPage("/center?tab=acted&id=a");
    const toggle = await screen.findByRole("button", { name: /调度链路/ });
    expect(toggle.textContent).toContain("（仅本任务生命周期，无 trace_id）");
    fireEvent.click(toggle);
    await screen.findByText("inbox_ops.deliver");
    expect(calls.some((c) => c.url.endsWith("/api/dispatches/d1/trace"))).toBe(true);
  });

  it("shows 99+ above 99 unread items", async () => {
    serve({ items: [], unread: 120 });
    renderPage("/center");
    await waitFor(() => expect(screen.getByTestId("inbox-unread").textContent).toBe("99+"));
    expect(screen.getByTestId("center-unread").textContent).toBe("99+");
    expect(screen.getByText(/事件中心是兜底盒子/)).toBeTruthy();
  });
});
