import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { accountTypeLabel, lastSignInText } from "@/frame/AccountMenu";
import { CHUNK_RELOAD_FLAG, ChunkErrorBoundary, isChunkLoadError } from "@/frame/ChunkErrorBoundary";
import { windowKindOf } from "@/frame/AppRoot";
import { bellState } from "@/frame/TopBar";
import { cardOf, greeting } from "@/frame/Workbench";
import { Settings } from "lucide-react";
import { pageControl } from "@/stores/useAuth";
import { useTabs } from "@/stores/useTabs";

afterEach(cleanup);

describe("frame helpers", () => {
  it.each([
    [0, "夜深了"],
    [5, "夜深了"],
    [6, "早上好"],
    [11, "中午好"],
    [14, "下午好"],
    [18, "晚上好"],
  ])("greeting at %d h", (h, text) => expect(greeting(h)).toBe(text));

  it("describes a module without its own entry neutrally", () => {
    expect(cardOf({ id: "x", path: "/x", label: "新模块", icon: Settings })).toEqual({ description: "打开新模块工作面。", tone: "neutral" });
    expect(cardOf({ id: "iot", path: "/iot", label: "物联感知", icon: Settings }).tone).toBe("warning");
  });

  it.each([
    [3, 5, { count: 3, tone: "brand", label: "通知，3 项待审批" }],
    [0, 5, { count: 5, tone: "destructive", label: "通知，5 条未读" }],
    [0, 0, { count: 0, tone: "brand", label: "通知" }],
  ])("bell with %d approvals and %d unread", (a, u, expected) => expect(bellState(a, u)).toEqual(expected));

  it("names account types and the time since the last sign-in", () => {
    const now = Date.now();
    expect([accountTypeLabel("developer"), accountTypeLabel("personal"), accountTypeLabel("guild")]).toEqual(["企业", "个人", "guild"]);
    expect([lastSignInText(now - 10_000, now), lastSignInText(now - 5 * 60_000, now), lastSignInText(now - 3 * 86_400_000, now)]).toEqual([
      "刚刚",
      "5 分钟前",
      "3 天前",
    ]);
  });

  it.each([
    ["#/agent-stage", "agent-stage"],
    ["#/browser-popout?tab=1", "browser-popout"],
    ["#/chat", "main"],
    ["", "main"],
  ])("window of fragment %s", (hash, kind) => expect(windowKindOf(hash)).toBe(kind));

  it("moves a tab to its drop place", () => {
    const t = (id: string) => ({ id, label: id, path: `/${id}` });
    useTabs.setState({ tabs: [t("a"), t("b"), t("c")] });
    useTabs.getState().reorderTabs(0, 2);
    expect(useTabs.getState().tabs.map((x) => x.id)).toEqual(["b", "c", "a"]);
    useTabs.getState().reorderTabs(0, 9);
    expect(useTabs.getState().tabs.map((x) => x.id)).toEqual(["b", "c", "a"]);
  });
});

describe("chunk-load guard", () => {
  beforeEach(() => {
    sessionStorage.clear();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  it.each([
    ["Failed to fetch dynamically imported module: /assets/ChatPage-x.js", true],
    ["error loading dynamically imported module", true],
    ["Importing a module script failed.", true],
    ["Loading chunk 42 failed.", true],
    ["Cannot read properties of undefined", false],
  ])("%s is a chunk failure: %s", (text, yes) => expect(isChunkLoadError(new Error(text))).toBe(yes));

  function Broken({ message }: { message: string }): null {
    throw new Error(message);
  }

  it("reloads once for a failed chunk, then shows the error panel", () => {
    const reload = vi.spyOn(pageControl, "reload").mockImplementation(() => {});
    const failing = "Importing a module script failed.";
    render(
      <ChunkErrorBoundary>
        <Broken message={failing} />
      </ChunkErrorBoundary>,
    );
    expect(reload).toHaveBeenCalledTimes(1);
    expect(sessionStorage.getItem(CHUNK_RELOAD_FLAG)).toBe("1");
    cleanup();
    render(
      <ChunkErrorBoundary>
        <Broken message={failing} />
      </ChunkErrorBoundary>,
    );
    expect(reload).toHaveBeenCalledTimes(1);
    expect(screen.getByText("页面加载出错")).toBeTruthy();
    expect(screen.getByText(failing)).toBeTruthy();
    expect(screen.getByText("返回首页")).toBeTruthy();
  });
});
