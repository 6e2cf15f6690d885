// Where the chat shows and sets approvals: the cards of the open conversation, the
// banner of requests that belong to no conversation, and the approval mode selector.
import { ChevronDown, ChevronUp, Shield } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Link } from "react-router";
import { apiClient } from "@/lib/apiClient";
import { cn } from "@/lib/utils";
import { useChat } from "@/stores/useChat";
import type { ChatMessage } from "@/stores/useChatTypes";
import { approvalScope, isBoundToConversation, type ApprovalRecord, type RememberScope, useApprovals } from "@/stores/useApprovals";
import { ApprovalRequestCard, type ApprovalToolCall, ToolApprovalCard } from "./ApprovalCard";
import { useDismiss } from "./useDismiss";

const EMPTY: ApprovalRecord[] = [];
const NO_MESSAGES: ChatMessage[] = [];

/** The newest call still running whose tool the request's title names. */
export function matchToolCall(a: ApprovalRecord, messages: ChatMessage[]): ApprovalToolCall | null {
  const title = a.title ?? "";
  for (let i = messages.length - 1; i >= 0; i--) {
    const calls = messages[i].toolCalls ?? [];
    for (let k = calls.length - 1; k >= 0; k--) {
      const c = calls[k];
      if (c.status !== "running" && c.status !== "pending_approval") continue;
      if (c.toolName && (title === c.toolName || title.startsWith(`${c.toolName} `))) return { toolName: c.toolName, args: c.args };
    }
  }
  return null;
}

export function conversationApprovals(list: ApprovalRecord[], conversationId: string): ApprovalRecord[] {
  return list.filter(
    (a) => a.status === "pending" && approvalScope(a) === conversationId && (a.kind == null || a.kind === "spending" || a.kind === "tool_approval"),
  );
}

/** The inline approval cards of one conversation; `onCountChange` lets the list keep following. */
export function ConversationApprovals({ conversationId, onCountChange }: { conversationId: string; onCountChange?: (n: number) => void }) {
  const all = useApprovals((s) => s.approvalsByConversation[conversationId] ?? EMPTY);
  const messages = useChat((s) => s.conversationStates[conversationId]?.messages ?? NO_MESSAGES);
  const [busy, setBusy] = useState<Record<string, "approve" | "reject">>({});
  useEffect(() => {
    void useApprovals.getState().loadForConversation(conversationId);
  }, [conversationId]);
  const shown = useMemo(() => conversationApprovals(all, conversationId), [all, conversationId]);
  useEffect(() => onCountChange?.(shown.length), [shown.length, onCountChange]);
  const act = async (id: string, kind: "approve" | "reject", response: string, scope?: RememberScope) => {
    setBusy((b) => ({ ...b, [id]: kind }));
    try {
      await useApprovals.getState().respond(id, response, scope);
    } catch (err) {
      console.warn("[approvals] respond failed:", err);
    } finally {
      setBusy((b) => {
        const next = { ...b };
        delete next[id];
        return next;
      });
    }
  };
  if (shown.length === 0) return null;
  return (
    <div className="space-y-2">
      {shown.map((a) => (
        <ToolApprovalCard
          key={a.id}
          approval={a}
          busy={busy[a.id] ?? null}
          toolCall={matchToolCall(a, messages)}
          onApprove={() => act(a.id, "approve", "approved")}
          onApproveAndRemember={(scope) => act(a.id, "approve", "approved", scope)}
          onReject={() => act(a.id, "reject", "rejected")}
        />
      ))}
    </div>
  );
}

const DOT: Record<string, string> = { urgent: "bg-destructive", low: "bg-muted-foreground" };

