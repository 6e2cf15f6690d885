import { cleanup, configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { dispatchAgentTool, type WidgetHost } from "@/components/widgets/agentToolDispatch";
import { applyFormat, readPath, resolveFlag, resolveText, resolveValue } from "@/components/widgets/bindings";
import { WidgetRenderer } from "@/components/widgets/WidgetRenderer";
import { installBridge, removeBridge } from "./helpers";

// A loaded machine can be slow to settle; waits poll with a generous bound.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  cleanup();
  removeBridge();
});

const host = (data: unknown, extra: Partial<WidgetHost> = {}): WidgetHost => ({
  data,
  mode: "interactive",
  isAllowed: () => true,
  dispatch: vi.fn(async () => ({ ok: true })),
  ...extra,
});

describe("widget bindings", () => {
  it.each([
    ["$.customer.name", { customer: { name: "A" } }, "A"],
    ["$.items.0", { items: ["first", "second"] }, "first"],
    ["$.x-y", { x: 1 }, "$.x-y"],
    ["$.items.9", { items: ["a"] }, undefined],
    ["$.a.b", { a: 5 }, undefined],
  ])("resolves %s", (binding, data, expected) => {
    expect(resolveValue(binding, { data })).toBe(expected);
  });

  it("reads JSON Pointers with escapes and whole-object paths", () => {
    const data = { "a/b": 1, "c~d": 2 };
    expect(readPath(data, "/a~1b")).toBe(1);
    expect(readPath(data, "/c~0d")).toBe(2);
    expect(readPath(data, "/")).toBe(data);
    expect(resolveValue({ $ref: "/a~1b" }, { data })).toBe(1);
  });

  it("resolves refs with fallbacks and formats, form and clock bindings", () => {
    const scope = { data: { price: 12345, bad: "abc" }, form: { q: "x" }, nowMs: 42 };
    expect(resolveValue({ $ref: "price", format: "cny" }, scope)).toBe("¥123.45");
    expect(resolveValue({ $ref: "bad", format: "cny" }, scope)).toBe("¥0.00");
    expect(resolveValue({ $ref: "missing", fallback: "none" }, scope)).toBe("none");
    expect(resolveValue({ $now: true }, scope)).toBe(42);
    expect(resolveValue({ $form: "q" }, scope)).toBe("x");
    expect(resolveValue({ $form: true }, scope)).toEqual({ q: "x" });
    expect(resolveValue({ id: "$.price", keep: null }, scope)).toEqual({ id: 12345 });
    expect(resolveText({ nested: 1 }, scope)).toBeUndefined();
    expect(resolveText(7, scope)).toBe("7");
    expect(resolveFlag({ $ref: "bad" }, scope)).toBe(true);
    expect(resolveFlag("true", scope)).toBe(false);
  });

  it.each([
    ["usd", 250, "$2.50"],
    ["credit", 100, "1.00 NVO"],
    ["percent", 0.123, "12.3%"],
    ["bytes", 512, "512 B"],
    ["bytes", 1536, "1.5 KB"],
    ["bytes", 3 * 1024 ** 3, "3.00 GB"],
    ["number", "x", 0],
    ["string", null, ""],
    ["date", 0, "-"],
    ["relative_time", 0, "-"],
  ])("formats %s of %s", (format, value, expected) => {
    expect(applyFormat(value, format, 1_000_000)).toBe(expected);
  });

  it("words relative times", () => {
    const now = 100 * 86_400_000;
    expect(applyFormat(now - 30_000, "relative_time", now)).toBe("刚刚");
    expect(applyFormat(now - 5 * 60_000, "relative_time", now)).toBe("5 分钟前");
    expect(applyFormat(now - 3 * 3_600_000, "relative_time", now)).toBe("3 小时前");
    expect(applyFormat(now - 2 * 86_400_000, "relative_time", now)).toBe("2 天前");
  });
});

