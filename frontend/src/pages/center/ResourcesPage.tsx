// The event centre's resource monitor: leases on shared resources grouped by browser
// client, the per-client operation gates, and the rolling list of lease events.
import { ChevronDown, ChevronRight, RefreshCw } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { useResources, type Lease, type OpGate } from "@/stores/useResources";
import {
  eventFields,
  eventRow,
  expiryChip,
  fullTime,
  groupLeases,
  modeInfo,
  needsAttention,
  NON_BROWSER,
  ownerText,
  timeOfDay,
  TONE_CLASS,
  type ClientGroup,
  type ResourceEvent,
  type ResourceTone,
} from "./resourceLogic";

function Pill({ tone, title, children }: { tone: ResourceTone; title?: string; children: ReactNode }) {
  return (
    <span title={title} className={cn("inline-flex items-center rounded px-1.5 py-0.5 text-xs font-medium", TONE_CLASS[tone])}>
      {children}
    </span>
  );
}

function Figure({ label, value, hint, tone }: { label: string; value: number; hint: string; tone: ResourceTone }) {
  return (
    <div className="rounded-lg border border-border bg-white p-3" role="group" aria-label={label}>
      <div className="text-xs text-muted-foreground">{label}</div>
      <div className={cn("mt-1 inline-block rounded px-1.5 text-lg font-semibold", TONE_CLASS[tone])}>{value}</div>
      <div className="mt-0.5 text-xs text-muted-foreground">{hint}</div>
    </div>
  );
}

function LeaseRow({ lease, label }: { lease: Lease; label?: string }) {
  const mode = modeInfo(lease.mode);
  const seconds = expiryChip(lease.expires_in_ms);
  return (
    <li className="flex items-center gap-2 py-1 text-sm" title={lease.path} data-testid="lease-row">
      <Pill tone={mode.tone} title={`${lease.mode} · ${mode.description}`}>
        {mode.label} {lease.mode}
      </Pill>
      {label && <span className="text-xs text-muted-foreground">{label}</span>}
      <span className="min-w-0 flex-1 truncate">{ownerText(lease.owner)}</span>
      {seconds !== null && (
        <Pill tone="warning" title="即将到期">
          {seconds}秒
        </Pill>
      )}
    </li>
  );
}

function ClientCard({ group, gate }: { group: ClientGroup; gate?: OpGate }) {
  const other = group.clientId === NON_BROWSER;
  return (
    <section className="rounded-lg border border-border bg-white p-3" aria-label={other ? "其他资源" : `浏览器客户端 ${group.clientId}`}>
      <header className="mb-2 flex items-center gap-2">
        <span className="font-medium">{other ? "其他资源" : "浏览器客户端"}</span>
        <span className="truncate text-sm text-muted-foreground">{other ? "非浏览器来源" : group.clientId}</span>
        <span className="ml-auto text-xs text-muted-foreground">{group.count}</span>
        {gate?.x_holder_id && <Pill tone="warning">独占中</Pill>}
        {gate && gate.in_flight > 0 && <Pill tone="info">{gate.in_flight} 个执行中</Pill>}
      </header>
      <ul>
        {group.clientLeases.map((l) => (
          <LeaseRow key={l.lease_id} lease={l} label="客户端资源" />
        ))}
      </ul>
      {group.tabs.map((tab) => (
        <div key={tab.tabId} className="mt-1 rounded border border-border/60 px-2 py-1">
          <div className="text-xs text-muted-foreground">
            浏览器标签页 <span className="font-medium text-foreground">{tab.tabId}</span>
          </div>
          <ul>
            {tab.leases.map((l) => (
              <LeaseRow key={l.lease_id} lease={l} />
            ))}
          </ul>
        </div>
      ))}
      <ul>
        {group.subLeases.map((l) => (
          <LeaseRow key={l.lease_id} lease={l} label={other ? undefined : "子资源"} />
        ))}
      </ul>
    </section>
  );
}

