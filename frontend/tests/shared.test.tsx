import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { countBadgeText } from "@/components/CountBadge";
import { ConfirmDangerHost } from "@/components/ConfirmDangerHost";
import { clampToViewport } from "@/components/MenuSurface";
import { EMPTY_SENTINEL, fromInner, optionsFromStrings, toInner } from "@/components/SimpleSelect";
import { useEscClose } from "@/hooks/useEscClose";
import { useUiState, useUiStateStore } from "@/hooks/useUiState";
import { isolateAccount } from "@/lib/accountIsolation";
import { confirmDanger, registerConfirmHost } from "@/lib/confirmDanger";
import { ask, confirm } from "@/lib/dialog";
import {
  fileExtension,
  formatAgo,
  formatBytes,
  formatDateTime,
  formatDuration,
  formatRelativeTime,
  parseServerTime,
} from "@/lib/formatters";
import { installBridge, removeBridge } from "./helpers";

afterEach(() => {
  cleanup();
  removeBridge();
});

describe("formatters", () => {
  const now = new Date(2024, 2, 5, 12, 0, 0).getTime();
  it.each([
    [3_000, "刚刚"],
    [30_000, "30 秒前"],
    [90_000, "1 分钟前"],
    [2 * 3_600_000, "2 小时前"],
    [3 * 86_400_000, "3 天前"],
    [8 * 86_400_000, "2024-02-26 12:00"],
    [-60_000, "2024-03-05 12:01"],
  ])("formatRelativeTime %d ms ago", (ago, expected) => expect(formatRelativeTime(now - ago, now)).toBe(expected));

  it.each([
    [61_000, "1m 1s"],
    [3_600_000, "1h"],
    [3_660_000, "1h 1m"],
    [9_999, "10.0s"],
    [120_000, "2m"],
    [999, "999 ms"],
    [-1, "-"],
    [Number.NaN, "-"],
  ])("formatDuration %d", (ms, expected) => expect(formatDuration(ms)).toBe(expected));

  it.each([
    [-1, "-"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [5 * 1024 ** 2, "5.0 MB"],
    [3 * 1024 ** 3, "3.00 GB"],
  ])("formatBytes %d", (n, expected) => expect(formatBytes(n)).toBe(expected));

  it.each([
    ["a.tar.gz", "gz"],
    ["PHOTO.JPEG", "jpeg"],
    ["name.", ""],
    ["file.abcdefg", ""],
    ["noext", ""],
    ["x.t-t", ""],
  ])("fileExtension %s", (name, expected) => expect(fileExtension(name)).toBe(expected));

  it("formats local date and time zero-padded", () => {
    expect(formatDateTime(new Date(2024, 2, 5, 9, 7))).toBe("2024-03-05 09:07");
  });

  it("reads zone-less server times as UTC", () => {
    expect(parseServerTime("2024-03-05 09:07:30").toISOString()).toBe("2024-03-05T09:07:30.000Z");
    expect(parseServerTime("2024-03-05T09:07").toISOString()).toBe("2024-03-05T09:07:00.000Z");
    expect(parseServerTime("2024-03-05T09:07:00+08:00").toISOString()).toBe("2024-03-05T01:07:00.000Z");
    const t = Date.parse("2024-03-05T09:07:00Z");
    expect(formatAgo("2024-03-05 09:07:00", t + 45 * 86_400_000)).toBe("45 天前");
  });
});

describe("confirmDanger", () => {
  it("refuses without a host", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(confirmDanger({ title: "删除？" })).resolves.toBe(false);
    expect(warn).toHaveBeenCalledWith("[confirmDanger] confirmation host is not mounted; destructive action cancelled");
  });

  it("shows two requests one after the other, each with its own answer", async () => {
    render(<ConfirmDangerHost />);
    let first!: Promise<boolean>;
    let second!: Promise<boolean>;
    act(() => {
      first = confirmDanger({ title: "删除 A？", confirmText: "确认删除" });
      second = confirmDanger({ title: "删除 B？" });
    });
    expect(await screen.findByText("删除 A？")).toBeTruthy();
    expect(screen.queryByText("删除 B？")).toBeNull();
    fireEvent.click(screen.getByText("确认删除"));
    await expect(first).resolves.toBe(true);
    expect(await screen.findByText("删除 B？")).toBeTruthy();
    expect(screen.getByText("删除")).toBeTruthy();
    fireEvent.click(screen.getByText("取消"));
    await expect(second).resolves.toBe(false);
  });

  it("cancels what still waits when the host goes away", async () => {
    const off = registerConfirmHost(() => {});
    const pending = confirmDanger({ title: "x" });
    off();
    await expect(pending).resolves.toBe(false);
  });
});