/** Pending requests that belong to no conversation, above the message list. */
export function ApprovalBanner() {
  const recent = useApprovals((s) => s.recent);
  const pendingCount = useApprovals((s) => s.pendingCount);
  const [open, setOpen] = useState(true);
  const [expandedId, setExpandedId] = useState<string | null>(null);
  useEffect(() => {
    void useApprovals.getState().loadRecent(20);
  }, []);
  const shown = recent.filter((a) => a.status === "pending" && !isBoundToConversation(a));
  if (shown.length === 0) return null;
  const store = useApprovals.getState();
  return (
    <div className="mx-auto mt-2 w-full max-w-[720px] rounded-lg border border-warning/40 bg-warning/5 text-sm">
      <div role="button" tabIndex={0} onClick={() => setOpen((v) => !v)} onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && setOpen((v) => !v)} className="flex cursor-pointer items-center gap-2 px-3 py-2">
        <span className="font-medium">AI 助手有 {shown.length} 项待你审批</span>
        {pendingCount > shown.length && <span className="text-xs text-muted-foreground">（共 {pendingCount} 项待处理）</span>}
        <Link to="/notifications" onClick={(e) => e.stopPropagation()} className="ml-auto text-xs text-brand hover:underline">
          通知中心
        </Link>
        {open ? <ChevronUp className="size-4" /> : <ChevronDown className="size-4" />}
      </div>
      {open && (
        <div className="max-h-[360px] space-y-1 overflow-auto px-2 pb-2">
          {shown.map((a) => (
            <div key={a.id}>
              <button type="button" onClick={() => setExpandedId((id) => (id === a.id ? null : a.id))} className="flex w-full items-center gap-2 rounded px-2 py-1 text-left hover:bg-white">
                <span className={cn("size-2 rounded-full", DOT[a.priority ?? ""] ?? "bg-brand")} />
                <span className="min-w-0 flex-1 truncate">{a.title}</span>
                <span className="text-xs text-muted-foreground">{a.agentName}</span>
              </button>
              {expandedId === a.id && (
                <div className="mt-1 bg-white">
                  <ApprovalRequestCard approval={a} onRespond={(id, r) => store.respond(id, r)} onReject={(id) => store.cancel(id)} />
                </div>
              )}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

export const APPROVAL_MODES = [
  { value: "plan", label: "只读", description: "仅查看与分析，不执行任何修改" },
  { value: "ask", label: "逐步确认", description: "每一项修改操作，执行前都征求你同意" },
  { value: "auto", label: "智能确认", description: "常规操作自动执行；涉及外部系统、不可撤销或消费时才向你确认" },
  { value: "full", label: "完全自动", description: "所有操作自动执行，仅消费扣费仍需确认" },
] as const;

/** The approval mode of one conversation (or the default of a new one). */
export function ApprovalModeSelector({ conversationId }: { conversationId?: string | null }) {
  const [mode, setMode] = useState<{ mode: string; source?: string } | null>(null);
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const read = async (signal?: { cancelled: boolean }) => {
    try {
      const r = await apiClient.approvals.getMode(conversationId ?? undefined);
      if (!signal?.cancelled && r && typeof r.mode === "string") setMode({ mode: r.mode, source: r.source });
    } catch {
      // The previous display stays.
    }
  };
  useEffect(() => {
    const signal = { cancelled: false };
    void read(signal);
    return () => {
      signal.cancelled = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [conversationId]);
  useDismiss(ref, open, useCallback(() => setOpen(false), []));
  const current = APPROVAL_MODES.find((m) => m.value === mode?.mode);
  const choose = async (value: string) => {
    setOpen(false);
    setSaving(true);
    try {
      await apiClient.approvals.setMode({ conversationId: conversationId ?? undefined, mode: value });
    } catch (err) {
      console.warn("[approvals] set mode failed:", err);
    }
    await read();
    setSaving(false);
  };
  return (
    <div className="relative" ref={ref}>
      <button
        type="button"
        disabled={saving}
        onClick={() => setOpen((v) => !v)}
        title={current ? `权限等级：${current.label} —— ${current.description}` : "权限等级：未设置，当前使用系统默认的确认规则"}
        className={cn("inline-flex items-center gap-1 rounded px-1.5 py-0.5 text-xs text-muted-foreground hover:bg-muted", current?.value === "full" && "text-destructive")}
      >
        <Shield className="size-3.5" aria-hidden />
        {current ? `${current.label}${mode?.source === "global" ? "（默认）" : ""}` : "权限等级"}
      </button>
      {open && (
        <div className="absolute bottom-full left-0 z-30 mb-1 w-[280px] rounded-lg border border-border bg-white p-1 shadow-lg" role="menu">
          <div className="px-2 py-1 text-[11px] text-muted-foreground">本会话的权限等级 —— 决定 AI 执行操作前是否先征求你同意</div>
          {APPROVAL_MODES.map((m) => (
            <button
              key={m.value}
              type="button"
              role="menuitemradio"
              aria-checked={m.value === current?.value}
              onClick={() => void choose(m.value)}
              className={cn("block w-full rounded px-2 py-1.5 text-left hover:bg-muted", m.value === "full" && "text-destructive")}
            >
              <div className="text-xs font-medium">
                {m.label} {m.value === current?.value && "✓"}
              </div>
              <div className="text-[11px] text-muted-foreground">{m.description}</div>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
