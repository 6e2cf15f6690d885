import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startEnvironment } from "./harness.mjs";

// The application leases a few demonstration resources (NOLVAAI_DEV_RESOURCE_DEMO) and
// keeps one lease coming and going, so the page has live data without a browser.
let env;
let page;
before(async () => {
  env = await startEnvironment({ name: "resources", appEnv: { NOLVAAI_DEV_RESOURCE_DEMO: "1" } });
  page = await env.signedInPage();
});
after(async () => {
  await env?.stop();
});

test("the resource monitor shows the running application's leases and follows their events", async () => {
  await page.goto(`${env.frontend}/#/center/resources`);
  await page.reload();
  await page.getByRole("heading", { name: "资源监控", exact: true }).waitFor();

  const snapshot = await env.apiGet("/api/resources/snapshot");
  assert.ok(snapshot.leases.some((l) => l.path === "/browser/clients/demo-client/tabs/1"));

  const client = page.getByRole("region", { name: "浏览器客户端 demo-client" });
  await client.getByText("浏览器标签页").waitFor();
  await client.getByText("Agent demo-agent").first().waitFor();
  await page.getByRole("region", { name: "其他资源" }).getByText("系统（demo）").waitFor();
  await page.getByRole("region", { name: "操作通道" }).getByText("demo-client").waitFor();

  // Events arrive over the stream without a new snapshot.
  const events = page.getByRole("region", { name: "最近事件" });
  await events.getByText("Agent demo-pulse获取了独占资源 · 其他共享资源").first().waitFor({ timeout: 60_000 });
  await events.getByText("资源占用已正常释放").first().waitFor({ timeout: 60_000 });
});
