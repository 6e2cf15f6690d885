// The notification centre: agents' approval requests by status and the notifications
// background agents sent, as a list and the open entry. It holds no data of its own:
// approvals come from the approvals store, agent notifications from their list.
import { Bell, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useSearchParams } from "react-router";
import { ApprovalRequestCard } from "@/components/chat/ApprovalCard";
import { countBadgeText } from "@/components/CountBadge";
import { Button } from "@/components/ui/button";
import { confirmDanger } from "@/lib/confirmDanger";
import { formatAgo, parseServerTime } from "@/lib/formatters";
import { wsClient } from "@/lib/wsClient";
import { isNarrowWindow, useNarrowWindow } from "@/hooks/useNarrowWindow";
import { cn } from "@/lib/utils";
import { useAgentNotifications, type AgentNotification } from "@/stores/useAgentNotifications";
import { useApprovals, type ApprovalRecord } from "@/stores/useApprovals";

export const NOTIFICATION_TABS: Array<{ id: string; label: string }> = [
  { id: "pending", label: "待处理" },
  { id: "resolved", label: "已通过" },
  { id: "cancelled", label: "已拒绝" },
  { id: "all", label: "全部" },
  { id: "agent", label: "Agent 通知" },
];

const STATUS: Record<string, { word: string; cls: string }> = {
  pending: { word: "待处理", cls: "bg-brand/10 text-brand" },
  resolved: { word: "已通过", cls: "bg-success/15 text-success" },
  injected: { word: "已通知", cls: "bg-info/15 text-info" },
  expired: { word: "已过期", cls: "bg-muted text-muted-foreground" },
  cancelled: { word: "已拒绝", cls: "bg-muted text-muted-foreground" },
};
export const statusChip = (status: string) => STATUS[status] ?? STATUS.pending;

const APPROVAL_DOT: Record<string, string> = { urgent: "bg-destructive", normal: "bg-brand", low: "bg-muted-foreground" };
const NOTIFY_DOT: Record<string, string> = { now: "bg-destructive", next: "bg-brand", later: "bg-muted-foreground" };

/** The list line of an agent notification: its first line trimmed, else the whole message. */
export function notificationLine(message: string): string {
  return message.split("\n")[0].trim() || message;
}

/** Which approval to select after a load: the held one while listed, else the first (none on a narrow window). */
export function nextSelection(list: ApprovalRecord[], selected: string | null, narrow: boolean): string | null {
  if (selected && list.some((a) => a.id === selected)) return selected;
  if (narrow || list.length === 0) return null;
  return list[0].id;
}