describe("widget renderer", () => {
  it("renders bound fields, mapped table cells and limited lists", () => {
    render(
      <WidgetRenderer
        host={host({ customer: { name: "Acme" }, rows: [{ flag: "1" }, { flag: 1 }], items: [1, 2, 3, 4, 5] })}
        node={{
          kind: "card",
          title: "$.customer.name",
          children: [
            { kind: "field", label: "客户", value: "$.customer.missing" },
            { kind: "table", rows: "$.rows", columns: [{ key: "flag", label: "标记", map: { "1": "是" } }] },
            { kind: "list", items: "$.items", limit: 2, item: { kind: "badge", text: "$.nothing" } },
          ],
        }}
      />,
    );
    expect(screen.getByText("Acme")).toBeTruthy();
    expect(screen.getByText("—")).toBeTruthy();
    const cells = screen.getAllByRole("cell").map((c) => c.textContent);
    expect(cells).toEqual(["是", "1"]);
    expect(screen.getByText("+3 条更多")).toBeTruthy();
  });

  it("replaces a failing or unknown node by the failure box and keeps its siblings", () => {
    render(<WidgetRenderer host={host({})} node={{ kind: "stack", children: [{ kind: "chart" }, { kind: "badge", text: "还在" }, null] }} />);
    expect(screen.getByText(/unknown kind chart/)).toBeTruthy();
    expect(screen.getByText("还在")).toBeTruthy();
    expect(screen.getByText(/missing child/)).toBeTruthy();
  });

  it("says so when there is no root node", () => {
    render(<WidgetRenderer host={host({})} node={null} />);
    expect(screen.getByText("widget spec has no root node")).toBeTruthy();
  });

  it("shows the empty text for a series with one valid point", () => {
    render(<WidgetRenderer host={host({ s: [{ ts: 1, value: 2 }, { ts: "x", value: 3 }] })} node={{ kind: "time_chart", series: "$.s" }} />);
    expect(screen.getByText("数据不足")).toBeTruthy();
  });

  it("disables a button whose action is not allowed, also in interactive mode", () => {
    render(
      <WidgetRenderer
        host={host({}, { isAllowed: () => false })}
        node={{ kind: "button", label: "执行", action: { call: "agent_tool", tool: "erp", op: "write" } }}
      />,
    );
    const button = screen.getByRole("button", { name: "执行" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.title).toBe("操作目标不在白名单内");
  });

  it("dispatches nothing when the confirmation is declined", async () => {
    const h = host({});
    render(<WidgetRenderer host={h} node={{ kind: "button", label: "删除", action: { call: "dismiss", confirm: "确定删除？" } }} />);
    fireEvent.click(screen.getByRole("button", { name: "删除" }));
    // Without a confirmation host every request is refused.
    await new Promise((r) => setTimeout(r, 0));
    expect(h.dispatch).not.toHaveBeenCalled();
  });

  it("dispatches resolved arguments, then the follow-up on success", async () => {
    const h = host({ id: "c1" }, { form: { note: "hi" }, setForm: () => {} });
    render(
      <WidgetRenderer
        host={h}
        node={{
          kind: "submit",
          label: "保存",
          action: { call: "agent_tool", tool: "crm", op: "update", with: { id: "$.id", note: { $form: "note" } }, on_success: { call: "nav", to: "/center" } },
        }}
      />,
    );
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(h.dispatch).toHaveBeenCalledTimes(2));
    expect((h.dispatch as any).mock.calls[0][1]).toEqual({ id: "c1", note: "hi" });
    expect((h.dispatch as any).mock.calls[1][0]).toEqual({ call: "nav", to: "/center" });
  });

  it("keeps inputs read-only outside the interactive mode and writes the form field", () => {
    const setForm = vi.fn();
    const { rerender } = render(
      <WidgetRenderer host={host({}, { form: { a: "x" }, setForm })} node={{ kind: "input.text", name: "b", label: "名称", required: true }} />,
    );
    fireEvent.change(screen.getByLabelText("名称 *"), { target: { value: "y" } });
    expect(setForm).toHaveBeenCalledWith({ a: "x", b: "y" });
    rerender(<WidgetRenderer host={host({}, { form: {}, setForm, mode: "readonly" })} node={{ kind: "input.text", name: "b", label: "名称" }} />);
    expect((screen.getByLabelText("名称") as HTMLInputElement).disabled).toBe(true);
  });
});

