// How many model tokens and tool calls this computer used, from the local call log.
import { RefreshCw } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { apiClient } from "@/lib/apiClient";
import { cn } from "@/lib/utils";
import {
  agentLabel,
  barHeight,
  callerLabel,
  compactTokens,
  formatCount,
  formatMs,
  percent1,
  roleLabel,
  sinceMs,
  toolLabel,
  viaLabel,
  visibleDayLabels,
  WINDOWS,
  type WindowValue,
} from "./costLogic";
import { Bar, Chip, Figure, PageHeader, Section } from "./parts";

interface Stats {
  overall?: { llm_calls?: number; llm_calls_completed?: number; llm_sum_tokens?: number; llm_input_tokens?: number; llm_output_tokens?: number };
  by_model?: Array<{ model?: string; via?: string; role?: string; calls?: number; input_tokens?: number; output_tokens?: number; sum_tokens?: number }>;
  by_caller?: Array<{ caller_kind?: string; llm_tokens?: number; llm_calls?: number; tool_calls?: number; failed_calls?: number }>;
  by_agent?: Array<{ agent_id?: string; llm_tokens?: number; llm_calls?: number; tool_calls?: number }>;
  by_tool?: Array<{ tool_name?: string; calls?: number; completed?: number; failed?: number; avg_duration_ms?: number }>;
  daily?: Array<{ day: string; llm_calls?: number; llm_tokens?: number; tool_calls?: number }>;
}

const pad = (n: number) => String(n).padStart(2, "0");
const Empty = ({ children }: { children: string }) => <div className="py-4 text-center text-sm text-muted-foreground">{children}</div>;

function Row({ title, tags, meta, value, percent }: { title: React.ReactNode; tags?: React.ReactNode; meta: React.ReactNode; value: string; percent: number }) {
  return (
    <li className="flex flex-col gap-1.5 py-2.5">
      <div className="flex items-center gap-2">
        <div className="flex min-w-0 flex-1 items-center gap-2">
          {title}
          {tags}
        </div>
        <div className="shrink-0 font-medium">{value}</div>
      </div>
      <div className="flex gap-3 text-xs text-muted-foreground">{meta}</div>
      <Bar percent={percent} />
    </li>
  );
}

