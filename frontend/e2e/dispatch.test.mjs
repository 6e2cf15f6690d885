import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startEnvironment } from "./harness.mjs";

// A task created by hand that no agent subscribes to: its lifecycle shows on the dispatch
// stream page and its ended queue row on the queue monitor.
let env;
let page;
before(async () => {
  env = await startEnvironment({ name: "dispatch" });
  page = await env.signedInPage();
});
after(async () => {
  await env?.stop();
});

test("a hand-made task is traced on the dispatch stream and listed by the queue monitor", async () => {
  await page.goto(`${env.frontend}/#/center/dispatches`);
  await page.reload();
  await page.getByRole("heading", { name: "任务调度", exact: true }).waitFor();
  await page.getByRole("button", { name: "创建任务" }).click();
  const form = page.getByRole("region", { name: "创建任务" });
  await form.getByLabel("任务类型").fill("order.e2e_check");
  await form.getByRole("button", { name: "创建", exact: true }).click();
  await page.getByText("任务已创建").waitFor();

  // Wait until the back-end has routed it, then read the list afresh.
  let event;
  for (let i = 0; i < 300 && !event; i++) {
    if (i > 0) await new Promise((r) => setTimeout(r, 100));
    const recent = await env.apiGet("/api/dispatches/recent?state=no_subscriber");
    event = recent.find((e) => e.task_kind === "order.e2e_check");
  }
  assert.ok(event, "the no_subscriber event is recorded");
  await page.getByRole("button", { name: "刷新" }).click();
  const activity = page.getByTestId("activity").filter({ hasText: "order.e2e_check" });
  await activity.getByText("暂时无人处理").waitFor({ timeout: 60_000 });
  await activity.getByText("order.e2e_check").click();
  const detail = page.getByRole("region", { name: "任务详情" });
  await detail.getByText("已创建").waitFor();
  await detail.getByText("暂时无人处理").first().waitFor();

  // The router ends the row right after the outcome is recorded.
  let row;
  for (let i = 0; i < 100 && row?.state !== "cancelled"; i++) {
    if (i > 0) await new Promise((r) => setTimeout(r, 100));
    row = await env.apiGet(`/api/queue/${event.dispatch_id}`);
  }
  assert.equal(row.state, "cancelled");

  await page.goto(`${env.frontend}/#/center/queue`);
  await page.getByRole("heading", { name: "队列监控", exact: true }).waitFor();
  const list = page.getByRole("region", { name: "任务列表" });
  await list.getByTestId("queue-row").filter({ hasText: "order.e2e_check" }).getByText("已取消").waitFor();
  await list.getByRole("button", { name: "等待中", exact: true }).click();
  await list.getByText("当前没有等待中的任务").waitFor();
  await page.getByRole("region", { name: "队列健康" }).getByText(/更新于/).waitFor();
});
