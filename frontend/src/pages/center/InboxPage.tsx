// The event centre's inbox: items by state on the left, the open item with its actions,
// body and dispatch chain on the right. Tab and selection live in the URL query.
import { Inbox, RefreshCw } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { countBadgeText } from "@/components/CountBadge";
import { InboxItemBody } from "@/components/inbox/InboxItemBody";
import { Button } from "@/components/ui/button";
import { apiClient } from "@/lib/apiClient";
import { useNarrowWindow } from "@/hooks/useNarrowWindow";
import { cn } from "@/lib/utils";
import { useInbox, type InboxItem } from "@/stores/useInbox";
import { TraceTree } from "./TraceView";
import type { DispatchEvent } from "./traceLogic";

export const INBOX_TABS: Array<{ id: string; label: string; states?: string[] }> = [
  { id: "unread", label: "待处理", states: ["unread"] },
  { id: "read", label: "已查看", states: ["read"] },
  { id: "acted", label: "已处理", states: ["acted"] },
  { id: "archived", label: "已归档", states: ["archived"] },
  { id: "all", label: "全部" },
];

const PRIORITY: Record<number, { word: string; dot: string }> = {
  0: { word: "普通", dot: "bg-muted-foreground" },
  1: { word: "高", dot: "bg-brand" },
  2: { word: "紧急", dot: "bg-destructive" },
};