function EventItem({ event }: { event: ResourceEvent }) {
  const [open, setOpen] = useState(false);
  const row = eventRow(event);
  return (
    <li className="border-b border-border/60 py-2 text-sm last:border-0">
      <button type="button" className="flex w-full items-center gap-2 text-left" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? <ChevronDown className="size-3.5 shrink-0" /> : <ChevronRight className="size-3.5 shrink-0" />}
        <span className="shrink-0 font-mono text-xs text-muted-foreground">{timeOfDay(event.at_unix_ms)}</span>
        <Pill tone={row.tone}>{row.label}</Pill>
        <span className="min-w-0 flex-1 truncate">{row.summary}</span>
      </button>
      {open && (
        <dl className="mt-2 grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 pl-6 text-xs">
          <dt className="text-muted-foreground">完整时间</dt>
          <dd>{fullTime(event.at_unix_ms)}</dd>
          {eventFields(event).map((f) => (
            <FieldRow key={f.key} label={f.label} value={f.value} />
          ))}
        </dl>
      )}
    </li>
  );
}

function FieldRow({ label, value }: { label: string; value: string }) {
  return (
    <>
      <dt className="text-muted-foreground">{label}</dt>
      <dd className="break-all">{value}</dd>
    </>
  );
}

type Filter = "all" | "attention" | "normal";
type Pane = "leases" | "events";

