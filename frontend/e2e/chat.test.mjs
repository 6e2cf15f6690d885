// The chat page against the real application: a first message in a new project's
// conversation, a streamed Markdown reply, a read-only tool call, a tool that waits for
// the user's approval, stopping a reply, history after a reload, model-written markup
// that must stay inert, and the event stream coming back after the application restarts.
//
// The tests run in order on one page and one conversation; the fake provider is
// scripted before each message with exactly the replies that message's turn asks for.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startEnvironment, waitFor } from "./harness.mjs";

const PROJECT = "E2E 项目";
const SKILL_OPS_LABEL = "技能加载";
const FEEDBACK_ARGS = { items: [{ type: "submit", data: { category: "tool_error", content: "x" } }] };

let env;
let page;
let conversationId;
const outside = [];
const dialogs = [];

before(async () => {
  env = await startEnvironment({ name: "chat", apiProxy: true });
  page = await env.signedInPage();
  page.on("request", (req) => {
    const url = req.url();
    if (!/^(http|ws)s?:\/\/(127\.0\.0\.1|localhost)[:/]/.test(url) && !/^(data|blob|about):/.test(url)) outside.push(url);
  });
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    void d.dismiss().catch(() => {});
  });
  // The account's only model answers from the fake provider.
  await env.apiPost("/api/models", { modelId: "fake-model", apiKey: "sk-e2e-not-a-real-key", apiBase: `${env.provider}/v1` });
  await page.goto(`${env.frontend}/#/chat`);
});
after(async () => {
  await env?.releaseHeld().catch(() => {});
  await env?.stop();
});

const messages = () => page.getByTestId("message-scroll");
const composer = () => page.getByLabel("消息输入框");

/**
 * Queues the model replies of the next turn. They go to streamed requests only: the
 * one-shot side requests of a turn (a classifier of the message) get the default reply.
 */
const scriptTurn = (replies) => env.script(replies.map((r) => ({ ...r, streamed: true })));

/** The head of the tool-call turn whose summary begins with `label`. */
const skillTurn = (label) =>
  messages()
    .getByRole("button")
    .filter({ has: page.getByTestId("turn-badge") })
    .filter({ hasText: new RegExp(`^${label} · list`) });

async function send(text) {
  await composer().fill(text);
  await composer().press("Enter");
}

/** Waits until the open conversation's turn has ended (the composer offers sending again). */
async function turnEnded() {
  await page.getByRole("button", { name: "发送", exact: true }).waitFor({ timeout: 60_000 });
  await page.getByText("回复中", { exact: true }).waitFor({ state: "detached" });
}

