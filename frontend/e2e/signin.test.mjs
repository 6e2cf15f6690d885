import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startEnvironment } from "./harness.mjs";

let env;
before(async () => {
  env = await startEnvironment({ name: "signin" });
});
after(async () => {
  await env?.stop();
});

test("signs in with the code the platform sends and lands in the application", async () => {
  const page = await env.newPage();
  await page.getByText("欢迎回来").waitFor();
  await env.signIn(page, "13800138000");
  const state = await env.apiGet("/api/auth/state");
  assert.equal(state.isAuthenticated, true);
  const calls = await page.evaluate(() => window.__NOLVA_E2E_CALLS__.map((c) => c.cmd));
  assert.ok(calls.includes("get_api_config"));
  await page.context().close();
});

test("after signing out, the password sign-in lands in the application again", async () => {
  await env.apiPost("/api/auth/logout");
  const page = await env.newPage();
  await page.getByText("欢迎回来").waitFor();
  await page.getByRole("tab", { name: "密码登录" }).click();
  await page.getByLabel("手机号").fill("13800138000");
  // The fake platform accepts this one password.
  await page.getByLabel("密码", { exact: true }).fill("correct horse");
  await page.getByRole("button", { name: "登录", exact: true }).click();
  await page.getByRole("button", { name: "返回工作台" }).waitFor({ timeout: 60_000 });
  assert.equal((await env.apiGet("/api/auth/state")).isAuthenticated, true);
  await page.context().close();
});

test("a new window of a signed-in application opens in the application", async () => {
  const page = await env.newPage();
  await page.getByRole("button", { name: "返回工作台" }).waitFor();
  assert.equal(await page.getByText("欢迎回来").count(), 0);
  await page.context().close();
});
