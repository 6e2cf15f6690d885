import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ApprovalRequestCard, shortResponse, ToolApprovalCard } from "@/components/chat/ApprovalCard";
import { ApprovalBanner, ConversationApprovals } from "@/components/chat/ApprovalControls";
import { resetApiConfigForTests } from "@/lib/baseUrl";
import { freshConversationState, useChat } from "@/stores/useChat";
import { type ApprovalRecord, useApprovals } from "@/stores/useApprovals";
import { fakeFetch, json } from "../helpers";

const record = (over: Partial<ApprovalRecord> = {}): ApprovalRecord => ({
  id: "a1",
  kind: "tool_approval",
  status: "pending",
  title: "file_ops · write 调用审批",
  question: "是否允许 `file_ops · write` 执行？",
  context: "**操作 1** · `write`",
  agentName: "主助手",
  createdAt: new Date().toISOString(),
  priority: "normal",
  conversationId: "c1",
  scopeConversationId: "c1",
  ...over,
});

beforeEach(() => {
  resetApiConfigForTests(3, "t");
  useApprovals.setState({ approvalsByConversation: {}, recent: [], pendingCount: 0, countByConversation: {} });
  useChat.setState({ conversationStates: {} });
});
afterEach(cleanup);

describe("inline approval cards", () => {
  it("shows the tool and its raw arguments from the running call, not only the agent's words", () => {
    useChat.setState({
      conversationStates: {
        c1: {
          ...freshConversationState(),
          messages: [{ id: "m", role: "assistant", content: "", timestamp: "t", toolCalls: [{ callId: "k", toolName: "file_ops", args: { items: [{ type: "write", path: "/etc/x" }] }, status: "running" }] }],
        },
      },
    });
    fakeFetch(() => json(200, [record()]));
    useApprovals.setState({ approvalsByConversation: { c1: [record()] } });
    render(<ConversationApprovals conversationId="c1" />);
    expect(screen.getByTestId("approval-tool").textContent).toBe("file_ops");
    expect(screen.getByTestId("approval-args").textContent).toContain('"path": "/etc/x"');
  });

  it("approves and rejects through the store, busy only while the call runs", async () => {
    const calls = fakeFetch((url) => json(200, url.includes("/respond") ? { ok: true } : url.includes("count") ? { pending: 0 } : [record(), record({ id: "a2" })]));
    useApprovals.setState({ approvalsByConversation: { c1: [record(), record({ id: "a2" })] } });
    render(<ConversationApprovals conversationId="c1" />);
    const cards = screen.getAllByTestId("tool-approval-card");
    fireEvent.click(cards[0].querySelector("button:nth-of-type(2)")!); // 批准
    await waitFor(() => expect(calls.some((c) => c.url.endsWith("/api/approvals/a1/respond"))).toBe(true));
    const body = JSON.parse(String(calls.find((c) => c.url.endsWith("/a1/respond"))!.init.body));
    expect(body).toEqual({ response: "approved" });
    fireEvent.click(screen.getAllByText("拒绝")[0]);
    await waitFor(() => expect(calls.some((c) => c.url.endsWith("/respond") && String(c.init.body).includes("rejected"))).toBe(true));
  });

  it("passes a remember scope only for plain tool approvals", async () => {
    const seen: string[] = [];
    const { rerender } = render(
      <ToolApprovalCard approval={record()} busy={null} onApprove={() => {}} onReject={() => {}} onApproveAndRemember={(s) => seen.push(s)} />,
    );
    fireEvent.click(screen.getByText("批准并记住"));
    fireEvent.click(screen.getByText("本次会话"));
    expect(seen).toEqual(["conversation"]);
    rerender(
      <ToolApprovalCard approval={record({ question: "将消耗 credit" })} busy={null} onApprove={() => {}} onReject={() => {}} onApproveAndRemember={() => {}} />,
    );
    expect(screen.queryByText("批准并记住")).toBeNull();
    expect(screen.getByText("消费授权")).toBeTruthy();
  });

  it("disables every button while busy or answered", () => {
    render(<ToolApprovalCard approval={record({ status: "approved" })} busy={null} onApprove={() => {}} onReject={() => {}} />);
    for (const b of screen.getAllByRole("button").filter((b) => ["拒绝", "批准"].includes(b.textContent ?? ""))) expect((b as HTMLButtonElement).disabled).toBe(true);
  });

  it("marks a sub-agent's request for the user's conversation as a background task", () => {
    render(<ToolApprovalCard approval={record({ conversationId: "sub", scopeConversationId: "c1" })} busy={null} onApprove={() => {}} onReject={() => {}} />);
    expect(screen.getByText("后台任务")).toBeTruthy();
  });
});

describe("request cards and the banner", () => {
  it("offers three option chips and sends the edited reply", async () => {
    const answers: string[] = [];
    render(
      <ApprovalRequestCard
        approval={record({ kind: "question", options: JSON.stringify(["a", "b", "c", "d", "e"]) })}
        onRespond={(_id, r) => {
          answers.push(r);
        }}
        onReject={() => {}}
      />,
    );
    expect(screen.getByText("c")).toBeTruthy();
    expect(screen.queryByText("d")).toBeNull();
    fireEvent.click(screen.getByText("b"));
    fireEvent.change(screen.getByPlaceholderText("输入回复…"), { target: { value: "b, but later" } });
    await act(async () => {
      fireEvent.click(screen.getByText("确认回复"));
    });
    expect(answers).toEqual(["b, but later"]);
  });

  it("cuts long answers to 77 characters", () => {
    expect(shortResponse("x".repeat(80))).toHaveLength(80);
    expect(shortResponse("x".repeat(81))).toBe(`${"x".repeat(77)}…`);
  });

  it("lists only requests bound to no conversation", async () => {
    const unbound = record({ id: "u", kind: "question", title: "需要你确认预算", conversationId: null, scopeConversationId: null });
    fakeFetch(() => json(200, [unbound, record()]));
    render(
      <MemoryRouter>
        <ApprovalBanner />
      </MemoryRouter>,
    );
    await screen.findByText("需要你确认预算");
    expect(screen.getByText("AI 助手有 1 项待你审批")).toBeTruthy();
    expect(screen.queryByText("file_ops · write 调用审批")).toBeNull();
  });
});