describe("widget media", () => {
  it("shows 12 of 15 done gallery images and counts the rest", () => {
    const media = Array.from({ length: 15 }, (_, i) => ({ id: `m${i}`, field_path: `photos[${i}]`, status: "done", vault_path: `p/${i}.jpg` }));
    const { container } = render(<WidgetRenderer host={host({ media, payload_json: {} })} node={{ kind: "image_gallery", field: "photos", label: "图集" }} />);
    expect(container.querySelectorAll("img")).toHaveLength(12);
    expect(container.querySelector("img")!.getAttribute("src")).toBe("vault://localhost/p/0.jpg");
    expect(screen.getByText("+3 张")).toBeTruthy();
    expect(screen.getByText(/15 张/)).toBeTruthy();
  });

  it("falls back to the raw address when the vault copy fails and offers a retry for failed media", async () => {
    const h = host({
      media: [
        { id: "a", field_path: "cover", status: "done", vault_path: "c.jpg" },
        { id: "b", field_path: "back", status: "failed" },
      ],
      payload_json: { cover: "https://img.example/c.jpg", back: "https://img.example/b.jpg", bad: "javascript:alert(1)" },
    });
    const { container } = render(
      <WidgetRenderer host={h} node={{ kind: "stack", children: [
        { kind: "image_field", field: "cover" },
        { kind: "image_field", field: "back" },
        { kind: "image_field", field: "bad", label: "坏地址" },
      ] }} />,
    );
    const cover = container.querySelectorAll("img")[0];
    expect(cover.getAttribute("src")).toBe("vault://localhost/c.jpg");
    fireEvent.error(cover);
    await waitFor(() => expect(container.querySelectorAll("img")[0].getAttribute("src")).toBe("https://img.example/c.jpg"));
    expect(screen.getByText("无图")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "触发下载" }));
    await waitFor(() => expect(h.dispatch).toHaveBeenCalledWith({ call: "desktop_command", command: "dataset_media_retry" }, { mediaId: "b" }));
  });

  it("shows streams as links and audio as a player", () => {
    const { container } = render(
      <WidgetRenderer host={host({ payload_json: { v: ["https://x/a.m3u8?t=1", "https://x/b.mp3"] } })} node={{ kind: "video_field", field: "v" }} />,
    );
    expect(screen.getByText("🎬 流媒体视频 (m3u8 / dash)")).toBeTruthy();
    expect(container.querySelector("audio")!.getAttribute("src")).toBe("https://x/b.mp3");
  });

  it("offers related records fetched through the host", async () => {
    const fetchRelationOptions = vi.fn(async () => [{ value: "C-1", label: "客户一" }]);
    render(<WidgetRenderer host={host({}, { fetchRelationOptions })} node={{ kind: "input.relation", name: "c", label: "客户", doctype: "Customer" }} />);
    await screen.findByRole("option", { name: "客户一" });
    expect(fetchRelationOptions).toHaveBeenCalledWith({ doctype: "Customer", q: "", display: undefined });
    expect(screen.getByRole("option", { name: "请选择 Customer" })).toBeTruthy();
  });
});

describe("dispatchAgentTool", () => {
  it("refuses a call without an operation without asking the shell", async () => {
    const invoke = vi.fn();
    installBridge(invoke);
    expect(await dispatchAgentTool({ call: "agent_tool", tool: "dataset_ops" }, {})).toEqual({
      ok: false,
      message: "agent_tool 缺 tool/op(dataset_ops.)",
    });
    expect(invoke).not.toHaveBeenCalled();
  });

  it("runs one pipeline step and answers its result", async () => {
    const calls: any[] = [];
    installBridge((cmd, args) => {
      calls.push({ cmd, args });
      return { result: { n: 3 } };
    });
    const r = await dispatchAgentTool({ call: "agent_tool", tool: "erp", op: "query" }, { q: 1 }, "c9");
    expect(r).toEqual({ ok: true, data: { n: 3 }, message: "query 完成" });
    expect(calls).toEqual([{ cmd: "run_json_pipeline", args: { spec: [{ op: "erp.query", args: { q: 1 }, out: "result" }], conversationId: "c9" } }]);
  });

  it("answers a failure with its message", async () => {
    installBridge(() => {
      throw new Error("boom");
    });
    expect(await dispatchAgentTool({ call: "agent_tool", tool: "erp", op: "query" }, {})).toEqual({ ok: false, message: "boom" });
  });
});
