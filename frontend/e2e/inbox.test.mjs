import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startEnvironment, waitFor } from "./harness.mjs";

// Inbox items delivered through the API reach the open event centre over the event stream,
// render with the widget of their event type's channel, can be marked acted, and the
// unread count of the page and of the frame's tab follows.
const WIDGET = {
  inbox_widget: {
    action_whitelist: ["*"],
    root: {
      kind: "card",
      title: "$.product_name",
      children: [
        { kind: "field", label: "现价", value: { $ref: "new_price", format: "cny" } },
        { kind: "button", label: "查看队列", action: { call: "nav", to: "center/queue" } },
        { kind: "button", label: "删除商品", action: { call: "agent_tool", tool: "shop", op: "delete" } },
      ],
    },
  },
};

let env;
let page;
before(async () => {
  env = await startEnvironment({ name: "inbox" });
  page = await env.signedInPage({ answers: { entity_get_channel: WIDGET } });
});
after(async () => {
  await env?.stop();
});

const deliver = (title, payload) => env.apiPost("/api/inbox/deliver", { event_type: "price.drop", title, payload, priority: 1 });

test("a delivered item is listed with its widget, marked acted, and counted while unread", async () => {
  await page.goto(`${env.frontend}/#/center`);
  await page.reload();
  await page.getByText(/事件中心是兜底盒子/).waitFor();

  const first = await deliver("耳机降价", { product_name: "降噪耳机", new_price: 19900 });
  assert.equal(first.isNew, true);
  const list = page.getByRole("region", { name: "事件列表" });
  await list.getByTestId("inbox-row").filter({ hasText: "耳机降价" }).waitFor();

  // The first unread item is opened on a wide window, which marks it read.
  const detail = page.getByRole("region", { name: "事件详情" });
  const widget = detail.getByTestId("inbox-widget");
  await widget.getByText("降噪耳机").waitFor();
  await widget.getByText("¥199.00").waitFor();
  await waitFor(async () => (await env.apiGet(`/api/inbox/${first.id}`)).state === "read", "the open item to be marked read");

  // An agent-defined write action is outside what "*" opens.
  const write = widget.getByRole("button", { name: "删除商品" });
  assert.equal(await write.isDisabled(), true);
  assert.equal(await write.getAttribute("title"), "操作目标不在白名单内");

  // A second item arrives while the page is open: listed live and counted as unread.
  await deliver("键盘降价", { product_name: "机械键盘", new_price: 29900 });
  await list.getByTestId("inbox-row").filter({ hasText: "键盘降价" }).waitFor();
  await waitFor(async () => (await page.getByTestId("inbox-unread").textContent()) === "1", "the page's unread badge");
  await waitFor(async () => (await page.getByTestId("center-unread").textContent()) === "1", "the frame's unread badge");
  assert.equal((await env.apiGet("/api/inbox/count")).unread, 1);

  // Marking the open item acted keeps it in view with its buttons disabled.
  await detail.getByRole("button", { name: "标记已处理" }).click();
  await waitFor(async () => (await env.apiGet(`/api/inbox/${first.id}`)).state === "acted", "the item to be acted");
  await waitFor(() => detail.getByRole("button", { name: "标记已处理" }).isDisabled(), "the acted button to be disabled");
  assert.equal(await detail.getByRole("button", { name: "标记已读" }).isDisabled(), true);
  await list.getByRole("tab", { name: "已处理" }).click();
  await list.getByTestId("inbox-row").filter({ hasText: "耳机降价" }).waitFor();
  const acted = await env.apiGet("/api/inbox?states=acted");
  assert.deepEqual(acted.map((i) => i.id), [first.id]);

  // An acted item's widget is read-only.
  await detail.getByRole("heading", { name: "耳机降价", level: 2 }).waitFor();
  assert.equal(await widget.getByRole("button", { name: "查看队列" }).isDisabled(), true);

  // The other item is interactive; its widget's navigation button moves the window.
  await list.getByRole("tab", { name: "待处理" }).click();
  await detail.getByRole("heading", { name: "键盘降价", level: 2 }).waitFor();
  await waitFor(async () => (await env.apiGet("/api/inbox/count")).unread === 0, "the second item to be marked read");
  await waitFor(async () => (await page.getByTestId("center-unread").count()) === 0, "the frame's badge to go");
  await widget.getByRole("button", { name: "查看队列" }).click();
  await page.getByRole("heading", { name: "队列监控", exact: true }).waitFor();
  assert.match(page.url(), /#\/center\/queue$/);
});

test("the notification centre opens with its tabs", async () => {
  await page.goto(`${env.frontend}/#/notifications`);
  await page.getByRole("heading", { name: "通知中心" }).waitFor();
  await page.getByText("暂无通知").waitFor();
  await page.getByRole("tab", { name: "Agent 通知" }).click();
  await page.getByText("暂时没有 Agent 消息").waitFor();
});
