import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetApiConfigForTests } from "@/lib/baseUrl";
import { sectionPatch } from "@/pages/settings/configSections";
import { compactTokens, formatMs, roleLabel, visibleDayLabels } from "@/pages/settings/costLogic";
import {
  allowedForRole,
  clampTyped,
  editPatch,
  health,
  healthOf,
  isHealthy,
  maskBaseUrl,
  type ModelEntry,
  modelKind,
  needsAttention,
  presetOf,
  roleChip,
} from "@/pages/settings/modelLogic";
import { exportFileName, formatSize, MIB, reclaimable } from "@/pages/settings/storageLogic";
import { useModelStore } from "@/pages/settings/useModelStore";
import { fakeFetch, json } from "./helpers";

const entry = (over: Partial<ModelEntry> = {}): ModelEntry => ({ id: "m1", name: "M", provider: "openai", modelId: "gpt", enabled: true, ...over });

describe("model rules", () => {
  it.each([
    ["rate_limited", "请求受限"],
    ["OK", "待检测"],
    ["QuotaExhausted", "额度不足"],
    ["network-error", "连接失败"],
    [undefined, "待检测"],
  ])("status %s reads %s", (status, label) => {
    expect(health(status).label).toBe(label);
  });

  it("reads a status with details by its first word, and an untested available model as not yet checked", () => {
    expect(health('networkerror { last_error: "Network error: refused" }').label).toBe("连接失败");
    expect(health("ratelimited { retry_after: 2026-01-01 }").label).toBe("请求受限");
    expect(health("available", false).label).toBe("待检测");
    expect(health("available", true).label).toBe("正常");
  });

  it("counts a model as needing attention exactly when its badge warns", () => {
    const models = [
      entry({ status: "available", tested: true }),
      entry({ status: "available", tested: false }),
      entry({ status: 'networkerror { last_error: "x" }' }),
      entry({ status: "ratelimited { retry_after: t }" }),
      entry({ status: "available", enabled: false }),
    ];
    expect(models.map((m) => healthOf(m).label)).toEqual(["正常", "待检测", "连接失败", "请求受限", "已禁用"]);
    expect(models.map(needsAttention)).toEqual([false, false, true, true, false]);
    expect(models.map(isHealthy)).toEqual([true, false, false, false, false]);
  });

  it.each([
    [0, "chat"],
    [16 | 8, "chat"],
    [16, "speech"],
    [4 | 1, "embedding"],
    [64 | 1, "image"],
  ])("bits %i are a %s model", (bits, kind) => {
    expect(modelKind(bits)).toBe(kind);
  });

  it("offers the vision role only models with the vision bit or without any bits", () => {
    expect(allowedForRole(entry({ capabilitiesBits: 1 }), "vision")).toBe(false);
    expect(allowedForRole(entry({ capabilitiesBits: 0 }), "vision")).toBe(true);
    expect(allowedForRole(entry({ capabilitiesBits: 3 }), "vision")).toBe(true);
    expect(allowedForRole(entry({ capabilitiesBits: 1 }), "chat")).toBe(true);
  });

  it("clamps typed rate values and derives the preset from the pair", () => {
    expect(clampTyped("100", 64)).toBe(64);
    expect(clampTyped("abc", 64)).toBe(1);
    expect(presetOf(16, 500)).toBe("medium");
    expect(presetOf(16, 501)).toBe("custom");
  });

  it("sends only the base address when an edit changes nothing, and never an empty key", () => {
    const e = entry({ apiBase: "http://x/v1" });
    const form = { name: "M", provider: "openai", modelId: "gpt", apiBase: "http://x/v1", apiKey: "", maxConcurrent: 8, rpm: 50, rateTouched: false };
    expect(editPatch(e, form)).toEqual({ apiBase: "http://x/v1" });
    expect(editPatch(entry(), { ...form, apiBase: "" })).toEqual({});
  });

  it("masks credentials and secret query values of a base address", () => {
    expect(maskBaseUrl("https://api.example.com/v1?api_key=abc&region=eu")).toBe("https://api.example.com/v1?api_key=••••&region=eu");
    expect(maskBaseUrl("https://user:pw@host/v1")).toBe("https://••••:••••@host/v1");
    expect(maskBaseUrl("not a url?token=abc")).toBe("not a url?token=••••");
  });

  it("labels a card's roles with the primary first and the fallbacks marked", () => {
    expect(roleChip(["vision (fallback)", "chat"])).toEqual({ text: "主对话 +1", tooltip: "主对话、图像理解（备用）" });
    expect(roleChip([])).toBeNull();
  });
});