test("a first message in a new project streams a Markdown reply into a conversation listed under the project", async () => {
  // A new account has no project: the page asks for one first.
  await page.getByText("创建你的第一个项目").waitFor();
  await page.getByRole("button", { name: /创建新项目/ }).click();
  await page.getByPlaceholder("项目名称,如「市场调研」「日常事务」").fill(PROJECT);
  await page.getByRole("button", { name: "创建并开始" }).click();
  await page.getByText(`要在 ${PROJECT} 里做些什么？`).waitFor();

  await scriptTurn([
    {
      text: [
        "你好！这是今天的清单：\n\n",
        "| 名称 | 数量 |\n|---|---|\n| 苹果 | 3 |\n| 香蕉 | 5 |\n\n```python\nprint('hello')\n```\n",
      ],
      // The stream stops after its first piece until the test lets it go on.
      hold: true,
    },
  ]);
  await send("你好");

  await messages().getByText("你好", { exact: true }).waitFor();
  await page.getByText("回复中", { exact: true }).waitFor();
  await messages().getByText("你好！这是今天的清单：").waitFor();
  await page.getByRole("button", { name: "停止" }).waitFor();
  conversationId = await waitFor(() => /#\/chat\/([^/?]+)$/.exec(page.url())?.[1], "the conversation's address");
  conversationId = decodeURIComponent(conversationId);

  await env.releaseHeld();
  const table = messages().locator("table.nv-markdown-table");
  await table.getByRole("cell", { name: "香蕉" }).waitFor();
  assert.deepEqual(await table.locator("th").allInnerTexts(), ["名称", "数量"]);
  // Cells are ruled, so columns do not run together.
  const cellBorder = await table.locator("td").first().evaluate((td) => {
    const s = getComputedStyle(td);
    return { style: s.borderTopStyle, width: s.borderTopWidth, collapse: getComputedStyle(td.closest("table")).borderCollapse };
  });
  assert.deepEqual(cellBorder, { style: "solid", width: "1px", collapse: "collapse" });
  await messages().locator("pre code", { hasText: "print('hello')" }).waitFor();
  await messages().getByRole("button", { name: "复制代码" }).waitFor();
  await turnEnded();

  // Listed under its project, marked as the open one.
  const projectRow = page.locator("div.group", { has: page.getByRole("button", { name: PROJECT, exact: true }) });
  const underProject = projectRow.locator("xpath=following-sibling::div[1]");
  await underProject.locator('[aria-current="page"]').waitFor();
  const listed = (await env.apiGet("/api/chat/conversations")).find((c) => c.id === conversationId);
  const project = (await env.apiGet("/api/projects")).find((p) => p.name === PROJECT);
  assert.equal(listed?.projectId, project?.id);
  assert.equal(page.url(), `${env.frontend}/#/chat/${encodeURIComponent(conversationId)}`);
});

test("a read-only tool call shows as a turn with the tool's display name and runs without asking", async () => {
  await scriptTurn([
    { tool_calls: [{ id: "call_skills", name: "skill_ops", arguments: { items: [{ type: "list" }] } }] },
    { text: "这些就是可用的技能。" },
  ]);
  await send("你有哪些技能？");
  await messages().getByText("这些就是可用的技能。").waitFor({ timeout: 60_000 });
  await turnEnded();

  // The name the user reads comes from the account's tool catalogue.
  const catalogue = await fetch(`${env.api.base}/api/subagents/tools`, { headers: { "X-Nolva-Token": env.api.token } });
  assert.ok(catalogue.ok, `GET /api/subagents/tools answers ${catalogue.status}`);
  assert.equal((await catalogue.json()).find((t) => t.name === "skill_ops")?.label, SKILL_OPS_LABEL);
  await skillTurn(SKILL_OPS_LABEL).getByTestId("turn-badge").getByText("1/1").waitFor();
  assert.equal(await page.getByTestId("tool-approval-card").count(), 0);
});

test("a tool that writes waits for approval with its name and raw arguments, and the turn finishes once approved", async () => {
  await scriptTurn([
    { tool_calls: [{ id: "call_feedback", name: "feedback_ops", arguments: FEEDBACK_ARGS }] },
    { text: "反馈已经提交。" },
  ]);
  await send("帮我提交一条反馈");
  const card = messages().getByTestId("tool-approval-card");
  await card.waitFor({ timeout: 60_000 });
  assert.equal(await card.getByTestId("approval-tool").innerText(), "feedback_ops");
  assert.deepEqual(JSON.parse(await card.getByTestId("approval-args").innerText()), FEEDBACK_ARGS);
  // Nothing runs before the answer.
  assert.equal(await messages().getByText("反馈已经提交。").count(), 0);

  await card.getByRole("button", { name: "批准", exact: true }).click();
  await messages().getByText("反馈已经提交。").waitFor({ timeout: 60_000 });
  await card.waitFor({ state: "detached" });
  await turnEnded();
});

test("Stop ends a reply that is still streaming", async () => {
  await scriptTurn([{ text: ["这是一段很长的回答，", "这一句永远不会出现。"], hold: true }]);
  await send("写一篇很长的文章");
  await messages().getByText("这是一段很长的回答，").waitFor({ timeout: 60_000 });
  await page.getByRole("button", { name: "停止" }).click();
  await messages().getByText("已停止 · 可重试原问题与附件").waitFor();
  await page.getByRole("button", { name: "发送", exact: true }).waitFor();
  await page.getByText("回复中", { exact: true }).waitFor({ state: "detached" });
  // What had streamed stays, marked stopped.
  await messages().getByText("这是一段很长的回答，").waitFor();
  await messages().getByTestId("stopped-mark").getByText("已停止 · 以上为停止前已生成的内容").waitFor();
  // Let the held stream end on the provider's side; what it sends now goes nowhere.
  await env.releaseHeld();
  await waitFor(async () => (await env.providerRequests()).in_flight === 0, "the provider's stream to end");
  assert.equal(await messages().getByText("这一句永远不会出现。").count(), 0);
  await messages().getByRole("button", { name: "继续对话" }).click();
});

test("a reload brings the conversation's history back", async () => {
  await page.reload();
  await messages().getByText("你好", { exact: true }).waitFor();
  await messages().locator("table.nv-markdown-table").getByRole("cell", { name: "苹果" }).waitFor();
  await messages().getByText("这些就是可用的技能。").waitFor();
  await messages().getByText("反馈已经提交。").waitFor();
  await messages().getByText("写一篇很长的文章", { exact: true }).waitFor();
  // The stopped reply keeps its streamed text and its mark.
  await messages().getByText("这是一段很长的回答，").waitFor();
  await messages().getByTestId("stopped-mark").waitFor();
  assert.equal(await messages().getByText("这一句永远不会出现。").count(), 0);
  // The tool call stays in its own turn, after the question that led to it.
  const question = await messages().getByText("你有哪些技能？", { exact: true }).boundingBox();
  const turn = await skillTurn(SKILL_OPS_LABEL).boundingBox();
  const firstReply = await messages().getByText("你好！这是今天的清单：").boundingBox();
  assert.ok(firstReply.y < question.y && question.y < turn.y, "the tool turn follows its question");
});

test("markup in a reply runs no script and loads nothing from outside", async () => {
  await page.evaluate(() => {
    window.__nolvaPwned = 0;
  });
  const chart = {
    xAxis: { type: "category", data: ["甲", "乙"] },
    yAxis: { type: "value" },
    tooltip: { trigger: "axis", formatter: '<img src="https://example.com/tip.png" onerror="window.top.__nolvaPwned=3;alert(3)">' },
    series: [{ type: "bar", data: [3, 5], label: { show: true, formatter: '<img src=x onerror="window.top.__nolvaPwned=4;alert(4)">' } }],
  };
  const reply = [
    '行内：<img src=x onerror="window.__nolvaPwned=1;alert(1)"> 结束。',
    "",
    "![远程图片](https://example.com/pixel.png)",
    "",
    "```html",
    '<p id="frame-text">框内文字</p>',
    "<script>document.documentElement.dataset.ran='script';fetch('https://example.com/leak');alert(2);window.top.__nolvaPwned=2;</script>",
    '<img src="https://example.com/frame.png" onerror="document.documentElement.dataset.ran=\'img\';alert(5)">',
    "```",
    "",
    "```chart",
    JSON.stringify(chart),
    "```",
    "",
    "```echarts",
    JSON.stringify(chart),
    "```",
    "",
    "安全测试结束。",
  ].join("\n");
  await scriptTurn([{ text: [reply] }]);
  outside.length = 0;
  await send("展示一些标记");
  await messages().getByText("安全测试结束。").waitFor({ timeout: 60_000 });
  await turnEnded();

  // Raw HTML stays text; a remote picture waits for a click.
  await messages().getByText('<img src=x onerror="window.__nolvaPwned=1;alert(1)">', { exact: false }).waitFor();
  assert.equal(await messages().locator('img[src="x"]').count(), 0);
  await messages().getByRole("button", { name: /点击加载外部图片/ }).waitFor();

  // The HTML block is drawn in a frame whose script never runs.
  const frameEl = messages().locator('iframe[title="HTML 预览"]');
  await frameEl.waitFor();
  assert.equal(await frameEl.getAttribute("sandbox"), "");
  const frame = await waitFor(async () => (await frameEl.elementHandle())?.contentFrame(), "the HTML frame");
  await waitFor(async () => (await frame.locator("#frame-text").count()) === 1, "the frame's content");

  // The chart is drawn, its label as text; hovering shows the tooltip as text too.
  const chartBox = messages().locator(".nv-markdown-visual").filter({ has: page.locator("svg") }).first();
  await chartBox.locator("svg text", { hasText: "<img" }).first().waitFor();
  const box = await chartBox.boundingBox();
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.6);
  await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * 0.6);
  await chartBox.locator("svg text", { hasText: "tip.png" }).first().waitFor();
  // The echarts-tagged block is not a chart: it shows as code.
  await messages().locator("pre code.language-echarts").waitFor();

  // Whatever would have run by now (a failed picture's handler, a script) left no trace.
  await waitFor(async () => frame.evaluate(() => Array.from(document.images).every((i) => i.complete)), "the frame's pictures to settle");
  assert.equal(await page.evaluate(() => window.__nolvaPwned), 0);
  assert.equal(await frame.evaluate(() => document.documentElement.dataset.ran ?? null), null);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(outside, []);
});

