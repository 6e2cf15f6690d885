// The two cards that show an approval request: the inline card of tool and spending
// approvals in a conversation, and the request card of free questions.
//
// The agent writes the title, question and context itself; a card therefore always
// shows the tool's name and its raw arguments as well, so what is approved is what
// will run, whatever the description says.
import { Check, ChevronDown, Loader2, ShieldCheck, Wallet } from "lucide-react";
import { useCallback, useMemo, useRef, useState } from "react";
import { MarkdownContent } from "@/components/markdown/MarkdownContent";
import { currency } from "@/lib/currency";
import { parseServerTime } from "@/lib/formatters";
import { cn } from "@/lib/utils";
import type { ApprovalRecord, RememberScope } from "@/stores/useApprovals";
import { useDismiss } from "./useDismiss";

export const REMEMBER_SCOPES: Array<{ value: RememberScope; label: string; hint: string }> = [
  { value: "task", label: "本次任务", hint: "这次任务里不再问，任务结束即失效" },
  { value: "conversation", label: "本次会话", hint: "当前对话里不再问" },
  { value: "agent", label: "该 agent", hint: "这个 agent 以后不再问" },
  { value: "identity", label: "一直", hint: "始终不再问，可在设置里撤销" },
];

export function approvalAge(createdAt: string, now = Date.now()): string {
  const t = parseServerTime(createdAt).getTime();
  const diff = Math.max(0, now - (Number.isNaN(t) ? now : t));
  if (diff < 60_000) return "刚刚";
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} 分钟前`;
  if (diff < 86_400_000) return `${Math.floor(diff / 3_600_000)} 小时前`;
  return `${Math.floor(diff / 86_400_000)} 天前`;
}

export function isSpending(a: Pick<ApprovalRecord, "kind" | "question">): boolean {
  const q = a.question ?? "";
  return a.kind === "spending" || q.includes("消耗") || /credit/i.test(q);
}

/** The tool call an approval is about, as far as it can be known. */
export interface ApprovalToolCall {
  toolName: string;
  args?: unknown;
}

function payloadCall(payload?: string | null): ApprovalToolCall | null {
  if (!payload) return null;
  try {
    const p = JSON.parse(payload);
    const name = p?.toolName ?? p?.tool_name ?? p?.tool ?? p?.name;
    if (typeof name !== "string" || !name) return null;
    const args = p.args ?? p.arguments ?? p.params;
    return { toolName: name, args };
  } catch {
    return null;
  }
}

/** Tool name and raw arguments: from the live call, else the record's payload, else its title and context text. */
export function approvalToolFacts(a: ApprovalRecord, call?: ApprovalToolCall | null): { toolName: string; raw: string } {
  const found = call ?? payloadCall(a.payload);
  const toolName = found?.toolName ?? (a.title ?? "").replace(/\s*调用审批\s*$/, "").replace(/\s·\s.*$/, "").trim();
  let raw: string;
  if (found && found.args !== undefined) raw = typeof found.args === "string" ? found.args : JSON.stringify(found.args, null, 2);
  else raw = a.context ?? "";
  return { toolName, raw };
}

function ArgsBlock({ toolName, raw }: { toolName: string; raw: string }) {
  return (
    <div className="mt-2 space-y-1">
      <div className="text-xs text-muted-foreground">
        工具：<code className="font-mono text-foreground" data-testid="approval-tool">{toolName || "未知"}</code>
      </div>
      {raw.trim() !== "" && (
        <pre data-testid="approval-args" className="max-h-48 overflow-auto whitespace-pre-wrap break-all rounded bg-muted/60 p-2 font-mono text-[11px] leading-relaxed">
          {raw}
        </pre>
      )}
    </div>
  );
}

export interface ToolApprovalCardProps {
  approval: ApprovalRecord;
  busy: "approve" | "reject" | null;
  onApprove: () => void;
  onApproveAndRemember?: (scope: RememberScope) => void;
  onReject: () => void;
  toolCall?: ApprovalToolCall | null;
}

export function ToolApprovalCard({ approval: a, busy, onApprove, onApproveAndRemember, onReject, toolCall }: ToolApprovalCardProps) {
  const spending = isSpending(a);
  const [showContext, setShowContext] = useState(false);
  const [scopesOpen, setScopesOpen] = useState(false);
  const scopesRef = useRef<HTMLDivElement>(null);
  const disabled = busy !== null || a.status !== "pending";
  const background = !!a.scopeConversationId && !!a.conversationId && a.scopeConversationId !== a.conversationId;
  const facts = useMemo(() => approvalToolFacts(a, toolCall), [a, toolCall]);
  const canRemember = !!onApproveAndRemember && a.kind === "tool_approval" && !spending;

  useDismiss(scopesRef, scopesOpen, useCallback(() => setScopesOpen(false), []));

  const Icon = spending ? Wallet : ShieldCheck;
  return (
    <div className={cn("rounded-xl border p-3 text-sm", spending ? "border-warning/40 bg-warning/5" : "border-brand/30 bg-brand/5")} data-testid="tool-approval-card">
      <div className="flex flex-wrap items-center gap-2 text-xs text-muted-foreground">
        <Icon className={cn("size-4", spending ? "text-warning" : "text-brand")} aria-hidden />
        <span className={cn("font-medium", spending ? "text-warning" : "text-brand")}>{spending ? "消费授权" : "工具审批"}</span>
        <span>来自 {a.agentName}</span>
        {background && (
          <span className="rounded bg-muted px-1.5 py-px" title="该操作来自在后台执行任务的子 agent">
            后台任务
          </span>
        )}
        <span className="ml-auto">{approvalAge(a.createdAt)}</span>
      </div>
      <div className="mt-2 font-medium">{a.title}</div>
      {spending && <div className="mt-1 text-xs text-warning">此操作将消耗你的 {currency} 余额</div>}
      <div className="mt-1 whitespace-pre-wrap text-muted-foreground">{a.question}</div>
      <ArgsBlock toolName={facts.toolName} raw={facts.raw} />
      {a.context && a.context.trim() !== "" && (
        <div className="mt-2">
          <button type="button" className="text-xs text-brand hover:underline" onClick={() => setShowContext((v) => !v)}>
            {showContext ? "隐藏调用参数" : "查看调用参数"}
          </button>
          {showContext && (
            <div className="mt-1 max-h-48 overflow-auto rounded border border-border bg-white p-2">
              <MarkdownContent content={a.context} />
            </div>
          )}
        </div>
      )}
      <div className="mt-3 flex items-center justify-end gap-2">
        <button type="button" disabled={disabled} onClick={onReject} className="inline-flex h-7 items-center gap-1 rounded-md border border-border bg-white px-3 text-xs hover:bg-muted disabled:opacity-50">
          {busy === "reject" && <Loader2 className="size-3 animate-spin" />}拒绝
        </button>
        <button type="button" disabled={disabled} onClick={onApprove} className="inline-flex h-7 items-center gap-1 rounded-md bg-brand px-3 text-xs text-white hover:bg-brand/90 disabled:opacity-50">
          {busy === "approve" && <Loader2 className="size-3 animate-spin" />}批准
        </button>
        {canRemember && (
          <div className="relative" ref={scopesRef}>
            <button
              type="button"
              disabled={disabled}
              title="批准，并在选定范围内不再询问同类操作"
              onClick={() => setScopesOpen((v) => !v)}
              className="inline-flex h-7 items-center gap-1 rounded-md border border-brand/40 bg-white px-2 text-xs text-brand hover:bg-brand/5 disabled:opacity-50"
            >
              批准并记住
              <ChevronDown className="size-3" />
            </button>
            {scopesOpen && (
              <div role="menu" className="absolute bottom-full right-0 z-20 mb-1 w-60 rounded-lg border border-border bg-white p-1 shadow-lg">
                {REMEMBER_SCOPES.map((s) => (
                  <button
                    key={s.value}
                    type="button"
                    role="menuitem"
                    onClick={() => {
                      setScopesOpen(false);
                      onApproveAndRemember!(s.value);
                    }}
                    className="block w-full rounded px-2 py-1.5 text-left hover:bg-muted"
                  >
                    <div className="text-xs font-medium">{s.label}</div>
                    <div className="text-[11px] text-muted-foreground">{s.hint}</div>
                  </button>
                ))}
              </div>
            )}
          </div>
        )}
      </div>
    </div>
  );
}

const PRIORITY_LABEL: Record<string, string> = { urgent: "紧急", normal: "普通", low: "低优先级" };

export function parseOptions(options?: string | null): string[] {
  if (!options) return [];
  try {
    const v = JSON.parse(options);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export function shortResponse(text: string): string {
  const chars = Array.from(text);
  return chars.length > 80 ? `${chars.slice(0, 77).join("")}…` : text;
}

export interface ApprovalRequestCardProps {
  approval: ApprovalRecord;
  onRespond: (id: string, response: string) => Promise<unknown> | void;
  onReject: (id: string) => Promise<unknown> | void;
}

export function ApprovalRequestCard({ approval: a, onRespond, onReject }: ApprovalRequestCardProps) {
  const [reply, setReply] = useState("");
  const [inFlight, setInFlight] = useState(false);
  const run = async (fn: () => Promise<unknown> | void) => {
    setInFlight(true);
    try {
      await fn();
    } catch (err) {
      console.warn("[ApprovalCard] answer failed:", err);
    } finally {
      setInFlight(false);
    }
  };
  if (a.status !== "pending") {
    return (
      <div className="flex items-start gap-2 rounded-lg border border-border p-2 text-sm">
        <Check className="mt-0.5 size-4 text-success" aria-hidden />
        <div className="min-w-0">
          <div className="font-medium">{a.title}</div>
          <div className="text-xs text-muted-foreground">
            已回复{a.response ? <span> 回复：{shortResponse(a.response)}</span> : null}
          </div>
        </div>
      </div>
    );
  }
  const priority = a.priority && PRIORITY_LABEL[a.priority] ? a.priority : "normal";
  const isTool = a.kind === "tool_approval" || a.kind === "spending";
  const options = parseOptions(a.options).slice(0, 3);
  const facts = isTool ? approvalToolFacts(a) : null;
  return (
    <div className="rounded-lg border border-border p-3 text-sm" data-testid="approval-request-card">
      <div className="flex items-center gap-2 text-xs text-muted-foreground">
        <span className={cn("rounded px-1.5 py-px", priority === "urgent" ? "bg-destructive/10 text-destructive" : "bg-muted")}>{PRIORITY_LABEL[priority]}</span>
        <span>来自 {a.agentName}</span>
        <span className="ml-auto">{approvalAge(a.createdAt)}</span>
      </div>
      <div className="mt-2 font-medium">{a.title}</div>
      {facts && <ArgsBlock toolName={facts.toolName} raw={facts.raw} />}
      {a.context && a.context.trim() !== "" && (
        <div className="mt-2">
          <div className="text-xs text-muted-foreground">上下文:</div>
          <MarkdownContent content={a.context} />
        </div>
      )}
      <div className="mt-2 border-l-2 border-brand pl-2">
        <MarkdownContent content={a.question ?? ""} />
      </div>
      {isTool ? (
        <div className="mt-3 flex justify-end gap-2">
          <button type="button" disabled={inFlight} onClick={() => run(() => onReject(a.id))} className="h-7 rounded-md border border-border px-3 text-xs hover:bg-muted disabled:opacity-50">
            拒绝
          </button>
          <button type="button" disabled={inFlight} onClick={() => run(() => onRespond(a.id, "approved"))} className="h-7 rounded-md bg-brand px-3 text-xs text-white disabled:opacity-50">
            批准
          </button>
        </div>
      ) : (
        <div className="mt-3 space-y-2">
          {options.length > 0 && (
            <div className="flex flex-wrap gap-1">
              {options.map((o) => (
                <button key={o} type="button" disabled={inFlight} onClick={() => setReply(o)} className="rounded-full border border-border px-2 py-0.5 text-xs hover:bg-muted">
                  {o}
                </button>
              ))}
            </div>
          )}
          <textarea value={reply} onChange={(e) => setReply(e.target.value)} placeholder="输入回复…" rows={2} className="w-full rounded-md border border-border p-2 text-sm" />
          <div className="flex justify-end gap-2">
            <button type="button" disabled={inFlight} onClick={() => run(() => onReject(a.id))} className="h-7 rounded-md border border-border px-3 text-xs hover:bg-muted disabled:opacity-50">
              拒绝
            </button>
            <button
              type="button"
              disabled={inFlight || reply.trim() === ""}
              onClick={() => run(() => onRespond(a.id, reply.trim()))}
              className="h-7 rounded-md bg-brand px-3 text-xs text-white disabled:opacity-50"
            >
              确认回复
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