export default function ResourcesPage() {
  const leases = useResources((s) => s.leases);
  const opGates = useResources((s) => s.opGates);
  const events = useResources((s) => s.events);
  const loading = useResources((s) => s.loading);
  const error = useResources((s) => s.error);
  const lastSnapshotAt = useResources((s) => s.lastSnapshotAt);
  const fetchSnapshot = useResources((s) => s.fetchSnapshot);
  const [filter, setFilter] = useState<Filter>("all");
  const [pane, setPane] = useState<Pane>("leases");
  const tabRefs = useRef<Array<HTMLButtonElement | null>>([]);

  useEffect(() => {
    void fetchSnapshot();
  }, [fetchSnapshot]);

  const groups = useMemo(() => groupLeases(leases), [leases]);
  const gateOf = useMemo(() => new Map(opGates.map((g) => [g.client_id, g])), [opGates]);
  const inFlight = opGates.reduce((sum, g) => sum + (Number(g.in_flight) || 0), 0);
  const attention = events.filter(needsAttention).length;
  const newestFirst = useMemo(() => [...events].reverse(), [events]);
  const shown = newestFirst.filter((e) => (filter === "all" ? true : filter === "attention" ? needsAttention(e) : !needsAttention(e)));

  const status = loading ? "正在同步…" : lastSnapshotAt ? `更新于 ${timeOfDay(lastSnapshotAt)}` : "尚未同步";

  const onTabKey = (e: KeyboardEvent) => {
    const to: Pane | null = e.key === "ArrowLeft" || e.key === "Home" ? "leases" : e.key === "ArrowRight" || e.key === "End" ? "events" : null;
    if (!to) return;
    e.preventDefault();
    setPane(to);
    tabRefs.current[to === "leases" ? 0 : 1]?.focus();
  };

  const filters: Array<[Filter, string, number]> = [
    ["all", "全部", events.length],
    ["attention", "需关注", attention],
    ["normal", "正常变更", events.length - attention],
  ];

  return (
    <div className="mx-auto flex h-full max-w-6xl flex-col gap-4 overflow-auto p-6">
      <div className="flex items-start justify-between gap-4">
        <div>
          <h1 className="text-xl font-semibold">资源监控</h1>
          <p className="mt-1 text-sm text-muted-foreground">查看浏览器等共享资源的占用、等待与冲突状态。</p>
        </div>
        <div className="flex shrink-0 items-center gap-2 text-xs text-muted-foreground">
          <span>{status}</span>
          <Button variant="outline" size="sm" disabled={loading} onClick={() => void fetchSnapshot()}>
            <RefreshCw className={cn("size-3.5", loading && "animate-spin")} />
            刷新
          </Button>
        </div>
      </div>

      <div className="grid grid-cols-3 gap-3">
        <Figure label="活跃占用" value={leases.length} hint={`${groups.length} 个来源`} tone="info" />
        <Figure label="执行中" value={inFlight} hint={`${opGates.length} 个通道`} tone="success" />
        <Figure label="需关注" value={attention} hint={`最近 ${events.length} 条事件`} tone={attention > 0 ? "warning" : "neutral"} />
      </div>

      {error && (
        <div className="flex items-center gap-3 rounded-lg border border-destructive/30 bg-destructive/5 px-3 py-2 text-sm text-destructive" role="alert">
          <span className="flex-1">资源快照更新失败：{error}</span>
          <Button variant="outline" size="sm" onClick={() => void fetchSnapshot()}>
            重试
          </Button>
        </div>
      )}

      <div className="flex gap-2 lg:hidden" role="tablist" onKeyDown={onTabKey}>
        {(
          [
            ["leases", "活跃资源", leases.length],
            ["events", "最近事件", events.length],
          ] as Array<[Pane, string, number]>
        ).map(([key, label, n], i) => (
          <button
            key={key}
            ref={(el) => {
              tabRefs.current[i] = el;
            }}
            type="button"
            role="tab"
            aria-selected={pane === key}
            tabIndex={pane === key ? 0 : -1}
            className={cn("rounded-md px-3 py-1 text-sm", pane === key ? "bg-foreground text-background" : "bg-muted")}
            onClick={() => setPane(key)}
          >
            {label} {n}
          </button>
        ))}
      </div>

      <div className="grid min-h-0 flex-1 gap-4 lg:grid-cols-[3fr_2fr]">
        <section className={cn("flex flex-col gap-3", pane !== "leases" && "hidden lg:flex")} aria-label="活跃资源">
          <div className="flex items-baseline gap-2">
            <h2 className="font-semibold">活跃资源</h2>
            <span className="text-sm text-muted-foreground">{leases.length}</span>
            <span className="ml-auto text-xs text-muted-foreground">按浏览器客户端分组</span>
          </div>
          {loading && leases.length === 0 ? (
            <div className="py-8 text-center text-sm text-muted-foreground">正在同步资源快照</div>
          ) : groups.length === 0 ? (
            <div className="py-8 text-center text-sm text-muted-foreground">
              <div className="font-medium text-foreground">当前没有活跃资源</div>
              <div className="mt-1">新的任务占用资源后会出现在这里。</div>
            </div>
          ) : (
            groups.map((g) => <ClientCard key={g.clientId} group={g} gate={gateOf.get(g.clientId)} />)
          )}
          {opGates.length > 0 && (
            <section className="rounded-lg border border-border bg-white p-3" aria-label="操作通道">
              <div className="mb-2 flex items-baseline gap-2">
                <h3 className="font-medium">操作通道</h3>
                <span className="text-xs text-muted-foreground">资源同步中的任务</span>
              </div>
              <ul>
                {opGates.map((g) => (
                  <li key={g.client_id} className="flex items-center gap-2 py-1 text-sm">
                    <span className="min-w-0 flex-1 truncate">{g.client_id}</span>
                    <span className="text-xs text-muted-foreground">{g.in_flight > 0 ? `${g.in_flight} 个进行中` : "当前空闲"}</span>
                    {g.x_holder_id && (
                      <Pill tone="warning" title={`占用者 ${g.x_holder_id}`}>
                        独占
                      </Pill>
                    )}
                  </li>
                ))}
              </ul>
            </section>
          )}
        </section>

        <section className={cn("flex flex-col gap-3", pane !== "events" && "hidden lg:flex")} aria-label="最近事件">
          <div className="flex items-baseline gap-2">
            <h2 className="font-semibold">最近事件</h2>
            <span className="ml-auto text-xs text-muted-foreground">状态会自动更新</span>
          </div>
          <div className="flex gap-1">
            {filters.map(([key, label, n]) => (
              <button
                key={key}
                type="button"
                aria-pressed={filter === key}
                className={cn("rounded-md px-2 py-0.5 text-xs", filter === key ? "bg-foreground text-background" : "bg-muted")}
                onClick={() => setFilter(key)}
              >
                {label} {n}
              </button>
            ))}
          </div>
          {events.length === 0 ? (
            <div className="py-8 text-center text-sm text-muted-foreground">
              <div className="font-medium text-foreground">等待资源事件</div>
              <div className="mt-1">占用、释放和冲突记录会实时出现。</div>
            </div>
          ) : shown.length === 0 ? (
            <div className="py-8 text-center text-sm text-muted-foreground">
              <div className="font-medium text-foreground">这个筛选下没有事件</div>
              <div className="mt-1">可以切换到其他筛选查看。</div>
            </div>
          ) : (
            <ul className="rounded-lg border border-border bg-white px-3">
              {shown.map((e, i) => (
                <EventItem key={`${e.at_unix_ms ?? 0}-${events.length - i}`} event={e} />
              ))}
            </ul>
          )}
        </section>
      </div>
    </div>
  );
}