export default function CostDashboard() {
  const [window, setWindow] = useState<WindowValue>("7d");
  const [stats, setStats] = useState<Stats | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [loadedAt, setLoadedAt] = useState<Date | null>(null);
  const [reloads, setReloads] = useState(0);
  const latest = useRef(0);

  const load = useCallback(async (w: WindowValue) => {
    const ticket = ++latest.current;
    setLoading(true);
    setError(null);
    try {
      const answer: Stats = await apiClient.observability.stats({ sinceMs: sinceMs(w), limit: 20 });
      if (ticket !== latest.current) return;
      setStats(answer);
      setLoadedAt(new Date());
    } catch (err) {
      if (ticket !== latest.current) return;
      console.warn("[CostDashboard] loading usage failed:", err);
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      if (ticket === latest.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load(window);
  }, [window, reloads, load]);
  const reload = () => setReloads((n) => n + 1);

  const o = stats?.overall ?? {};
  const calls = o.llm_calls ?? 0;
  const completed = o.llm_calls_completed ?? 0;
  const rate = calls > 0 ? completed / calls : 0;
  const total = o.llm_sum_tokens ?? 0;
  const models = stats?.by_model ?? [];
  const maxModel = Math.max(1, ...models.map((m) => m.sum_tokens ?? 0));
  const callers = stats?.by_caller ?? [];
  const callerTotal = callers.reduce((n, c) => n + (c.llm_tokens ?? 0), 0);
  const agents = stats?.by_agent ?? [];
  const maxAgent = Math.max(1, ...agents.map((a) => a.llm_tokens ?? 0));
  const tools = stats?.by_tool ?? [];
  const maxTool = Math.max(1, ...tools.map((t) => t.calls ?? 0));
  const daily = stats?.daily ?? [];
  const maxDay = Math.max(0, ...daily.map((d) => d.llm_tokens ?? 0));
  const dayLabels = visibleDayLabels(daily.length);

  return (
    <div>
      <PageHeader
        title="Token 用量"
        description="这台电脑上的模型调用统计，包含你自己配的模型。 平台账单在 账户中心 → 钱包 / 用量。"
        actions={
          <Button variant="outline" size="icon" aria-label={loading ? "正在刷新用量数据" : "刷新用量数据"} onClick={reload}>
            <RefreshCw className={cn("size-4", loading && "animate-spin")} />
          </Button>
        }
      />
      <div className="mb-4 flex items-center gap-3">
        <div role="group" aria-label="统计时间范围" className="inline-flex rounded-lg bg-muted p-1">
          {WINDOWS.map((w) => (
            <button
              key={w.value}
              type="button"
              aria-pressed={window === w.value}
              onClick={() => setWindow(w.value)}
              className={cn("rounded-md px-3 py-1 text-sm", window === w.value && "bg-white shadow-sm")}
            >
              {w.label}
            </button>
          ))}
        </div>
        <span className="text-xs text-muted-foreground">
          {loading ? "正在更新…" : loadedAt ? `更新于 ${pad(loadedAt.getHours())}:${pad(loadedAt.getMinutes())}` : "等待首次加载"}
        </span>
      </div>
      {error && (
        <div role="alert" className="mb-4 flex items-center justify-between rounded-lg border border-destructive/40 bg-destructive/10 p-3 text-sm">
          <div>
            <div className="font-medium">用量数据加载失败</div>
            <div className="text-muted-foreground">暂时无法加载用量数据，请稍后重试。</div>
          </div>
          <Button size="sm" variant="outline" onClick={reload}>
            重新加载
          </Button>
        </div>
      )}
      {loading && !stats ? (
        <div className="py-12 text-center">
          <div className="font-medium">正在汇总用量数据</div>
          <div className="text-sm text-muted-foreground">首次加载可能需要几秒钟</div>
        </div>
      ) : (
        stats && (
          <>
            <Section
              title="用量概览"
              description="所选时间范围内已记录的模型调用"
              extra={calls > 0 && rate > 0 ? <Chip tone={rate >= 0.98 ? "success" : "warning"}>调用完成率 {(rate * 100).toFixed(1)}%</Chip> : undefined}
            >
              <div className="grid grid-cols-4 gap-3">
                <Figure label="总 Token" value={compactTokens(total)} hint="输入与输出合计" />
                <Figure label="输入 Token" value={compactTokens(o.llm_input_tokens)} hint="提示词与上下文" />
                <Figure label="输出 Token" value={compactTokens(o.llm_output_tokens)} hint="模型生成内容" />
                <Figure label="完成调用" value={formatCount(completed)} hint={calls > completed ? `${calls - completed} 次未完成` : "全部正常完成"} />
              </div>
            </Section>
            <Section
              title="模型用量排行"
              description="按 Token 总量排序，输入与输出拆分展示"
              extra={models.length > 0 ? <span className="text-xs text-muted-foreground">首位占 {percent1(models[0].sum_tokens ?? 0, total)}%</span> : undefined}
            >
              {!models.length ? (
                <div className="py-6 text-center">
                  <div className="font-medium">暂无用量记录</div>
                  <div className="text-sm text-muted-foreground">切换时间范围，或在产生模型调用后回来查看。</div>
                </div>
              ) : (
                <ol className="divide-y divide-border" aria-label="模型用量排行">
                  {models.map((m, i) => (
                    <Row
                      key={`${m.model}-${m.via}-${m.role}-${i}`}
                      title={
                        <>
                          <span className="text-xs text-muted-foreground">{i + 1}</span>
                          <span className="truncate font-mono text-sm">{m.model || "未指定模型"}</span>
                        </>
                      }
                      tags={
                        <>
                          {roleLabel(m.role) && <Chip>{roleLabel(m.role)}</Chip>}
                          {viaLabel(m.via) && <Chip tone="info">{viaLabel(m.via)}</Chip>}
                        </>
                      }
                      meta={
                        <>
                          <span>调用 {formatCount(m.calls)} 次</span>
                          <span>输入 {compactTokens(m.input_tokens)}</span>
                          <span>输出 {compactTokens(m.output_tokens)}</span>
                        </>
                      }
                      value={`${compactTokens(m.sum_tokens)} Token`}
                      percent={((m.sum_tokens ?? 0) / maxModel) * 100}
                    />
                  ))}
                </ol>
              )}
            </Section>
            <details className="rounded-xl border border-border bg-white p-5 shadow-sm">
              <summary className="cursor-pointer">
                <span className="font-semibold">更多用量明细</span>
                <span className="ml-2 text-sm text-muted-foreground">按来源、Agent、工具和日期查看</span>
              </summary>
              <div className="mt-4 grid grid-cols-1 gap-6 lg:grid-cols-2">
                <div>
                  <h3 className="font-medium">使用来源</h3>
                  <p className="text-xs text-muted-foreground">不同使用方式的 Token 与调用占比</p>
                  {!callers.length ? (
                    <Empty>该时间范围内没有可拆分的调用来源。</Empty>
                  ) : (
                    <ul className="divide-y divide-border">
                      {callers.map((c, i) => (
                        <Row
                          key={`${c.caller_kind}-${i}`}
                          title={<span className="text-sm">{callerLabel(c.caller_kind)}</span>}
                          tags={c.failed_calls ? <Chip tone="destructive">{c.failed_calls} 次失败</Chip> : undefined}
                          meta={
                            <>
                              <span>模型 {formatCount(c.llm_calls)} 次</span>
                              <span>工具 {formatCount(c.tool_calls)} 次</span>
                              <span>{percent1(c.llm_tokens ?? 0, callerTotal)}%</span>
                            </>
                          }
                          value={`${compactTokens(c.llm_tokens)} Token`}
                          percent={Number(percent1(c.llm_tokens ?? 0, callerTotal))}
                        />
                      ))}
                    </ul>
                  )}
                </div>
                <div>
                  <h3 className="font-medium">Agent 用量</h3>
                  <p className="text-xs text-muted-foreground">按 Agent 的 Token 消耗排序</p>
                  {!agents.length ? (
                    <Empty>该时间范围内没有 Agent 调用。</Empty>
                  ) : (
                    <ul className="divide-y divide-border">
                      {agents.map((a, i) => (
                        <Row
                          key={`${a.agent_id}-${i}`}
                          title={<span className="text-sm">{agentLabel(a.agent_id, i + 1)}</span>}
                          meta={
                            <>
                              <span>模型 {formatCount(a.llm_calls)} 次</span>
                              <span>工具 {formatCount(a.tool_calls)} 次</span>
                            </>
                          }
                          value={`${compactTokens(a.llm_tokens)} Token`}
                          percent={((a.llm_tokens ?? 0) / maxAgent) * 100}
                        />
                      ))}
                    </ul>
                  )}
                </div>
                <div>
                  <h3 className="font-medium">工具使用</h3>
                  <p className="text-xs text-muted-foreground">按调用次数排序，并标出失败和平均耗时</p>
                  {!tools.length ? (
                    <Empty>该时间范围内没有工具调用。</Empty>
                  ) : (
                    <ul className="divide-y divide-border">
                      {tools.map((t, i) => (
                        <Row
                          key={`${t.tool_name}-${i}`}
                          title={<span className="text-sm">{toolLabel(t.tool_name)}</span>}
                          meta={
                            <>
                              <span>成功 {formatCount(t.completed)}</span>
                              {(t.failed ?? 0) > 0 && <span className="text-destructive">失败 {formatCount(t.failed)}</span>}
                              <span>平均 {formatMs(t.avg_duration_ms)}</span>
                            </>
                          }
                          value={`${formatCount(t.calls)} 次`}
                          percent={((t.calls ?? 0) / maxTool) * 100}
                        />
                      ))}
                    </ul>
                  )}
                </div>
                <div>
                  <h3 className="font-medium">每日趋势</h3>
                  <p className="text-xs text-muted-foreground">每天的 Token 总量，聚焦柱形可查看完整数据</p>
                  {!daily.length ? (
                    <Empty>该时间范围内没有每日用量记录。</Empty>
                  ) : (
                    <>
                      <div className="mt-3 flex h-40 items-end gap-1">
                        {daily.map((d, i) => {
                          const text = `${d.day}：模型 ${formatCount(d.llm_calls)} 次，${compactTokens(d.llm_tokens)} Token，工具 ${formatCount(d.tool_calls)} 次`;
                          return (
                            <div key={d.day} className="flex h-full flex-1 flex-col items-center justify-end gap-1">
                              <span className="text-[10px] text-muted-foreground">{compactTokens(d.llm_tokens)}</span>
                              <div
                                tabIndex={0}
                                title={text}
                                aria-label={text}
                                className="w-full rounded-t bg-brand/80 focus:bg-brand"
                                style={{ height: `${barHeight(d.llm_tokens ?? 0, maxDay)}%` }}
                              />
                              <span className={cn("text-[10px] text-muted-foreground", !dayLabels.has(i) && "invisible")}>{d.day.slice(5)}</span>
                            </div>
                          );
                        })}
                      </div>
                      <div className="mt-2 flex justify-between text-xs text-muted-foreground">
                        <span>{daily.length} 天产生调用</span>
                        <span>最高单日 {compactTokens(maxDay)} Token</span>
                      </div>
                    </>
                  )}
                </div>
              </div>
            </details>
          </>
        )
      )}
    </div>
  );
}
