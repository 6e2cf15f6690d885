import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useChat } from "@/stores/useChat";
import { ChatComposer } from "@/components/chat/ChatComposer";
import { activityLabel, FailureText, MessageRow, parseUploadSummary, retryHint, retryPayload, stripUploadSummary } from "@/components/chat/MessageList";
import { partialFailures, savedFilesInOutput, summarizeContent, summarizeToolCalls, toolCallStats, workspaceFilesInOutput } from "@/components/chat/PreviewPanel";
import { tableToMarkdown } from "@/components/chat/FileContentView";
import { usePendingAttachments } from "@/stores/useChatAttachments";
import type { ChatMessage } from "@/stores/useChatTypes";
import { fakeFetch, json } from "../helpers";

afterEach(cleanup);

describe("reading tool calls", () => {
  it("summarises the first call with its operations and the count", () => {
    const calls = [
      { callId: "a", toolName: "file_ops", args: { items: [{ type: "write" }, { type: "read" }, { type: "write" }] }, status: "completed" as const },
      { callId: "b", toolName: "web_search", args: {}, status: "running" as const },
    ];
    expect(summarizeToolCalls(calls)).toBe("File Ops · write+read 等 2 个工具");
    expect(toolCallStats(calls)).toMatchObject({ running: 1, completed: 1, needsAttention: true });
  });

  it("cuts a summary at the first sentence end, without Markdown", () => {
    expect(summarizeContent("```js\nx\n```\n## **好的**，我来[查](http://a)一下。然后继续")).toBe("好的，我来查一下");
    expect(summarizeContent("x".repeat(70))).toBe(`${"x".repeat(60)}…`);
  });

  it("finds workspace files, saved files and partial failures in outputs", () => {
    const out = '{"rel_path":"tasks/t_1/deliverables/report/v3.md","abs_path":"/x/tasks/t_1/deliverables/report/v3.md","saved_path":"/w/out/a.csv"} applied 5 items, 2 failed';
    expect(workspaceFilesInOutput(out)).toEqual([{ taskId: "t_1", key: "report", version: 3, ext: "md" }]);
    expect(savedFilesInOutput(out)).toEqual([{ name: "a.csv", savedPath: "/w/out/a.csv" }]);
    expect(partialFailures(out)).toBe(2);
  });

  it("names the activity of a running turn", () => {
    expect(activityLabel("calling LLM").text).toBe("正在思考…");
    expect(activityLabel("executing web_search (page 2)").text).toBe("正在调用 Web Search · page 2");
    expect(activityLabel("weird")).toEqual({ text: "正在运行…", title: "weird" });
  });
});

describe("messages", () => {
  const upload = "看看\n\n我上传了2个文件：\n图片 a.png：https://cos/a.png\n文件 b.pdf：https://cos/b.pdf";

  it("reads the upload summary and strips it from the shown text", () => {
    expect(stripUploadSummary(upload)).toBe("看看");
    expect(parseUploadSummary(upload)).toEqual([
      { kind: "image", name: "a.png", ref: "https://cos/a.png" },
      { kind: "file", name: "b.pdf", ref: "https://cos/b.pdf" },
    ]);
  });

  it("rebuilds the last user message for a retry", () => {
    const m: ChatMessage = {
      id: "1",
      role: "user",
      content: upload,
      timestamp: "t",
      attachedFiles: [{ cosUrl: "https://cos/a.png", fileName: "a.png", mimeType: "image/png", isImage: true, mediaType: "image", addToKb: false }],
      pastedTexts: [{ id: "p", text: "long", lineCount: 1, byteSize: 4 }],
    };
    const r = retryPayload(m);
    expect(r.text).toBe("看看");
    expect(r.attachments.map((a) => [a.mediaType, a.status, a.url ?? a.text])).toEqual([
      ["image", "done", "https://cos/a.png"],
      ["pasted", "done", "long"],
    ]);
  });

  it("hides attached-file markers and base64 payloads of system messages", () => {
    const { container, rerender } = render(<MessageRow m={{ id: "s", role: "system", content: "[Attached file: a.pdf]", timestamp: "t" }} showDivider={false} onPreview={() => {}} />);
    expect(container.textContent).toBe("");
    rerender(<MessageRow m={{ id: "s", role: "system", content: `x data:image/png;base64,${"A".repeat(30)}`, timestamp: "t" }} showDivider={false} onPreview={() => {}} />);
    expect(container.textContent).toBe("已添加附件");
  });

  it("shows a user message with one image and no text as the image tile only", () => {
    const { container } = render(
      <MessageRow
        m={{ id: "u", role: "user", content: "", timestamp: "t", attachedFiles: [{ cosUrl: "", dataUrl: "data:image/png;base64,AAAA", fileName: "a.png", mimeType: "image/png", isImage: true, mediaType: "image", addToKb: false }] }}
        showDivider={false}
        onPreview={() => {}}
      />,
    );
    expect(container.querySelectorAll("img")).toHaveLength(1);
    expect(container.querySelector(".rounded-2xl")).toBeNull();
  });
});

