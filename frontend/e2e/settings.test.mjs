import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startEnvironment, waitFor } from "./harness.mjs";

let env;
let page;
before(async () => {
  env = await startEnvironment({ name: "settings" });
  page = await env.signedInPage();
});
after(async () => {
  await env?.stop();
});

async function open(hash, heading) {
  await page.goto(`${env.frontend}/${hash}`);
  await page.reload();
  await page.getByRole("heading", { name: heading, exact: true }).waitFor();
}

test("the usage dashboard renders the figures of the call log and follows the time window", async () => {
  await open("#/settings/cost", "Token 用量");
  const overview = page.getByRole("region", { name: "用量概览" });
  await overview.getByRole("group", { name: "总 Token" }).waitFor();
  const stats = await env.apiGet(`/api/observability/stats?since_ms=0&limit=20`);
  assert.equal(typeof stats.overall.llm_sum_tokens, "number");
  await page.getByText(/^更新于 \d\d:\d\d$/).waitFor();
  const asked = page.waitForRequest((r) => r.url().includes("/api/observability/stats") && r.url().includes("since_ms=0"));
  await page.getByRole("group", { name: "统计时间范围" }).getByRole("button", { name: "全部" }).click();
  await asked;
  await page.getByText(/^更新于 \d\d:\d\d$/).waitFor();
});

test("a general switch is written to the back-end's configuration as a whole section", async () => {
  await open("#/settings/general", "通用设置");
  const toggle = page.getByRole("switch", { name: "启动时最小化" });
  const before = (await toggle.getAttribute("aria-checked")) === "true";
  await toggle.click();
  await waitFor(async () => (await env.apiGet("/api/config")).general?.minimizeOnStart === !before, "the configuration to change");
  await page.reload();
  await page.getByRole("switch", { name: "启动时最小化" }).and(page.locator(`[aria-checked="${!before}"]`)).waitFor();
});

test("the about page shows the version and reports the outcome of an update check", async () => {
  await open("#/settings/about", "关于 NolvaAI");
  await page.getByTestId("app-version").getByText("v0.2.2").waitFor();
  await page.getByText("尚未检查").waitFor();
  await page.getByRole("button", { name: "检查更新" }).click();
  await page.getByRole("status").getByText(/已是最新版本|可用|更新操作未完成/).waitFor();
  await page.getByRole("button", { name: "重新检查" }).waitFor();
});

test("the storage page shows the usage and the data directory the back-end reports", async () => {
  await open("#/settings/data", "存储");
  const usage = await env.apiGet("/api/storage/usage");
  assert.ok(usage.dataDirectory.startsWith(env.dir), `${usage.dataDirectory} is not inside ${env.dir}`);
  await page.getByRole("group", { name: "本地总占用" }).waitFor();
  await page.getByText("仅存储在本机").waitFor();
  await page.getByText("查看详细占用与本地目录").click();
  assert.equal(await page.getByTestId("data-directory").textContent(), usage.dataDirectory);
});
