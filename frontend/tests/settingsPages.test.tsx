import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetApiConfigForTests } from "@/lib/baseUrl";
import AboutPage from "@/pages/settings/AboutPage";
import CostDashboard from "@/pages/settings/CostDashboard";
import DataSettings from "@/pages/settings/DataSettings";
import { useConfig } from "@/stores/useConfig";
import { fakeFetch, installBridge, json, removeBridge } from "./helpers";

const realFetch = globalThis.fetch;
beforeEach(() => {
  resetApiConfigForTests(7100, "t");
  useConfig.setState({ config: {}, storageUsage: null, error: null, loading: false });
});
afterEach(() => {
  cleanup();
  globalThis.fetch = realFetch;
  removeBridge();
});

const stats = (model: string) => ({
  overall: { llm_calls: 2, llm_calls_completed: 2, llm_sum_tokens: 10, llm_input_tokens: 6, llm_output_tokens: 4 },
  by_model: [{ model, via: "direct", role: "chat", calls: 2, input_tokens: 6, output_tokens: 4, sum_tokens: 10 }],
});

describe("CostDashboard", () => {
  it("shows only the answer of the last window when an earlier one arrives late", async () => {
    const pending: Array<(r: Response) => void> = [];
    fakeFetch(() => new Promise<Response>((resolve) => pending.push(resolve)));
    render(<CostDashboard />);
    await waitFor(() => expect(pending).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "30 天" }));
    await waitFor(() => expect(pending).toHaveLength(2));
    pending[1](json(200, stats("model-of-30d")));
    expect(await screen.findByText("model-of-30d")).toBeTruthy();
    pending[0](json(200, stats("model-of-7d")));
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.queryByText("model-of-7d")).toBeNull();
    expect(screen.getByText("调用完成率 100.0%")).toBeTruthy();
  });

  it("keeps the figures and offers a reload when a refresh fails", async () => {
    let fail = false;
    const calls = fakeFetch(() => (fail ? json(500, {}) : json(200, stats("kept"))));
    render(<CostDashboard />);
    expect(await screen.findByText("kept")).toBeTruthy();
    fail = true;
    fireEvent.click(screen.getByRole("button", { name: "刷新用量数据" }));
    expect(await screen.findByText("用量数据加载失败")).toBeTruthy();
    expect(screen.getByText("kept")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "重新加载" }));
    await waitFor(() => expect(calls).toHaveLength(3));
  });
});

describe("AboutPage", () => {
  it("reads a new version without a number as 新版本 可用", async () => {
    fakeFetch(() => json(200, { hasUpdate: true }));
    render(<AboutPage />);
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    expect(await screen.findByText("新版本 可用")).toBeTruthy();
  });
});

describe("DataSettings", () => {
  const usage = { totalBytes: 2048, databaseBytes: 1024, databases: [{ name: "rag", label: "知识库", file: "rag.db", bytes: 1024, reclaimableBytes: 1_048_575 }], dataDirectory: "/d" };

  it("sends no export request when the save dialog is cancelled", async () => {
    const calls = fakeFetch(() => json(200, usage));
    installBridge(() => null);
    render(<DataSettings />);
    await screen.findByText("仅存储在本机");
    // Below one MiB: no warning banner.
    expect(screen.queryByText(/可回收空间/)).toBeNull();
    fireEvent.click(screen.getAllByRole("button", { name: "选择位置并导出" })[0]);
    await new Promise((r) => setTimeout(r, 20));
    expect(calls.some((c) => c.url.includes("/api/storage/export"))).toBe(false);
  });

  it("keeps the final button disabled until the phrase matches exactly", async () => {
    fakeFetch(() => json(200, usage));
    render(<DataSettings />);
    fireEvent.click(await screen.findByRole("button", { name: "清除本地数据" }));
    fireEvent.click(await screen.findByRole("button", { name: "下一步" }));
    const field = screen.getByPlaceholderText("清除所有数据");
    fireEvent.change(field, { target: { value: "清除所有数据 " } });
    expect((screen.getByRole("button", { name: "彻底清除" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: "清除所有数据" } });
    expect((screen.getByRole("button", { name: "彻底清除" }) as HTMLButtonElement).disabled).toBe(false);
  });
});
