import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startEnvironment } from "./harness.mjs";

// A schedule the chat's model set for itself shows on the schedules page, where it is
// paused, re-timed to a cron expression and deleted.
const PROJECT = "定时项目";
let env;
let page;
before(async () => {
  env = await startEnvironment({ name: "schedules" });
  page = await env.signedInPage();
  await env.apiPost("/api/models", { modelId: "fake-model", apiKey: "sk-e2e-not-a-real-key", apiBase: `${env.provider}/v1` });
  // The account's tools run without asking, so the scripted self_schedule call goes through.
  const mode = await fetch(`${env.api.base}/api/approvals/mode`, {
    method: "PUT",
    headers: { "X-Nolva-Token": env.api.token, "Content-Type": "application/json" },
    body: JSON.stringify({ mode: "full", global: true }),
  });
  assert.ok(mode.ok, `PUT /api/approvals/mode answers ${mode.status}`);
});
after(async () => {
  await env?.stop();
});

test("a self-set schedule is listed, paused, re-timed and deleted on the schedules page", async () => {
  await env.script(
    [
      {
        tool_calls: [
          {
            id: "call_sched",
            name: "self_schedule",
            arguments: {
              items: [
                {
                  type: "register",
                  data: {
                    kind: "agent.chat_turn",
                    when: { every_ms: 3_600_000 },
                    target: { kind: "conversation" },
                    payload: { message: "看一眼订单" },
                  },
                },
              ],
            },
          },
        ],
      },
      { text: "已设置每小时检查。" },
    ].map((r) => ({ ...r, streamed: true })),
  );
  await page.goto(`${env.frontend}/#/chat`);
  await page.getByText("创建你的第一个项目").waitFor();
  await page.getByRole("button", { name: /创建新项目/ }).click();
  await page.getByPlaceholder("项目名称,如「市场调研」「日常事务」").fill(PROJECT);
  await page.getByRole("button", { name: "创建并开始" }).click();
  const composer = page.getByLabel("消息输入框");
  await composer.fill("每小时看一眼订单");
  await composer.press("Enter");
  await page.getByTestId("message-scroll").getByText("已设置每小时检查。").waitFor({ timeout: 60_000 });

  await page.goto(`${env.frontend}/#/automation/tasks`);
  await page.getByRole("heading", { name: "定时任务（1）" }).waitFor();
  const card = page.getByTestId("schedule-card");
  await card.getByText("every 1h").waitFor();
  await card.getByText("间隔").waitFor();
  await card.getByText(/^\d+m(\d+s)? 后$/).waitFor();

  await card.getByRole("button", { name: "暂停" }).click();
  await page.getByText("已暂停").first().waitFor();
  await card.getByRole("button", { name: "恢复" }).waitFor();
  const [listed] = (await env.apiGet("/api/schedules/unified")).schedules;
  assert.equal(listed.enabled, false);

  await card.getByRole("button", { name: "修改执行时间" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText("修改节奏 — agent.chat_turn").waitFor();
  await dialog.getByRole("button", { name: "Cron 定时" }).click();
  await dialog.getByLabel("Cron 表达式").fill("0 9 * * 1-5");
  const meaning = dialog.getByRole("status", { name: "表达式说明" });
  await meaning.getByText("工作日 09:00").waitFor();
  await dialog.getByLabel("Cron 表达式").fill("0 9 * * MON");
  await meaning.getByText(/表达式无法解析/).waitFor();
  assert.equal(await dialog.getByRole("button", { name: "保存" }).isDisabled(), true);
  await dialog.getByLabel("Cron 表达式").fill("0 9 * * 1-5");
  await dialog.getByRole("button", { name: "保存" }).click();
  await page.getByText("节奏已更新").waitFor();
  await card.getByText("0 9 * * 1-5(本地)").waitFor();

  await card.getByRole("button", { name: "删除定时任务" }).click();
  await page.getByText("删除该定时任务?").waitFor();
  await page.getByRole("button", { name: "删除", exact: true }).click();
  await page.getByText("还没有定时任务").waitFor();
  assert.deepEqual((await env.apiGet("/api/schedules/unified")).schedules, []);
});
