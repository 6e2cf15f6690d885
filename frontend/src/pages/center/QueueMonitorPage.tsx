// The event centre's queue monitor: the backlog of the persistent dispatch queue (pushed by
// the back-end every few seconds) and the queue rows, with filters, live state changes and
// a cancel action.
import { RefreshCw, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import { apiClient } from "@/lib/apiClient";
import { confirmDanger } from "@/lib/confirmDanger";
import { cn } from "@/lib/utils";
import { wsClient } from "@/lib/wsClient";
import {
  agentChips,
  agentName,
  applyLifecycle,
  canCancel,
  durationWords,
  isStale,
  laneWord,
  maskSecrets,
  priorityWord,
  QUEUE_TONE_CLASS,
  relativeWords,
  sortRows,
  STATE_FILTERS,
  stateInfo,
  taskWord,
  timeOfDay,
  type QueueRow,
  type QueueSnapshot,
  type QueueTone,
  type StateFilter,
} from "./queueLogic";

const CANCEL_REASON = "操作员手动取消";

function Chip({ tone, title, children }: { tone: QueueTone; title?: string; children: ReactNode }) {
  return (
    <span title={title} className={cn("inline-flex items-center rounded px-1.5 py-0.5 text-xs font-medium", QUEUE_TONE_CLASS[tone])}>
      {children}
    </span>
  );
}

function Gauge({ label, value, tone }: { label: string; value: ReactNode; tone: QueueTone }) {
  return (
    <div className="rounded-lg border border-border bg-white p-3" role="group" aria-label={label}>
      <div className="text-xs text-muted-foreground">{label}</div>
      <div className={cn("mt-1 inline-block rounded px-1.5 text-lg font-semibold", QUEUE_TONE_CLASS[tone])}>{value}</div>
    </div>
  );
}

function errorText(err: unknown): string {
  return maskSecrets(err instanceof Error ? err.message : String(err));
}

function useBacklog() {
  const [snapshot, setSnapshot] = useState<QueueSnapshot | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState(false);
  const seq = useRef(0);
  const alive = useRef(true);
  const refresh = useCallback(async () => {
    const mine = ++seq.current;
    setLoading(true);
    try {
      const s = (await apiClient.queue.stats()) as QueueSnapshot;
      if (!alive.current || mine !== seq.current) return;
      setSnapshot(s);
      setError(false);
    } catch (err) {
      if (!alive.current || mine !== seq.current) return;
      setError(true);
      console.warn("[queue-backlog] refresh failed", errorText(err));
    } finally {
      if (alive.current && mine === seq.current) setLoading(false);
    }
  }, []);
  useEffect(() => {
    alive.current = true;
    void refresh();
    const offSnapshot = wsClient.on("QueueBacklogSnapshot", (p: QueueSnapshot) => {
      if (!p) return;
      setSnapshot(p);
      setLoading(false);
      setError(false);
    });
    const offConnected = wsClient.on("_connected", () => void refresh());
    return () => {
      alive.current = false;
      offSnapshot();
      offConnected();
    };
  }, [refresh]);
  return { snapshot, loading, error, refresh };
}

function HealthSection() {
  const { snapshot, loading, error, refresh } = useBacklog();
  const now = Date.now();
  const chips = snapshot ? agentChips(snapshot) : [];
  const oldest = snapshot?.oldest_pending_age_ms ?? null;
  return (
    <section className="flex flex-col gap-3 rounded-lg border border-border bg-white/60 p-4" aria-label="队列健康">
      <div className="flex items-start gap-2">
        <div>
          <h2 className="font-semibold">队列健康</h2>
          <p className="text-xs text-muted-foreground">观察等待、执行和失败任务，及时发现积压。</p>
        </div>
        <div className="ml-auto flex items-center gap-2 text-xs text-muted-foreground">
          {snapshot && isStale(snapshot, now) && <Chip tone="danger">数据可能已过期</Chip>}
          <span>{snapshot ? `更新于 ${timeOfDay(snapshot.computed_at)}` : loading ? "正在读取队列状态…" : "尚未取得队列状态"}</span>
        </div>
      </div>
      {error && (
        <div className="flex items-center gap-3 rounded-md border border-destructive/30 bg-destructive/5 px-3 py-2 text-sm text-destructive" role="alert">
          <span className="flex-1">
            {snapshot ? "暂时无法获取最新队列状态，当前仍显示上一次结果。" : "暂时无法加载队列状态，请稍后重试。"}
          </span>
          <Button variant="outline" size="sm" disabled={loading} onClick={() => void refresh()}>
            {loading ? "重试中…" : "重新加载"}
          </Button>
        </div>
      )}
      <div className="grid grid-cols-2 gap-3 md:grid-cols-5">
        <Gauge label="等待中" value={snapshot ? snapshot.total_pending : "—"} tone="neutral" />
        <Gauge label="执行中" value={snapshot ? snapshot.total_claimed : "—"} tone="brand" />
        <Gauge label="失败 / 取消（24 小时）" value={snapshot ? snapshot.total_failed_24h : "—"} tone="danger" />
        <Gauge label="队首滞留" value={snapshot ? durationWords(oldest) : "—"} tone={oldest !== null && oldest > 60_000 ? "brand" : "neutral"} />
        <Gauge
          label="按优先级"
          value={
            snapshot
              ? `立即 ${snapshot.by_priority?.[0] ?? 0} · 普通 ${snapshot.by_priority?.[1] ?? 0} · 稍后 ${snapshot.by_priority?.[2] ?? 0}`
              : "—"
          }
          tone="neutral"
        />
      </div>
      {chips.length > 0 && (
        <div className="flex flex-wrap gap-2" aria-label="按 Agent">
          {chips.map((c) => (
            <span
              key={c.agent}
              title={`${agentName(c.agent)}：等待 ${c.pending} / 执行 ${c.claimed}`}
              className="rounded-full border border-border bg-white px-2 py-0.5 text-xs"
            >
              <span className="font-medium">{agentName(c.agent)}</span> 等待 {c.pending} · 执行 {c.claimed}
            </span>
          ))}
        </div>
      )}
    </section>
  );
}

export default function QueueMonitorPage() {
  const [filter, setFilter] = useState<StateFilter>("all");
  const [agentText, setAgentText] = useState("");
  const [agent, setAgent] = useState("");
  const [rows, setRows] = useState<QueueRow[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const seq = useRef(0);
  const filterRef = useRef(filter);
  filterRef.current = filter;

  useEffect(() => {
    const t = setTimeout(() => setAgent(agentText.trim()), 250);
    return () => clearTimeout(t);
  }, [agentText]);

  const load = useCallback(async () => {
    const mine = ++seq.current;
    setLoading(true);
    setError(false);
    try {
      const query: Record<string, string | number> = { limit: 200 };
      if (filter !== "all") query.state = filter;
      if (agent) query.agent_id = agent;
      const list = (await apiClient.queue.list(query)) as QueueRow[];
      if (mine !== seq.current) return;
      setRows(Array.isArray(list) ? list : []);
    } catch (err) {
      if (mine !== seq.current) return;
      setError(true);
      console.warn("[queue-monitor] load list failed", errorText(err));
    } finally {
      if (mine === seq.current) setLoading(false);
    }
  }, [filter, agent]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(
    () => wsClient.on("DispatchLifecycle", (e: any) => setRows((current) => applyLifecycle(current, e ?? {}, filterRef.current))),
    [],
  );

  const cancel = async (row: QueueRow) => {
    const before = document.activeElement as HTMLElement | null;
    const ok = await confirmDanger({
      title: `取消“${taskWord(row.task_type)}”任务？`,
      description: "任务会停止等待或执行；如果它已经结束，系统不会重复操作。",
      confirmText: "取消任务",
    });
    if (!ok) {
      before?.focus?.();
      return;
    }
    setBusy(row.dispatch_id);
    try {
      const r = (await apiClient.queue.cancel(row.dispatch_id, CANCEL_REASON)) as { cancelled?: boolean; prev_state?: string | null };
      if (r?.cancelled) toast.success("任务已取消");
      else if (r?.prev_state) toast.info(`这个任务已经结束（${stateInfo(r.prev_state).word}）`);
    } catch (err) {
      console.warn("[queue-monitor] cancel task failed", errorText(err));
      toast.error("暂时无法取消这个任务，请稍后重试。");
    } finally {
      setBusy(null);
      void load();
    }
  };

  const shown = useMemo(() => sortRows(rows), [rows]);
  const filtered = filter !== "all" || agent !== "";
  const filterWord = STATE_FILTERS.find(([k]) => k === filter)?.[1] ?? "";
  const now = Date.now();

  return (
    <div className="mx-auto flex h-full max-w-6xl flex-col gap-4 overflow-auto p-6">
      <div>
        <h1 className="text-xl font-semibold">队列监控</h1>
        <p className="mt-1 text-sm text-muted-foreground">查看持久任务的积压、执行归属与异常状态。</p>
      </div>
      <HealthSection />
      <section className="flex flex-col gap-3" aria-label="任务列表">
        <div className="flex flex-wrap items-center gap-2">
          <h2 className="font-semibold">任务列表</h2>
          <div className="flex gap-1">
            {STATE_FILTERS.map(([key, label]) => (
              <button
                key={key}
                type="button"
                aria-pressed={filter === key}
                className={cn("rounded-md px-2 py-0.5 text-xs", filter === key ? "bg-foreground text-background" : "bg-muted")}
                onClick={() => setFilter(key)}
              >
                {label}
              </button>
            ))}
          </div>
          <div className="relative ml-auto">
            <input
              value={agentText}
              onChange={(e) => setAgentText(e.target.value)}
              placeholder="筛选执行 Agent"
              aria-label="筛选执行 Agent"
              className="h-8 rounded-md border border-border bg-white px-2 pr-7 text-sm"
            />
            {agentText && (
              <button type="button" aria-label="清除" className="absolute right-1.5 top-2 text-muted-foreground" onClick={() => setAgentText("")}>
                <X className="size-3.5" />
              </button>
            )}
          </div>
          <Button variant="outline" size="sm" disabled={loading} onClick={() => void load()}>
            <RefreshCw className={cn("size-3.5", loading && "animate-spin")} />
            {loading ? "刷新中…" : "刷新"}
          </Button>
        </div>

        {error && (
          <div className="flex items-center gap-3 rounded-md border border-destructive/30 bg-destructive/5 px-3 py-2 text-sm text-destructive" role="alert">
            <span className="flex-1">{rows.length > 0 ? "暂时无法获取最新任务，当前仍显示上一次结果。" : "暂时无法加载任务列表，请稍后重试。"}</span>
            <Button variant="outline" size="sm" disabled={loading} onClick={() => void load()}>
              {loading ? "重试中…" : "重新加载"}
            </Button>
          </div>
        )}

        {shown.length === 0 && loading ? (
          <div className="py-8 text-center text-sm text-muted-foreground">正在加载队列…</div>
        ) : shown.length === 0 && !error ? (
          <div className="py-8 text-center text-sm text-muted-foreground">
            <div className="font-medium text-foreground">
              {agent ? "没有符合条件的任务" : filter === "all" ? "当前没有排队任务" : `当前没有${filterWord}的任务`}
            </div>
            <div className="mt-1">{filtered ? "尝试清除筛选条件，查看其他任务。" : "来自 Agent、自动流程和系统的任务会显示在这里。"}</div>
            {filtered && (
              <Button
                variant="outline"
                size="sm"
                className="mt-3"
                onClick={() => {
                  setAgentText("");
                  setAgent("");
                  setFilter("all");
                }}
              >
                清除筛选
              </Button>
            )}
          </div>
        ) : shown.length > 0 ? (
          <table className="w-full rounded-lg border border-border bg-white text-sm">
            <thead className="text-left text-xs text-muted-foreground">
              <tr>
                <th className="px-3 py-2">状态</th>
                <th className="px-3 py-2">任务</th>
                <th className="px-3 py-2">执行 Agent</th>
                <th className="px-3 py-2">优先级</th>
                <th className="px-3 py-2">进入队列</th>
                <th className="px-3 py-2">来源</th>
                <th className="px-3 py-2">技术标识</th>
                <th className="px-3 py-2" />
              </tr>
            </thead>
            <tbody>
              {shown.map((row) => {
                const st = stateInfo(row.state);
                const word = taskWord(row.task_type);
                return (
                  <tr key={row.dispatch_id} className="border-t border-border/60" data-testid="queue-row">
                    <td className="px-3 py-2">
                      <Chip tone={st.tone}>{st.word}</Chip>
                    </td>
                    <td className="px-3 py-2">
                      <div>{word}</div>
                      {word !== row.task_type && <code className="text-xs text-muted-foreground">{row.task_type}</code>}
                    </td>
                    <td className="px-3 py-2">{row.agent_id ?? "未分配"}</td>
                    <td className="px-3 py-2">{priorityWord(row.priority)}</td>
                    <td className="px-3 py-2" title={new Date(row.enqueued_at).toLocaleString("zh-CN", { hour12: false })}>
                      {relativeWords(row.enqueued_at, now)}
                    </td>
                    <td className="px-3 py-2">{laneWord(row.lane)}</td>
                    <td className="px-3 py-2 font-mono text-xs" title={row.dispatch_id}>
                      {row.dispatch_id.slice(0, 12)}
                    </td>
                    <td className="px-3 py-2 text-right">
                      {canCancel(row.state) && (
                        <Button
                          variant="outline"
                          size="sm"
                          title="取消任务"
                          disabled={busy === row.dispatch_id}
                          onClick={() => void cancel(row)}
                        >
                          {busy === row.dispatch_id ? "取消中…" : "取消"}
                        </Button>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        ) : null}
      </section>
    </div>
  );
}
