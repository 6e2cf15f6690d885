// The event centre's dispatch stream: the work the dispatch router carries, grouped by
// trace into activities or as a raw list, with the usage and lifecycle of a selected
// dispatch, and a form to create a task by hand.
import { RefreshCw } from "lucide-react";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import { apiClient } from "@/lib/apiClient";
import { cn } from "@/lib/utils";
import { useAuth } from "@/stores/useAuth";
import { filterLatest, useDispatchStream } from "@/stores/useDispatchStream";
import { maskSecrets, QUEUE_TONE_CLASS, type QueueTone } from "./queueLogic";
import { TaskTimeline, TraceTree } from "./TraceView";
import {
  groupActivities,
  kindWord,
  laneTone,
  laneWord,
  relativeTime,
  stateTone,
  stateWord,
  triggerSource,
  type DispatchEvent,
} from "./traceLogic";

interface Usage {
  llm_calls: number;
  llm_input_tokens: number;
  llm_output_tokens: number;
  llm_sum_tokens: number;
  tool_calls: number;
  tool_completed: number;
  tool_failed: number;
  total_duration_ms: number;
}

const LANES: Array<[string, string]> = [
  ["all", "全部"],
  ["biz", "业务"],
  ["agent", "Agent"],
  ["sys", "系统"],
  ["user", "用户"],
];

function Chip({ tone, title, children }: { tone: QueueTone; title?: string; children: ReactNode }) {
  return (
    <span title={title} className={cn("inline-flex items-center rounded px-1.5 py-0.5 text-xs font-medium", QUEUE_TONE_CLASS[tone])}>
      {children}
    </span>
  );
}

function TriggerChip({ event, fallback }: { event: DispatchEvent | undefined; fallback?: DispatchEvent }) {
  const t = triggerSource(event?.detail);
  if (!t) return fallback ? <Chip tone={laneTone(fallback.lane)}>{laneWord(fallback.lane)}</Chip> : null;
  const tip = ["触发源：" + t.label, t.specLabel, t.actor].filter(Boolean).join(" · ");
  return (
    <Chip tone={t.tone} title={tip}>
      {t.specLabel ? `${t.label}·${t.specLabel}` : t.label}
    </Chip>
  );
}

export const durationText = (ms: number): string => (ms < 1000 ? `${ms}ms` : `${(ms / 1000).toFixed(1)}s`);

function UsageBox({ usage }: { usage: Usage }) {
  const empty = usage.llm_calls === 0 && usage.tool_calls === 0 && usage.total_duration_ms === 0;
  const n = (v: number) => v.toLocaleString();
  return (
    <div className={cn("rounded-lg border border-border p-3 text-sm", empty && "opacity-50")} aria-label="本任务用量">
      <div className="mb-2 font-medium">本任务用量 {empty && "（暂无记录）"}</div>
      <div className="grid grid-cols-2 gap-2 text-xs">
        <div>
          模型调用 <b>{n(usage.llm_calls)}</b>
        </div>
        <div>
          Token（输入 / 输出 / 合计） {n(usage.llm_input_tokens)} / {n(usage.llm_output_tokens)} / <b>{n(usage.llm_sum_tokens)}</b>
        </div>
        <div>
          工具调用{usage.tool_failed > 0 && "（成功 / 失败）"} {n(usage.tool_completed)}
          {usage.tool_failed > 0 ? <span className="text-destructive"> / {n(usage.tool_failed)}</span> : ` (${n(usage.tool_calls)})`}
        </div>
        <div>合计耗时 {durationText(usage.total_duration_ms)}</div>
      </div>
    </div>
  );
}

