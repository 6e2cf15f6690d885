import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startEnvironment, startQuotaExhaustedProvider, startRecordingProxy, waitFor } from "./harness.mjs";

let env;
let page;
let broke;
let proxy;
before(async () => {
  env = await startEnvironment({ name: "models" });
  broke = await startQuotaExhaustedProvider();
  proxy = await startRecordingProxy(env.provider);
  page = await env.signedInPage({ hash: "#/settings/models" });
});
after(async () => {
  await broke?.stop();
  await proxy?.stop();
  await env?.stop();
});

async function openModels() {
  // A fresh load per test: no toasts or dialogs of the previous one.
  await page.goto(`${env.frontend}/#/settings/models`);
  await page.reload();
  await page.getByRole("heading", { name: "模型", exact: true }).waitFor();
}

async function addManual({ name, modelId, provider, apiBase }) {
  await page.getByRole("button", { name: "添加模型" }).first().click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("tab", { name: "手动输入" }).click();
  await dialog.getByLabel("名称", { exact: true }).fill(name);
  await dialog.getByLabel("模型 ID", { exact: true }).fill(modelId);
  await dialog.getByLabel("提供商", { exact: true }).fill(provider);
  await dialog.getByLabel("服务地址（API Base URL）").fill(apiBase);
  await dialog.getByLabel("API 密钥", { exact: true }).fill("sk-e2e-not-a-real-key");
  await dialog.getByRole("button", { name: "保存" }).click();
  await page.getByText("模型已添加").waitFor();
  await dialog.waitFor({ state: "detached" });
  return card(name);
}

const card = (name) => page.locator("li[data-model-id]").filter({ has: page.getByText(name, { exact: true }) });

async function testConnection(name) {
  await card(name).getByRole("button", { name: "模型操作" }).click();
  await page.getByRole("menuitem", { name: "测试连接" }).click();
}

async function assignChat(name) {
  await page.getByRole("combobox", { name: "主对话主模型" }).click();
  await page.getByRole("option", { name, exact: true }).click();
  await page.getByText("“主对话”默认模型已更新").first().waitFor();
}

const modelId = async (name) => card(name).getAttribute("data-model-id");

test("an OpenAI-compatible model on the fake provider tests as available and becomes the chat model", async () => {
  await openModels();
  const entry = await addManual({ name: "E2E OpenAI", modelId: "gpt-4o-mini", provider: "openai", apiBase: `${proxy.url}/v1` });
  // The key is never shown, only that one is configured.
  await entry.getByText("密钥已配置").waitFor();
  await testConnection("E2E OpenAI");
  await page.getByText(/连接正常，用时 \d+ 毫秒/).waitFor();
  await entry.locator(".model-health", { hasText: "正常" }).waitFor();
  assert.ok(proxy.requests.some((r) => r.path === "/v1/chat/completions" && r.headers.includes("authorization")));
  await assignChat("E2E OpenAI");
  const id = await modelId("E2E OpenAI");
  const roles = await env.apiGet("/api/models/roles");
  assert.equal(roles.chat.primary, id);
  const listed = (await env.apiGet("/api/models")).find((m) => m.id === id);
  assert.ok(!String(listed.apiKey ?? "").includes("sk-e2e-not-a-real-key"), "the key must come back masked");
});

test("an Anthropic-protocol model on the fake provider tests as available and becomes the chat model", async () => {
  await openModels();
  const entry = await addManual({ name: "E2E Anthropic", modelId: "claude-sonnet-4-6", provider: "anthropic", apiBase: proxy.url });
  await testConnection("E2E Anthropic");
  await page.getByText(/连接正常，用时 \d+ 毫秒/).waitFor();
  await entry.locator(".model-health", { hasText: "正常" }).waitFor();
  assert.ok(proxy.requests.some((r) => r.path === "/v1/messages" && r.headers.includes("x-api-key")));
  await assignChat("E2E Anthropic");
  const roles = await env.apiGet("/api/models/roles");
  assert.equal(roles.chat.primary, await modelId("E2E Anthropic"));
});

test("a provider answering 402 leaves the model marked as out of quota", async () => {
  await openModels();
  await addManual({ name: "E2E 欠费", modelId: "gpt-4o", provider: "openai", apiBase: `${broke.url}/v1` });
  await testConnection("E2E 欠费");
  await page.getByText("连接失败", { exact: true }).waitFor();
  // The health the back-end keeps for the entry, read on the next opening of the page.
  const id = await modelId("E2E 欠费");
  await waitFor(async () => /quota/i.test((await env.apiGet("/api/models")).find((m) => m.id === id)?.status ?? ""), "the quota status");
  await page.reload();
  await card("E2E 欠费").locator(".model-health", { hasText: "额度不足" }).waitFor();
  await page.getByRole("group", { name: "需关注" }).getByText("1", { exact: true }).waitFor();
});

test("a chat runs on the model assigned to the chat role and its tokens reach the usage dashboard", async () => {
  // The Anthropic entry holds the chat role since the test above.
  const before = proxy.requests.filter((r) => r.path === "/v1/messages").length;
  await env.apiPost("/api/projects", { name: "E2E 模型" });
  await page.goto(`${env.frontend}/#/chat`);
  await page.reload();
  await page.getByLabel("消息输入框").fill("你好");
  await page.getByRole("button", { name: "发送" }).click();
  await page.getByText("Hello from the fake provider.").first().waitFor();
  assert.ok(proxy.requests.filter((r) => r.path === "/v1/messages").length > before, "the chat must reach the Anthropic entry");

  await waitFor(async () => (await env.apiGet("/api/observability/stats?since_ms=0&limit=20")).overall?.llm_sum_tokens > 0, "the chat's tokens in the call log");
  await page.goto(`${env.frontend}/#/settings/cost`);
  await page.reload();
  const total = page.getByRole("region", { name: "用量概览" }).getByRole("group", { name: "总 Token" });
  await total.waitFor();
  await waitFor(async () => /[1-9]/.test(await total.innerText()), "a non-zero token total on the dashboard");
});