describe("useModelStore", () => {
  const realFetch = globalThis.fetch;
  beforeEach(() => {
    resetApiConfigForTests(7100, "t");
    useModelStore.setState({ models: [entry()], roles: {}, error: null });
  });
  afterEach(() => {
    globalThis.fetch = realFetch;
  });

  it("takes a test result into the entry without reloading", async () => {
    const calls = fakeFetch(() => json(200, { ok: false, latencyMs: 42 }));
    await useModelStore.getState().testModel("m1");
    expect(useModelStore.getState().models[0]).toMatchObject({ status: "unavailable", latencyMs: 42 });
    expect(calls).toHaveLength(1);
  });

  it("clears the fallbacks when a role loses its primary, then reloads the roles", async () => {
    const calls = fakeFetch((url) => (url.endsWith("/api/models/roles") ? json(200, { chat: { primary: "", fallbacks: [] } }) : json(200, {})));
    await useModelStore.getState().setRole("chat", "", ["m2"]);
    expect(JSON.parse(String(calls[0].init.body))).toEqual({ role: "chat", modelId: "", fallbackModelIds: [] });
    expect(calls[1].init.method ?? "GET").toBe("GET");
  });

  it("keeps what it showed and records the error when a load fails", async () => {
    fakeFetch(() => json(400, { message: "not authenticated" }));
    await useModelStore.getState().loadModels();
    expect(useModelStore.getState().models).toHaveLength(1);
    expect(useModelStore.getState().error).toBe("not authenticated");
  });
});

describe("storage rules", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [5 * 1024 ** 5, "5120.0 TB"],
  ])("%i bytes read %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it("reads the reclaimable space of the knowledge-base database only", () => {
    expect(reclaimable({ databases: [{ name: "business", label: "", file: "", bytes: 1, reclaimableBytes: 9 * MIB }] })).toBe(0);
    expect(reclaimable({ databases: [{ name: "rag", label: "", file: "", bytes: 1, reclaimableBytes: MIB }] })).toBe(MIB);
  });

  it("names the export file by type and UTC time", () => {
    expect(exportFileName("conversations", "json", new Date(Date.UTC(2026, 0, 2, 3, 4, 5)))).toBe("nolvaai_conversations_2026-01-02-03-04-05.json");
  });
});

describe("usage dashboard rules", () => {
  it.each([
    [999, "999"],
    [1000, "1.0K"],
    [1_250_000, "1.25M"],
  ])("%i tokens read %s", (n, text) => {
    expect(compactTokens(n)).toBe(text);
  });

  it("shows the labels of the first, the last and every third of 20 days", () => {
    expect([...visibleDayLabels(20)].sort((a, b) => a - b)).toEqual([0, 3, 6, 9, 12, 15, 18, 19]);
    expect(visibleDayLabels(8).size).toBe(8);
  });

  it("labels roles in camel case and unknown roles", () => {
    expect(roleLabel("knowledgeAnalysis")).toBe("知识库解析");
    expect(roleLabel("aux")).toBe("辅助与工具");
    expect(roleLabel("planner")).toBe("其他用途");
    expect(roleLabel("")).toBeNull();
  });

  it("formats durations by size", () => {
    expect(formatMs(1500)).toBe("1.5 秒");
    expect(formatMs(90_000)).toBe("1.5 分钟");
    expect(formatMs(999)).toBe("999 ms");
  });
});

describe("general settings", () => {
  it("writes the whole default section when the configuration has none", () => {
    expect(sectionPatch({}, "general", "autoStart", true)).toEqual({
      general: { theme: "system", language: "zh-CN", autoStart: true, minimizeOnStart: false, restoreAgentsOnStart: true },
    });
    expect(sectionPatch({ autoReply: { enabled: false, delay: 3 } }, "autoReply", "enabled", true)).toEqual({ autoReply: { enabled: true, delay: 3 } });
  });
});