function CreateForm({ onDone }: { onDone: () => void }) {
  const [type, setType] = useState("user.message");
  const [domain, setDomain] = useState("core");
  const [data, setData] = useState("{}");
  const [busy, setBusy] = useState(false);
  const accountId = useAuth((s) => s.authState?.account?.id);
  const submit = async () => {
    let parsed: unknown;
    if (data.trim()) {
      try {
        parsed = JSON.parse(data);
      } catch {
        toast.error("任务参数不是有效的 JSON，请检查后重试。");
        return;
      }
    }
    if (!accountId) {
      toast.error("登录后才能手动创建任务。");
      return;
    }
    setBusy(true);
    try {
      await apiClient.dispatches.inject({
        eventType: type.trim(),
        lane: "user",
        identityId: accountId,
        channel: "task-stream-ui",
        domain: domain.trim() || "core",
        ...(parsed === undefined ? {} : { data: parsed }),
      });
      toast.success("任务已创建");
      onDone();
    } catch (err) {
      console.warn("[dispatch-ui] create task failed", maskSecrets(err instanceof Error ? err.message : String(err)));
      toast.error("暂时无法创建任务，请稍后重试。");
    } finally {
      setBusy(false);
    }
  };
  const field = "h-8 w-full rounded-md border border-border bg-white px-2 text-sm";
  return (
    <section className="rounded-lg border border-border bg-white p-4" aria-label="创建任务">
      <h2 className="mb-3 font-semibold">
        创建任务 <span className="text-xs font-normal text-muted-foreground">· 由当前账号发起</span>
      </h2>
      <div className="grid gap-3 md:grid-cols-2">
        <label className="text-xs">
          任务类型
          <input className={field} value={type} placeholder="例如 user.message" onChange={(e) => setType(e.target.value)} />
        </label>
        <label className="text-xs">
          业务域
          <input className={field} value={domain} placeholder="例如 core / nolvaai / shopify" onChange={(e) => setDomain(e.target.value)} />
        </label>
        <label className="text-xs md:col-span-2">
          任务数据 · JSON
          <textarea
            rows={3}
            className="w-full rounded-md border border-border bg-white p-2 font-mono text-sm"
            value={data}
            placeholder='例如 {"text":"你好"}'
            onChange={(e) => setData(e.target.value)}
          />
        </label>
      </div>
      <div className="mt-3 flex justify-end gap-2">
        <Button variant="outline" size="sm" onClick={onDone}>
          取消
        </Button>
        <Button size="sm" disabled={busy || !type.trim()} onClick={() => void submit()}>
          {busy ? "创建中…" : "创建"}
        </Button>
      </div>
    </section>
  );
}