const field = (a: ApprovalRecord, key: string) => {
  const v = (a as unknown as Record<string, unknown>)[key];
  return typeof v === "string" && v ? v : undefined;
};
const localTime = (text: string) => {
  const d = parseServerTime(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString("zh-CN");
};

export default function NotificationCenterPage() {
  const [params, setParams] = useSearchParams();
  const tab = NOTIFICATION_TABS.some((t) => t.id === params.get("tab")) ? params.get("tab")! : "pending";
  const selectedId = params.get("id");
  const pendingCount = useApprovals((s) => s.pendingCount);
  const notifications = useAgentNotifications((s) => s.items);
  const narrow = useNarrowWindow();
  const [list, setList] = useState<ApprovalRecord[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [agentSel, setAgentSel] = useState<string | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const selectedRef = useRef(selectedId);
  selectedRef.current = selectedId;
  const tabRef = useRef(tab);
  tabRef.current = tab;

  const setQuery = useCallback(
    (nextTab: string, nextId: string | null) => {
      setParams(
        (prev) => {
          const q = new URLSearchParams(prev);
          q.set("tab", nextTab);
          if (nextId) q.set("id", nextId);
          else q.delete("id");
          return q;
        },
        { replace: true },
      );
    },
    [setParams],
  );

  const load = useCallback(async () => {
    const current = tabRef.current;
    if (current === "agent") return;
    setLoading(true);
    setError(null);
    try {
      const got = await useApprovals.getState().loadAll({ status: current === "all" ? undefined : current, page: 1, limit: 100 });
      if (tabRef.current !== current) return;
      setList(got);
      const next = nextSelection(got, selectedRef.current, isNarrowWindow());
      if (next !== selectedRef.current) setQuery(current, next);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setLoading(false);
    }
  }, [setQuery]);

  useEffect(() => {
    void load();
  }, [tab, load]);

  useEffect(
    () =>
      wsClient.subscribeMany(
        ["ApprovalRequestCreated", "ApprovalResponseReceived", "ApprovalCountChanged"].map((t) => [t, () => void load()] as [string, () => void]),
      ),
    [load],
  );

  // Agent tab: keep a selection among the held notifications.
  useEffect(() => {
    if (tab !== "agent") return;
    if (notifications.length === 0) setAgentSel(null);
    else if (!agentSel || !notifications.some((n) => n.id === agentSel)) setAgentSel(narrow ? null : notifications[0].id);
  }, [tab, notifications, agentSel, narrow]);

  const chooseTab = (id: string) => {
    setAgentSel(null);
    setList([]);
    setQuery(id, null);
  };
  const chooseNotification = (n: AgentNotification) => {
    setAgentSel(n.id);
    useAgentNotifications.getState().markRead(n.id);
  };
  const clearAll = async () => {
    const ok = await confirmDanger({
      title: `清空 ${notifications.length} 条 Agent 通知？`,
      description: "清空后无法恢复，审批通知不会受到影响。",
      confirmText: "清空",
    });
    if (!ok) return;
    useAgentNotifications.getState().clear();
    setAgentSel(null);
  };
  const back = () => {
    const open = tab === "agent" ? agentSel : selectedId;
    if (tab === "agent") setAgentSel(null);
    else setQuery(tab, null);
    requestAnimationFrame(() => {
      const row = listRef.current?.querySelector<HTMLElement>(`[data-row-id="${CSS.escape(open ?? "")}"]`) ?? listRef.current?.querySelector<HTMLElement>("[data-row-id]");
      row?.focus();
    });
  };

  const selectedApproval = list.find((a) => a.id === selectedId) ?? null;
  const selectedNotification = notifications.find((n) => n.id === agentSel) ?? null;
  const hasSelection = tab === "agent" ? !!selectedNotification : !!selectedApproval;
  const badge = countBadgeText(pendingCount);
  const rowClass = (active: boolean) =>
    cn("flex w-full flex-col gap-0.5 border-b border-l-[3px] border-b-border px-3 py-2 text-left", active ? "border-l-brand bg-brand/5" : "border-l-transparent hover:bg-muted/50");

  const listPane = (
    <section className="flex min-h-0 flex-col border-r border-border bg-white" aria-label="通知列表" ref={listRef}>
      <div className="flex items-center gap-2 border-b border-border px-3 py-2">
        <Bell className="size-4" />
        <h1 className="font-semibold">通知中心</h1>
        {badge && <span className="rounded-full bg-brand px-1.5 text-[10px] font-semibold text-white">{badge}</span>}
        <Button variant="ghost" size="icon-xs" className="ml-auto" title="刷新" aria-label="刷新" onClick={() => void load()}>
          <RefreshCw className={cn("size-3.5", loading && "animate-spin")} />
        </Button>
      </div>
      <div className="flex flex-wrap gap-1 border-b border-border px-2 py-1" role="tablist">
        {NOTIFICATION_TABS.map((t) => (
          <button key={t.id} type="button" role="tab" aria-selected={t.id === tab} onClick={() => chooseTab(t.id)}
            className={cn("rounded px-2 py-0.5 text-xs", t.id === tab ? "font-semibold text-brand" : "text-muted-foreground hover:text-foreground")}>
            {t.label}
          </button>
        ))}
      </div>
      <div className="min-h-0 flex-1 overflow-auto">
        {tab === "agent" ? (
          notifications.length === 0 ? (
            <div className="p-6 text-center text-sm text-muted-foreground">
              <div className="font-medium text-foreground">暂时没有 Agent 消息</div>
              <div className="mt-1">Agent 完成后台工作、需要你确认，或需要转交人工处理时，会在这里通知你。 新消息也会显示在右上角的铃铛中。</div>
            </div>
          ) : (
            notifications.map((n) => (
              <button key={n.id} type="button" data-row-id={n.id} className={rowClass(n.id === agentSel)} onClick={() => chooseNotification(n)}>
                <div className="flex items-center gap-2">
                  <span className={cn("size-2 shrink-0 rounded-full", NOTIFY_DOT[n.priority] ?? "bg-brand")} />
                  <span className={cn("min-w-0 flex-1 truncate text-sm", n.read ? "text-muted-foreground" : "font-semibold text-foreground")}>{notificationLine(n.message)}</span>
                  {!n.read && <span className="size-1.5 shrink-0 rounded-full bg-brand" aria-label="未读" />}
                </div>
                <div className="text-xs text-muted-foreground">
                  {n.agentId} · {formatAgo(new Date(n.ts).toISOString())}
                </div>
              </button>
            ))
          )
        ) : loading && list.length === 0 ? (
          <div className="p-6 text-center text-sm text-muted-foreground">加载中…</div>
        ) : error ? (
          <div className="flex flex-col items-center gap-2 p-6 text-sm text-destructive" role="alert">
            审批列表加载失败：{error}
            <Button variant="outline" size="sm" onClick={() => void load()}>
              重试
            </Button>
          </div>
        ) : list.length === 0 ? (
          <div className="p-6 text-center text-sm text-muted-foreground">暂无通知</div>
        ) : (
          list.map((a) => {
            const chip = statusChip(a.status);
            return (
              <button key={a.id} type="button" data-row-id={a.id} data-testid="approval-row" className={rowClass(a.id === selectedId)} onClick={() => setQuery(tab, a.id)}>
                <div className="flex items-center gap-2">
                  <span className={cn("size-2 shrink-0 rounded-full", APPROVAL_DOT[a.priority ?? ""] ?? "bg-brand")} />
                  <span className="min-w-0 flex-1 truncate text-sm">{a.title}</span>
                  <span className={cn("rounded px-1.5 text-xs", chip.cls)}>{chip.word}</span>
                </div>
                <div className="text-xs text-muted-foreground">
                  {a.agentName || field(a, "agentId")} · {formatAgo(a.createdAt)}
                </div>
              </button>
            );
          })
        )}
      </div>
    </section>
  );

  const answer = async (fn: () => Promise<void>) => {
    try {
      await fn();
    } catch {
      // The card is usable again; the list stays as it is.
      return;
    }
    await load();
  };

  const detailPane = (
    <section className="min-h-0 overflow-auto p-4" aria-label="通知详情">
      {narrow && hasSelection && (
        <Button variant="ghost" size="sm" className="mb-2" onClick={back}>
          返回通知列表
        </Button>
      )}
      {tab === "agent" ? (
        <>
          <div className="mb-3 flex items-center gap-2 text-sm">
            <span>共 {notifications.length} 条 Agent 通知</span>
            <Button variant="outline" size="xs" className="ml-auto" onClick={() => useAgentNotifications.getState().markAllRead()}>
              全部已读
            </Button>
            <Button variant="outline" size="xs" onClick={() => void clearAll()}>
              清空
            </Button>
          </div>
          {selectedNotification ? (
            <div>
              <div className="text-xs text-muted-foreground">
                {selectedNotification.agentId} · {formatAgo(new Date(selectedNotification.ts).toISOString())}
              </div>
              <p className="mt-2 whitespace-pre-wrap text-sm">{selectedNotification.message}</p>
            </div>
          ) : (
            <div className="p-8 text-center text-sm text-muted-foreground">选择左侧一条通知查看详情</div>
          )}
        </>
      ) : selectedApproval ? (
        <div className="flex max-w-[720px] flex-col gap-3">
          <ApprovalRequestCard
            approval={selectedApproval}
            onRespond={(id, response) => answer(() => useApprovals.getState().respond(id, response))}
            onReject={(id) => answer(() => useApprovals.getState().cancel(id))}
          />
          <div className="rounded-md border border-border bg-muted/40 p-3 text-xs text-muted-foreground">
            <div>审批 ID：{selectedApproval.id}</div>
            <div>
              Agent：{selectedApproval.agentName}
              {field(selectedApproval, "agentId") && `（${field(selectedApproval, "agentId")}）`}
            </div>
            {field(selectedApproval, "taskType") && <div>任务类型：{field(selectedApproval, "taskType")}</div>}
            {selectedApproval.conversationId && <div>关联会话：{selectedApproval.conversationId}</div>}
            <div>创建时间：{localTime(selectedApproval.createdAt)}</div>
            {field(selectedApproval, "respondedAt") && <div>回复时间：{localTime(field(selectedApproval, "respondedAt")!)}</div>}
          </div>
        </div>
      ) : (
        <div className="p-8 text-center text-sm text-muted-foreground">从左侧选择一条通知查看详情</div>
      )}
    </section>
  );

  if (narrow) return <div className="h-full">{hasSelection ? detailPane : listPane}</div>;
  return <div className="grid h-full min-h-0 grid-cols-[340px_1fr]">{listPane}{detailPane}</div>;
}