describe("small helpers", () => {
  it.each([
    [0, null],
    [-3, null],
    [7, "7"],
    [99, "99"],
    [100, "99+"],
  ])("count badge %d", (n, expected) => expect(countBadgeText(n)).toBe(expected));

  it("keeps a menu inside the window", () => {
    expect(clampToViewport(990, 590, 100, 50, 1000, 600)).toEqual({ left: 892, top: 542 });
    expect(clampToViewport(-20, 10, 100, 50, 1000, 600)).toEqual({ left: 8, top: 10 });
  });

  it("maps the empty select value through a sentinel", () => {
    expect(toInner("")).toBe(EMPTY_SENTINEL);
    expect(fromInner(toInner(""))).toBe("");
    expect(fromInner(toInner("a"))).toBe("a");
    expect(optionsFromStrings(["x"])).toEqual([{ value: "x", label: "x" }]);
  });

  it("persists interface values and accepts an updater", () => {
    localStorage.clear();
    const { result } = renderHook(() => useUiState("panel.width", 300));
    expect(result.current[0]).toBe(300);
    act(() => result.current[1]((w) => w + 20));
    expect(result.current[0]).toBe(320);
    expect(JSON.parse(localStorage.getItem("nolvaai-ui-state")!).state.values["panel.width"]).toBe(320);
    useUiStateStore.setState({ values: {} });
  });

  it("closes on Escape unless the guard says no, and only while enabled", () => {
    const close = vi.fn();
    let allow = false;
    const { rerender } = renderHook(({ on }) => useEscClose(close, on, () => allow), { initialProps: { on: true } });
    const esc = () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    esc();
    allow = true;
    esc();
    rerender({ on: false });
    esc();
    expect(close).toHaveBeenCalledTimes(1);
  });
});

describe("native dialogs", () => {
  it("passes standard or custom buttons and reads the first as yes", async () => {
    const calls: unknown[] = [];
    installBridge((cmd, args) => {
      calls.push([cmd, args]);
      return (args.buttons as { OkCancelCustom?: string[] })?.OkCancelCustom ? "继续" : "No";
    });
    expect(await ask("确定？")).toBe(false);
    expect(await confirm("确定？", { title: "T", okLabel: "继续" })).toBe(true);
    expect(calls).toEqual([
      ["plugin:dialog|message", { message: "确定？", title: undefined, kind: undefined, buttons: "YesNo" }],
      ["plugin:dialog|message", { message: "确定？", title: "T", kind: undefined, buttons: { OkCancelCustom: ["继续", "Cancel"] } }],
    ]);
  });
});

describe("per-account wipe", () => {
  beforeEach(() => {
    localStorage.clear();
    for (const k of ["nolvaai-live-terminal-tabs", "nolvaai-ui-state", "nolvaai-agent-notifications", "keep"]) {
      localStorage.setItem(k, "v");
    }
    vi.spyOn(console, "info").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });

  it.each([
    ["the same account", "acc-1", "acc-1", false],
    ["another account", "acc-1", "acc-2", true],
    ["a first account after none", "_init", "acc-2", true],
  ])("%s", async (_name, stored, active, wiped) => {
    localStorage.setItem("nolvaai_last_account_id", stored);
    installBridge(() => active);
    await isolateAccount();
    expect(localStorage.getItem("nolvaai-ui-state")).toBe(wiped ? null : "v");
    expect(localStorage.getItem("nolvaai-live-terminal-tabs")).toBe(wiped ? null : "v");
    expect(localStorage.getItem("keep")).toBe("v");
    expect(localStorage.getItem("nolvaai_last_account_id")).toBe(active);
  });

  it("wipes nothing when the active account cannot be read", async () => {
    await isolateAccount();
    expect(localStorage.getItem("nolvaai-ui-state")).toBe("v");
  });
});