describe("file content", () => {
  it("keeps a quoted CSV field whole and notes the 200-row limit", () => {
    const md = tableToMarkdown('h1,h2\n"a, ""b""\nc",d\n', "x.csv")!;
    expect(md.split("\n")[2]).toBe('| a, "b"<br>c | d |');
    const big = tableToMarkdown(Array.from({ length: 500 }, (_, i) => `r${i},v`).join("\n"), "big.csv")!;
    expect(big.split("\n").filter((l) => l.startsWith("| r"))).toHaveLength(200);
    expect(big.endsWith("*(预览仅显示前 200 行)*")).toBe(true);
  });
});

describe("composer paste", () => {
  it("turns a paste of 500 characters into an attachment and lets 499 through", () => {
    usePendingAttachments.setState({ pending: [] });
    fakeFetch(() => json(200, { mode: "ask", source: "global" }));
    render(
      <MemoryRouter>
        <ChatComposer status="idle" externalApprovalCount={0} onLocalPaths={() => {}} onPreview={() => {}} onCancel={() => {}} />
      </MemoryRouter>,
    );
    const field = screen.getByLabelText("消息输入框");
    const paste = (text: string) => fireEvent.paste(field, { clipboardData: { items: [], getData: () => text } });
    paste("x".repeat(499));
    expect(usePendingAttachments.getState().pending).toHaveLength(0);
    paste("y".repeat(500));
    expect(usePendingAttachments.getState().pending.map((a) => [a.mediaType, a.text?.length])).toEqual([["pasted", 500]]);
  });
});

describe("composer sending", () => {
  const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 20))));

  it("sends only finished attachments, never on the Enter that confirms an input-method candidate", async () => {
    fakeFetch(() => json(200, { mode: "ask" }));
    const send = vi.fn(async () => "c1");
    const original = useChat.getState().send;
    useChat.setState({ send });
    try {
      render(
        <MemoryRouter>
          <ChatComposer conversationId="c1" status="idle" externalApprovalCount={0} onLocalPaths={() => {}} onPreview={() => {}} onCancel={() => {}} />
        </MemoryRouter>,
      );
      await settle(); // the (empty) draft has been read
      const done = { id: "d", fileName: "a.pdf", mimeType: "application/pdf", mediaType: "document" as const, status: "done" as const, addedAt: 1, localPath: "/a.pdf" };
      const busy = { ...done, id: "r", status: "registering" as const, localPath: "/b.pdf" };
      act(() => usePendingAttachments.setState({ pending: [done, busy] }));
      const field = screen.getByLabelText("消息输入框");
      fireEvent.change(field, { target: { value: "你好" } });
      fireEvent.compositionStart(field);
      fireEvent.keyDown(field, { key: "Enter" });
      fireEvent.compositionEnd(field);
      fireEvent.keyDown(field, { key: "Enter" }); // within 100 ms of the composition's end
      expect(send).not.toHaveBeenCalled();
      await act(async () => void (await new Promise((r) => setTimeout(r, 120))));
      fireEvent.keyDown(field, { key: "Enter" });
      await settle();
      expect(send).toHaveBeenCalledWith("c1", "你好", [done]);
      expect(usePendingAttachments.getState().pending).toEqual([]);
      expect((field as HTMLTextAreaElement).value).toBe("");
    } finally {
      useChat.setState({ send: original });
    }
  });
});

describe("failed and stopped turns", () => {
  it("links the model settings named in a failure and says until when the model rests", () => {
    render(
      <MemoryRouter>
        <FailureText text="尚未配置模型。请前往 设置 → 模型 添加并启用一个模型实例。" />
      </MemoryRouter>,
    );
    expect(screen.getByTestId("settings-models-link").textContent).toBe("设置 → 模型");
    const at = new Date(2026, 0, 1, 10, 31, 5).getTime();
    expect(retryHint(at, at - 12_500)).toBe("可于 10:31:05 后重试（还需 13 秒）");
    expect(retryHint(at, at)).toBeNull();
    expect(retryHint(null, at)).toBeNull();
  });

  it("shows a stopped reply's text with its mark and a failed turn's words", () => {
    const { container, rerender } = render(
      <MessageRow m={{ id: "a", role: "assistant", content: "half an answer", status: "stopped", timestamp: "t" }} showDivider={false} onPreview={() => {}} />,
    );
    expect(container.textContent).toContain("half an answer");
    expect(screen.getByTestId("stopped-mark").textContent).toBe("已停止 · 以上为停止前已生成的内容");
    rerender(
      <MemoryRouter>
        <MessageRow m={{ id: "b", role: "assistant", content: "无法连接到模型服务", status: "failed", timestamp: "t" }} showDivider={false} onPreview={() => {}} />
      </MemoryRouter>,
    );
    expect(screen.getByTestId("failed-mark").textContent).toBe("无法连接到模型服务");
  });
});