test("inline math between single dollars renders, and a price stays text", async () => {
  await scriptTurn([{ text: ["圆的面积是 $\\pi r^2$，", "这本书卖 $5 和 $6。"] }]);
  await send("圆的面积公式？");
  await messages().getByText("这本书卖 $5 和 $6。", { exact: false }).waitFor({ timeout: 60_000 });
  await turnEnded();
  const reply = messages().locator(".nv-markdown", { hasText: "圆的面积是" });
  await reply.locator(".katex").first().waitFor();
  assert.equal(await reply.locator(".katex").count(), 1);
  assert.equal(await reply.locator(".katex-display").count(), 0);
});

test("a failed turn is shown in words, kept after a reload, and a retry replaces it instead of repeating the question", async () => {
  const QUESTION = "这个问题会失败吗？";
  const count = () => messages().getByText(QUESTION, { exact: true }).count();
  // The provider refuses the key for every request of the turn.
  await env.setDefaultReply({ status: 401, error_body: '{"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}}' });
  try {
    await send(QUESTION);
    const banner = messages().getByTestId("failure-banner");
    await banner.getByText(/API Key 无效或已失效/).waitFor({ timeout: 60_000 });
    await banner.getByTestId("settings-models-link").waitFor();
    // The model rests after the failure, and the chat says until when.
    await banner.getByTestId("retry-hint").getByText(/^可于 \d{2}:\d{2}:\d{2} 后重试/).waitFor();
    const shown = await messages().innerText();
    assert.ok(!/Incorrect API key|invalid_request_error|\{"error"/.test(shown), "no raw provider text is shown");
    await turnEnded();
    // The notice goes once the model may be used again (30 s after the failure).
    await banner.getByTestId("retry-hint").waitFor({ state: "detached", timeout: 60_000 });

    // After a reload the failure still stands under its question.
    await page.reload();
    await messages().getByTestId("failure-banner").getByText(/API Key 无效或已失效/).waitFor({ timeout: 60_000 });
    assert.equal(await count(), 1);

    // A retry that works replaces the failed turn.
    await env.setDefaultReply({ text: ["Hello", " from the fake provider."] });
    await scriptTurn([{ text: ["这次成功了。"] }]);
    await messages().getByTestId("failure-banner").getByRole("button", { name: "重试" }).click();
    await messages().getByText("这次成功了。").waitFor({ timeout: 60_000 });
    await turnEnded();
    assert.equal(await count(), 1);
    assert.equal(await messages().getByTestId("failure-banner").count(), 0);
    await page.reload();
    await messages().getByText("这次成功了。").waitFor({ timeout: 60_000 });
    assert.equal(await count(), 1);
    assert.equal(await messages().getByTestId("failed-mark").count(), 0);
  } finally {
    await env.setDefaultReply({ text: ["Hello", " from the fake provider."] });
  }
});

test("the application restarting shows the reconnect notice until the event stream is back", async () => {
  const banner = page.getByRole("status").filter({ hasText: "连接已断开" });
  await env.stopApp();
  await banner.waitFor({ timeout: 60_000 });
  await env.startApp();
  // The client retries with a growing delay (at most 30 s).
  await banner.waitFor({ state: "detached", timeout: 120_000 });
  // The restarted application serves the same conversation.
  await page.reload();
  await messages().getByText("安全测试结束。").waitFor({ timeout: 60_000 });
});