/** Age of a creation time: 刚刚, minutes, hours, then days. */
export function inboxAge(createdAt: unknown, now = Date.now()): string {
  const t = typeof createdAt === "number" ? createdAt : Number(createdAt);
  const diff = Math.max(0, now - (Number.isFinite(t) ? t : now));
  if (diff < 60_000) return "刚刚";
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} 分钟前`;
  if (diff < 86_400_000) return `${Math.floor(diff / 3_600_000)} 小时前`;
  return `${Math.floor(diff / 86_400_000)} 天前`;
}

/** Rows of a tab: the items in its states plus the selected one, whatever its state; all items for "全部". */
export function visibleRows(items: InboxItem[], tab: string, selectedId: string | null): InboxItem[] {
  const states = INBOX_TABS.find((t) => t.id === tab)?.states;
  if (!states) return items;
  return items.filter((i) => states.includes(String(i.state)) || i.id === selectedId);
}


const str = (v: unknown) => (typeof v === "string" && v ? v : undefined);

function ChainSection({ item }: { item: InboxItem }) {
  const navigate = useNavigate();
  const traceId = str(item.trace_id);
  const dispatchId = str(item.dispatch_id);
  const [open, setOpen] = useState(false);
  const [events, setEvents] = useState<DispatchEvent[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setOpen(false);
    setEvents(null);
    setError(null);
  }, [traceId, dispatchId]);
  const toggle = async () => {
    const next = !open;
    setOpen(next);
    if (!next || (events && events.length > 0)) return;
    setLoading(true);
    setError(null);
    try {
      const got = traceId ? await apiClient.dispatches.byTrace(traceId) : await apiClient.dispatches.trace(dispatchId!);
      setEvents(Array.isArray(got) ? got : []);
    } catch (err) {
      setError(err instanceof Error && err.message ? err.message : "加载因果链失败");
    } finally {
      setLoading(false);
    }
  };
  return (
    <section className="mt-4" aria-label="调度链路">
      <div className="flex items-center gap-2 text-sm">
        <button type="button" aria-expanded={open} className="font-medium" onClick={() => void toggle()}>
          {open ? "▾" : "▸"} 调度链路
          <span className="text-xs font-normal text-muted-foreground">{traceId ? "（整条因果链，含 fork 子任务）" : "（仅本任务生命周期，无 trace_id）"}</span>
        </button>
        {events && events.length > 0 && <span className="ml-auto text-xs text-muted-foreground">{events.length} 个事件</span>}
      </div>
      {open && (
        <div className="mt-2">
          {loading ? (
            <div className="text-sm text-muted-foreground">加载因果链…</div>
          ) : error ? (
            <div className="text-sm text-destructive">{error}</div>
          ) : events && events.length === 0 ? (
            <div className="text-sm text-muted-foreground">
              这条事件在 <code>dispatch_events</code> 里没有匹配记录。
              <br />
              常见原因：agent 调 <code>inbox_ops.deliver</code> 时没传 dispatch_id/trace_id，或事件早于 task pipeline 注册。
            </div>
          ) : events ? (
            <TraceTree events={events} onSelect={(id) => navigate(`/center/dispatches?task=${encodeURIComponent(id)}`)} />
          ) : null}
        </div>
      )}
    </section>
  );
}

function Detail({ item, catalogName, onBack }: { item: InboxItem; catalogName: string; onBack?: () => void }) {
  const navigate = useNavigate();
  const { markRead, markActed, archive } = useInbox.getState();
  const [running, setRunning] = useState<"read" | "acted" | "archive" | null>(null);
  const state = String(item.state ?? "");
  const run = async (which: "read" | "acted" | "archive") => {
    setRunning(which);
    try {
      if (which === "read") await markRead(item.id);
      else if (which === "acted") await markActed(item.id);
      else await archive(item.id);
    } catch {
      // The item stays as it was; the buttons are usable again.
    } finally {
      setRunning(null);
    }
  };
  const source = str(item.source_agent);
  const version = item.catalog_version;
  const traceId = str(item.trace_id);
  const dispatchId = str(item.dispatch_id);
  const dedupe = str(item.dedupe_key);
  const busy = running !== null;
  return (
    <div className="p-4">
      {onBack && (
        <Button variant="ghost" size="sm" className="mb-2" onClick={onBack}>
          返回事件列表
        </Button>
      )}
      <div className="text-xs text-muted-foreground">
        {catalogName}
        {source && ` · ${source}`}
        {version !== undefined && version !== null && ` · v${String(version)}`}
      </div>
      <h2 className="text-lg font-semibold">{String(item.title ?? "")}</h2>
      <div className="mt-2 flex gap-2">
        <Button variant="outline" size="sm" disabled={busy || state !== "unread"} className={cn(running === "read" && "opacity-50")} onClick={() => void run("read")}>
          标记已读
        </Button>
        <Button size="sm" disabled={busy || state === "acted" || state === "archived"} className={cn(running === "acted" && "opacity-50")} onClick={() => void run("acted")}>
          标记已处理
        </Button>
        <Button variant="outline" size="sm" disabled={busy || state === "archived"} className={cn(running === "archive" && "opacity-50")} onClick={() => void run("archive")}>
          归档
        </Button>
      </div>
      <div className="mt-4 max-w-[720px]">
        <InboxItemBody item={item} />
      </div>
      {(dispatchId || traceId || dedupe) && (
        <div className="mt-3 flex flex-wrap gap-3 text-xs text-muted-foreground">
          {dispatchId && (
            <span>
              task:{" "}
              <button type="button" className="font-mono text-brand" title="跳转到派活流查看该派活"
                onClick={() => navigate(`/center/dispatches?task=${encodeURIComponent(dispatchId)}`)}>
                {dispatchId}
              </button>
            </span>
          )}
          {traceId && (
            <span>
              trace:{" "}
              <button type="button" className="font-mono text-brand" title="跳转到派活流查看该 trace 下所有任务"
                onClick={() => navigate(`/center/dispatches?trace=${encodeURIComponent(traceId)}`)}>
                {traceId}
              </button>
            </span>
          )}
          {dedupe && <span className="font-mono">dedupe: {dedupe.slice(0, 12)}…</span>}
        </div>
      )}
      {(traceId || dispatchId) && <ChainSection item={item} />}
    </div>
  );
}

export default function InboxPage() {
  const [params, setParams] = useSearchParams();
  const tab = INBOX_TABS.some((t) => t.id === params.get("tab")) ? params.get("tab")! : "unread";
  const selectedId = params.get("id");
  const { items, itemsLoading, itemsError, unreadCount, catalogByEventType } = useInbox();
  const narrow = useNarrowWindow();
  const listRef = useRef<HTMLDivElement>(null);
  const now = Date.now();

  const setQuery = (nextTab: string, nextId: string | null) => {
    const q = new URLSearchParams(params);
    q.set("tab", nextTab);
    if (nextId) q.set("id", nextId);
    else q.delete("id");
    setParams(q, { replace: true });
  };

  // The tab whose rows have been loaded; the selection is only corrected against loaded rows.
  const [loadedTab, setLoadedTab] = useState<string | null>(null);
  const load = () => {
    const states = INBOX_TABS.find((t) => t.id === tab)?.states;
    const forTab = tab;
    void useInbox
      .getState()
      .loadActive(states)
      .finally(() => setLoadedTab(forTab));
  };
  useEffect(() => {
    load();
    void useInbox.getState().loadCatalog();
    void useInbox.getState().fetchUnreadCount();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tab]);

  const rows = useMemo(() => visibleRows(items, tab, selectedId), [items, tab, selectedId]);
  const selected = rows.find((i) => i.id === selectedId) ?? null;

  // Keep a selection among the visible rows (none on a narrow window until chosen).
  useEffect(() => {
    if (loadedTab !== tab) return;
    if (rows.length === 0) {
      if (selectedId) setQuery(tab, null);
      return;
    }
    if (!selected && !narrow) setQuery(tab, rows[0].id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rows, selected, narrow, loadedTab, tab]);

  // Opening an unread item marks it read once per selection.
  const markedFor = useRef<string | null>(null);
  useEffect(() => {
    if (!selected || markedFor.current === selected.id) return;
    markedFor.current = selected.id;
    if (selected.state === "unread") void useInbox.getState().markRead(selected.id).catch(() => {});
  }, [selected]);

  const nameOf = (t: unknown) => {
    const entry = catalogByEventType[String(t)];
    return typeof entry?.display_name === "string" && entry.display_name ? entry.display_name : String(t ?? "");
  };
  const badge = countBadgeText(unreadCount);

  const backToList = () => {
    const openId = selectedId;
    setQuery(tab, null);
    requestAnimationFrame(() => {
      const row = listRef.current?.querySelector<HTMLElement>(`[data-item-id="${CSS.escape(openId ?? "")}"]`) ?? listRef.current?.querySelector<HTMLElement>("[data-item-id]");
      row?.focus();
    });
  };

  const list = (
    <section className="flex min-h-0 flex-col border-r border-border bg-white" aria-label="事件列表" ref={listRef}>
      <div className="flex items-center gap-2 border-b border-border px-3 py-2">
        <Inbox className="size-4" />
        <h1 className="font-semibold">事件中心</h1>
        {badge && <span className="rounded-full bg-destructive px-1.5 text-[10px] font-semibold text-white" data-testid="inbox-unread">{badge}</span>}
        <Button variant="ghost" size="icon-xs" className="ml-auto" title="刷新" aria-label="刷新" onClick={load}>
          <RefreshCw className={cn("size-3.5", itemsLoading && "animate-spin")} />
        </Button>
      </div>
      <div className="flex gap-1 border-b border-border px-2 py-1" role="tablist">
        {INBOX_TABS.map((t) => (
          <button key={t.id} type="button" role="tab" aria-selected={t.id === tab} onClick={() => setQuery(t.id, null)}
            className={cn("rounded px-2 py-0.5 text-xs", t.id === tab ? "font-semibold text-brand" : "text-muted-foreground hover:text-foreground")}>
            {t.label}
          </button>
        ))}
      </div>
      <div className="min-h-0 flex-1 overflow-auto">
        {itemsError ? (
          <div className="flex flex-col items-center gap-2 p-6 text-sm text-destructive" role="alert">
            {itemsError}
            <Button variant="outline" size="sm" onClick={load}>
              重试
            </Button>
          </div>
        ) : itemsLoading && rows.length === 0 ? (
          <div className="p-6 text-center text-sm text-muted-foreground">加载中…</div>
        ) : rows.length === 0 ? (
          <div className="p-6 text-center text-sm text-muted-foreground">事件中心是兜底盒子：没去处的事件 + agent 主动归档的事件会汇总到这里</div>
        ) : (
          rows.map((i) => {
            const pr = PRIORITY[Number(i.priority)];
            const unread = i.state === "unread";
            const active = i.id === selectedId;
            return (
              <button key={i.id} type="button" data-item-id={i.id} data-testid="inbox-row" onClick={() => setQuery(tab, i.id)}
                className={cn("flex w-full flex-col gap-0.5 border-b border-l-[3px] border-b-border px-3 py-2 text-left", active ? "border-l-brand bg-brand/5" : "border-l-transparent hover:bg-muted/50")}>
                <div className="flex items-center gap-2">
                  <span className={cn("size-2 shrink-0 rounded-full", pr?.dot ?? "bg-muted-foreground")} title={`优先级：${pr?.word ?? String(i.priority)}`} />
                  <span className={cn("min-w-0 flex-1 truncate text-sm", unread && "font-semibold")}>{String(i.title ?? "")}</span>
                  {unread && <span className="size-1.5 shrink-0 rounded-full bg-info" aria-label="未读" />}
                </div>
                <div className="text-xs text-muted-foreground">
                  {nameOf(i.event_type)} · {inboxAge(i.created_at, now)}
                </div>
              </button>
            );
          })
        )}
      </div>
    </section>
  );

  const detail = (
    <section className="min-h-0 overflow-auto" aria-label="事件详情">
      {selected ? (
        <Detail item={selected} catalogName={nameOf(selected.event_type)} onBack={narrow ? backToList : undefined} />
      ) : (
        <div className="p-8 text-center text-sm text-muted-foreground">请选择左侧的消息查看详情</div>
      )}
    </section>
  );

  if (narrow) return <div className="h-full">{selected ? detail : list}</div>;
  return <div className="grid h-full min-h-0 grid-cols-[320px_1fr]">{list}{detail}</div>;
}