export default function DispatchStreamPage() {
  const store = useDispatchStream();
  const { latest, loading, loadError, selectedDispatchId, trace, traceMode, traceLoading, traceError } = store;
  const navigate = useNavigate();
  const [lane, setLane] = useState("all");
  const [domain, setDomain] = useState("");
  const [view, setView] = useState<"activity" | "raw">("activity");
  const [creating, setCreating] = useState(false);
  const [usage, setUsage] = useState<Usage | null>(null);
  const [usageLoading, setUsageLoading] = useState(false);

  useEffect(() => {
    const release = useDispatchStream.getState().start();
    void useDispatchStream.getState().load();
    return release;
  }, []);

  useEffect(() => {
    setUsage(null);
    if (!selectedDispatchId) return;
    let current = true;
    setUsageLoading(true);
    (apiClient.dispatches.cost(selectedDispatchId) as Promise<Usage>)
      .then((u) => current && setUsage(u))
      .catch(() => {})
      .finally(() => current && setUsageLoading(false));
    return () => {
      current = false;
    };
  }, [selectedDispatchId]);

  const list = useMemo(() => filterLatest(latest, lane, domain), [latest, lane, domain]);
  const activities = useMemo(() => groupActivities(list), [list]);
  const selected = selectedDispatchId ? latest[selectedDispatchId] : undefined;
  const filtered = lane !== "all" || domain.trim() !== "";
  const now = Date.now();
  const select = (id: string) => store.selectTask(id);

  return (
    <div className="mx-auto flex h-full max-w-7xl flex-col gap-4 overflow-auto p-6">
      <div className="flex items-start gap-3">
        <div>
          <h1 className="text-xl font-semibold">任务调度</h1>
          <p className="mt-1 text-sm text-muted-foreground">查看任务从触发到完成的全过程</p>
        </div>
        <div className="ml-auto flex gap-2">
          <Button variant="outline" size="sm" onClick={() => setCreating(!creating)}>
            创建任务
          </Button>
          <Button variant="outline" size="sm" disabled={loading} onClick={() => void store.load()}>
            <RefreshCw className={cn("size-3.5", loading && "animate-spin")} />
            {loading ? "刷新中…" : "刷新"}
          </Button>
        </div>
      </div>
      {creating && (
        <CreateForm
          onDone={() => {
            setCreating(false);
            void store.load();
          }}
        />
      )}
      <div className="flex flex-wrap items-center gap-2">
        <div className="flex gap-1">
          <button type="button" title="按来源归组的可读活动视图" aria-pressed={view === "activity"} onClick={() => setView("activity")}
            className={cn("rounded-md px-2 py-0.5 text-xs", view === "activity" ? "bg-foreground text-background" : "bg-muted")}>
            活动概览
          </button>
          <button type="button" title="原始底层任务列表(技术/调试)" aria-pressed={view === "raw"} onClick={() => setView("raw")}
            className={cn("rounded-md px-2 py-0.5 text-xs", view === "raw" ? "bg-foreground text-background" : "bg-muted")}>
            技术视图
          </button>
        </div>
        <div className="flex gap-1">
          {LANES.map(([key, word]) => (
            <button key={key} type="button" aria-pressed={lane === key} onClick={() => setLane(key)}
              className={cn("rounded-md px-2 py-0.5 text-xs", lane === key ? "bg-foreground text-background" : "bg-muted")}>
              {word}
            </button>
          ))}
        </div>
        <input className="ml-auto h-8 rounded-md border border-border bg-white px-2 text-sm" value={domain} aria-label="按业务域筛选"
          placeholder="按业务域筛选，例如 nolvaai" onChange={(e) => setDomain(e.target.value)} />
      </div>

      <div className="grid min-h-0 flex-1 gap-4 lg:grid-cols-[2fr_3fr]">
        <section className="flex flex-col gap-2" aria-label="任务列表">
          {loading && list.length === 0 ? (
            <div className="py-8 text-center text-sm text-muted-foreground">正在加载任务…</div>
          ) : loadError ? (
            <div className="flex items-center gap-3 rounded-md border border-destructive/30 bg-destructive/5 px-3 py-2 text-sm text-destructive" role="alert">
              <span className="flex-1">{list.length > 0 ? "暂时无法获取最新任务，当前仍显示上一次结果。" : "暂时无法加载任务，请稍后重试。"}</span>
              <Button variant="outline" size="sm" onClick={() => void store.load()}>
                重新加载
              </Button>
            </div>
          ) : list.length === 0 ? (
            <div className="py-8 text-center text-sm text-muted-foreground">
              <div className="font-medium text-foreground">{filtered ? "没有符合条件的任务" : "暂无进行中的任务"}</div>
              <div className="mt-1">{filtered ? "调整上方筛选条件后再试。" : "你可以从 AI 助手对话或自动化流程发起任务。"}</div>
              {!filtered && (
                <Button variant="outline" size="sm" className="mt-3" onClick={() => navigate("/chat")}>
                  去 AI 助手发起
                </Button>
              )}
            </div>
          ) : null}
          {view === "activity"
            ? activities.map((a) => {
                const trigger = a.events.find((e) => triggerSource(e.detail)) ?? a.root;
                const actor = triggerSource(triggerSource(a.root.detail) ? a.root.detail : trigger.detail)?.actor;
                const active = a.events.some((e) => e.dispatch_id === selectedDispatchId);
                return (
                  <div key={a.key} className={cn("rounded-lg border border-border bg-white p-3", active && "ring-2 ring-primary/40")} data-testid="activity">
                    <button type="button" className="w-full text-left" data-dispatch-id={a.root.dispatch_id} onClick={() => select(a.root.dispatch_id)}>
                      <div className="flex items-center gap-2">
                        <TriggerChip event={triggerSource(a.root.detail) ? a.root : trigger} fallback={a.root} />
                        <Chip tone={stateTone(a.latest.state)}>{stateWord(a.latest.state)}</Chip>
                        <span className="ml-auto text-xs text-muted-foreground">{relativeTime(a.latest.ts_ms, now)}</span>
                      </div>
                      <div className="mt-1 font-medium">{kindWord(a.root.task_kind)}</div>
                      <div className="text-xs text-muted-foreground">
                        {actor && `${actor} · `}
                        {a.events.length} 个任务
                      </div>
                    </button>
                    {a.events.length > 1 && (
                      <details className="mt-2 text-xs">
                        <summary>技术详情 · {a.events.length} 个底层任务</summary>
                        {a.events.map((e) => (
                          <button key={e.dispatch_id} type="button" className="flex gap-2 py-0.5" onClick={() => select(e.dispatch_id)}>
                            <Chip tone={stateTone(e.state)}>{stateWord(e.state)}</Chip>
                            {kindWord(e.task_kind)}
                            <span className="font-mono">{e.dispatch_id.slice(0, 8)}</span>
                          </button>
                        ))}
                      </details>
                    )}
                  </div>
                );
              })
            : list.map((e) => (
                <button key={e.dispatch_id} type="button" data-dispatch-id={e.dispatch_id} onClick={() => select(e.dispatch_id)}
                  className={cn("rounded-lg border border-border bg-white p-3 text-left", e.dispatch_id === selectedDispatchId && "ring-2 ring-primary/40")}>
                  <div className="flex items-center gap-2">
                    <Chip tone={laneTone(e.lane)}>{laneWord(e.lane)}</Chip>
                    <Chip tone={stateTone(e.state)}>{stateWord(e.state)}</Chip>
                    {e.domain && <span className="text-xs text-muted-foreground">{e.domain}</span>}
                    <span className="ml-auto">
                      <TriggerChip event={e} />
                    </span>
                  </div>
                  <div className="mt-1">{kindWord(e.task_kind)}</div>
                  <div className="text-xs text-muted-foreground">
                    {e.dispatch_id.slice(0, 8)} · {relativeTime(e.ts_ms, now)}
                    {e.agent_id && ` · ${e.agent_id}`}
                  </div>
                </button>
              ))}
        </section>

        <section className="flex flex-col gap-3 rounded-lg border border-border bg-white p-4" aria-label="任务详情">
          {!selected ? (
            <div className="py-8 text-center text-sm text-muted-foreground">从左侧选择一个任务查看时间线</div>
          ) : (
            <>
              <div className="flex items-center gap-2">
                <Chip tone={laneTone(selected.lane)}>{laneWord(selected.lane)}</Chip>
                <h2 className="font-semibold">{kindWord(selected.task_kind)}</h2>
              </div>
              <details className="text-xs text-muted-foreground">
                <summary>技术标识</summary>
                <div>任务 ID：{selected.dispatch_id}</div>
                <div>因果链 ID：{selected.trace_id}</div>
                {selected.causation_id && <div>上游任务：{selected.causation_id}</div>}
              </details>
              {usageLoading ? <div className="text-xs text-muted-foreground">正在加载任务用量…</div> : usage && <UsageBox usage={usage} />}
              <div className="flex gap-1">
                {(["task", "trace"] as const).map((mode) => (
                  <button key={mode} type="button" aria-pressed={traceMode === mode} onClick={() => void store.loadTrace(selected.dispatch_id, mode)}
                    className={cn("rounded-md px-2 py-0.5 text-xs", traceMode === mode ? "bg-foreground text-background" : "bg-muted")}>
                    {mode === "task" ? "本任务时间线" : "整条因果链"}
                  </button>
                ))}
              </div>
              {traceLoading ? (
                <div className="text-sm text-muted-foreground">正在加载任务时间线…</div>
              ) : traceError ? (
                <div className="flex items-center gap-3 rounded-md border border-destructive/30 bg-destructive/5 px-3 py-2 text-sm text-destructive" role="alert">
                  <span className="flex-1">暂时无法加载任务时间线，请稍后重试。</span>
                  <Button variant="outline" size="sm" onClick={() => void store.loadTrace(selected.dispatch_id, traceMode)}>
                    重新加载
                  </Button>
                </div>
              ) : trace.length === 0 ? (
                <div className="text-sm text-muted-foreground">这个任务暂时还没有时间线记录。</div>
              ) : traceMode === "trace" ? (
                <TraceTree events={trace} onSelect={select} />
              ) : (
                <TaskTimeline events={trace} onSelect={select} />
              )}
            </>
          )}
        </section>
      </div>
    </div>
  );
}
