// The one list of everything that runs by itself on a timer: when each fires next, and
// pausing, resuming, re-timing and deleting the agent-side schedules, with a history of
// recent fires.
import { History, Pause, Pencil, Play, RefreshCw, Trash2, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { apiRequest } from "@/lib/apiClient";
import { confirmDanger } from "@/lib/confirmDanger";
import { describeCron, nextCronRuns, parseCron } from "@/lib/cron";
import { cn } from "@/lib/utils";
import { useDispatchStream } from "@/stores/useDispatchStream";
import { useSchedules, type ScheduleRow } from "@/stores/useSchedules";
import {
  agoWords,
  CATEGORY_WORDS,
  initialRhythm,
  sourceWord,
  specKindWord,
  stateWord,
  UNIT_MS,
  visibleRows,
  type Category,
  type IntervalUnit,
  type RhythmState,
} from "./schedulesLogic";

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));
const enc = encodeURIComponent;

function Chip({ children, title, className }: { children: ReactNode; title?: string; className?: string }) {
  return (
    <span title={title} className={cn("inline-flex items-center rounded bg-muted px-1.5 py-0.5 text-xs font-medium", className)}>
      {children}
    </span>
  );
}

function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  return now;
}

function ScheduleCard({ row, now, onEdit }: { row: ScheduleRow; now: number; onEdit: (row: ScheduleRow) => void }) {
  const fetchSchedules = useSchedules((s) => s.fetchSchedules);
  const [flash, setFlash] = useState(false);
  const seen = useRef(row.last_fired_at_ms);
  useEffect(() => {
    if (row.last_fired_at_ms === undefined || row.last_fired_at_ms === seen.current) return;
    seen.current = row.last_fired_at_ms;
    setFlash(true);
    const t = setTimeout(() => setFlash(false), 1500);
    return () => clearTimeout(t);
  }, [row.last_fired_at_ms]);
  const state = stateWord(row, now);
  const base = `/api/schedules/${enc(row.source)}/${enc(row.id)}`;

  const toggle = async () => {
    const enabled = !row.enabled;
    try {
      await apiRequest("POST", `${base}/enabled`, { enabled });
      toast.success(enabled ? "已恢复" : "已暂停");
    } catch (err) {
      toast.error(enabled ? "恢复失败" : "暂停失败", { description: errorText(err) });
    }
    void fetchSchedules();
  };
  const remove = async () => {
    const ok = await confirmDanger({
      title: "删除该定时任务?",
      description: `「${row.spec_label}」将被删除;若它由 agent 注册,agent 之后可能重新排程。`,
      confirmText: "删除",
    });
    if (!ok) return;
    try {
      await apiRequest("DELETE", base);
      toast.success("已删除");
    } catch (err) {
      toast.error("删除失败", { description: errorText(err) });
    }
    void fetchSchedules();
  };

  return (
    <li
      data-testid="schedule-card"
      aria-label={`定时任务 ${row.spec_label}`}
      className={cn(
        "rounded-lg border border-border p-3 transition-colors",
        flash ? "bg-emerald-50" : "bg-white",
        !row.enabled && "opacity-[0.66]",
      )}
    >
      <div className="flex flex-wrap items-center gap-2">
        <Chip title={`来源：${sourceWord(row.source)}`}>{sourceWord(row.source)}</Chip>
        <Chip title={row.spec_kind ? `触发类型：${row.spec_kind}` : "未知触发类型"}>{specKindWord(row.spec_kind)}</Chip>
        <span className="font-mono text-sm">{row.spec_label}</span>
        {row.max_runs !== null && (
          <Chip title="终止条件:触发满上限后定时自动收尾删除">
            {row.run_count}/{row.max_runs} 次
          </Chip>
        )}
        <Chip className={state.overdue ? "bg-destructive/10 text-destructive" : undefined}>{state.text}</Chip>
        <span className="ml-auto flex gap-1">
          <Button size="icon-sm" variant="ghost" aria-label={row.enabled ? "暂停" : "恢复"} title={row.enabled ? "暂停" : "恢复"} onClick={toggle}>
            {row.enabled ? <Pause /> : <Play />}
          </Button>
          <Button size="icon-sm" variant="ghost" aria-label="修改执行时间" title="修改执行时间" onClick={() => onEdit(row)}>
            <Pencil />
          </Button>
          <Button size="icon-sm" variant="ghost" className="text-destructive" aria-label="删除定时任务" title="删除定时任务" onClick={remove}>
            <Trash2 />
          </Button>
        </span>
      </div>
      <div className="mt-1 flex flex-wrap gap-3 text-xs text-muted-foreground">
        <span>{row.owner_agent_id}</span>
        <span>{row.task_kind}</span>
        {row.dedup_key && <span>{row.dedup_key}</span>}
        {row.last_fired_at_ms !== undefined && (
          <span className="text-emerald-600">上次触发于 {agoWords(row.last_fired_at_ms, now)}</span>
        )}
      </div>
      <details className="mt-1 text-xs">
        <summary className="cursor-pointer text-muted-foreground">任务数据与 ID</summary>
        <div className="font-mono">id: {row.id}</div>
        <pre className="max-h-[200px] overflow-auto whitespace-pre-wrap">{JSON.stringify(row.payload, null, 2)}</pre>
      </details>
    </li>
  );
}

const CRON_PRESETS: Array<[string, string]> = [
  ["每小时整点", "0 * * * *"],
  ["每天 09:00", "0 9 * * *"],
  ["工作日 09:00", "0 9 * * 1-5"],
  ["每周一 09:00", "0 9 * * 1"],
];

const pad = (n: number) => String(n).padStart(2, "0");
const localInput = (ms: number) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
};
const runWords = (d: Date) =>
  d.toLocaleString("zh-CN", { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hour12: false });

function RhythmEditor({ row, onClose }: { row: ScheduleRow; onClose: () => void }) {
  const fetchSchedules = useSchedules((s) => s.fetchSchedules);
  const [state, setState] = useState<RhythmState>(() => initialRhythm(row, Date.now()));
  const [saving, setSaving] = useState(false);
  const intervalMs = state.amount * UNIT_MS[state.unit];
  const cronValid = parseCron(state.cron) !== null;
  const runs = useMemo(() => (cronValid ? nextCronRuns(state.cron, 3) : []), [state.cron, cronValid]);
  const invalid =
    state.mode === "interval" ? !(intervalMs >= 60_000) : state.mode === "cron" ? !cronValid : !(state.at > Date.now());

  const save = async () => {
    const body =
      state.mode === "interval" ? { every_ms: intervalMs } : state.mode === "cron" ? { cron: state.cron.trim() } : { at_ms: state.at };
    setSaving(true);
    try {
      await apiRequest("POST", `/api/schedules/${enc(row.source)}/${enc(row.id)}/spec`, body);
      toast.success("节奏已更新");
      onClose();
      void fetchSchedules();
    } catch (err) {
      toast.error("保存失败", { description: errorText(err) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>修改节奏 — {row.task_kind}</DialogTitle>
          <DialogDescription>按本机时区执行;payload 与去重键保持不变,下次触发按新节奏从现在起算。</DialogDescription>
        </DialogHeader>
        <div className="flex gap-2" role="group" aria-label="节奏模式">
          {(
            [
              ["interval", "固定间隔"],
              ["cron", "Cron 定时"],
              ["once", "定时一次"],
            ] as const
          ).map(([mode, word]) => (
            <Button key={mode} size="sm" variant={state.mode === mode ? "default" : "outline"} onClick={() => setState({ ...state, mode })}>
              {word}
            </Button>
          ))}
        </div>
        {state.mode === "interval" && (
          <div className="flex items-center gap-2 text-sm">
            每
            <input
              aria-label="间隔数"
              type="number"
              min={1}
              className="w-20 rounded border border-border px-2 py-1"
              value={state.amount}
              onChange={(e) => setState({ ...state, amount: Math.max(1, Number(e.target.value) || 1) })}
            />
            <select
              aria-label="间隔单位"
              className="rounded border border-border px-2 py-1"
              value={state.unit}
              onChange={(e) => setState({ ...state, unit: e.target.value as IntervalUnit })}
            >
              <option value="minute">分钟</option>
              <option value="hour">小时</option>
              <option value="day">天</option>
            </select>
            触发一次
            {intervalMs < 60_000 && <span className="text-destructive">最小 1 分钟</span>}
          </div>
        )}
        {state.mode === "cron" && (
          <div className="space-y-2 text-sm">
            <div className="flex flex-wrap gap-1">
              {CRON_PRESETS.map(([word, expr]) => (
                <Button key={expr} size="xs" variant="outline" onClick={() => setState({ ...state, cron: expr })}>
                  {word}
                </Button>
              ))}
            </div>
            <input
              aria-label="Cron 表达式"
              title="5 段 Unix cron:分 时 日 月 周"
              className="w-full rounded border border-border px-2 py-1 font-mono"
              value={state.cron}
              onChange={(e) => setState({ ...state, cron: e.target.value })}
            />
            <div className="text-xs text-muted-foreground">分 时 日 月 周</div>
            {cronValid ? (
              <div role="status" aria-label="表达式说明" className="rounded bg-muted p-2 text-xs">
                <div>{describeCron(state.cron)}</div>
                {runs.length > 0 && <div>接下来:{runs.map(runWords).join("\u3000")}</div>}
              </div>
            ) : (
              <div role="status" aria-label="表达式说明" className="text-xs text-destructive">
                表达式无法解析。格式:5 段 Unix cron(分 时 日 月 周),如 <code>0 9 * * 1-5</code> = 工作日 09:00。
              </div>
            )}
          </div>
        )}
        {state.mode === "once" && (
          <div className="flex items-center gap-2 text-sm">
            在
            <input
              aria-label="触发时刻"
              type="datetime-local"
              className="rounded border border-border px-2 py-1"
              value={localInput(state.at)}
              onChange={(e) => setState({ ...state, at: new Date(e.target.value).getTime() })}
            />
            触发一次(触发后自动删除)
            {!(state.at > Date.now()) && <span className="text-destructive">需为未来时刻</span>}
          </div>
        )}
        <DialogFooter>
          <Button variant="outline" onClick={onClose}>
            取消
          </Button>
          <Button disabled={saving || invalid} onClick={save}>
            {saving ? "保存中…" : "保存"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function HistoryDrawer({ onClose }: { onClose: () => void }) {
  const history = useSchedules((s) => s.fireHistory);
  const rows = useSchedules((s) => s.schedules);
  const selectTask = useDispatchStream((s) => s.selectTask);
  const navigate = useNavigate();
  const closeRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    closeRef.current?.focus();
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="fixed inset-0 z-40">
      <button type="button" aria-label="关闭触发历史" className="absolute inset-0 bg-black/20" onClick={onClose} />
      <aside role="dialog" aria-label="触发历史" className="absolute right-0 top-0 h-full w-[380px] overflow-auto bg-white p-4 shadow-xl">
        <div className="mb-3 flex items-center">
          <h2 className="font-semibold">触发历史 ({history.length})</h2>
          <Button ref={closeRef} size="icon-sm" variant="ghost" className="ml-auto" aria-label="关闭触发历史" title="关闭触发历史" onClick={onClose}>
            <X />
          </Button>
        </div>
        {history.length === 0 && <div className="text-sm text-muted-foreground">等待第一次触发…</div>}
        <ul className="space-y-2">
          {history.map((e, i) => {
            const row = rows.find((r) => r.id === e.schedule_id);
            const pipeline = e.task_kind?.startsWith("js_pipeline.");
            const open = e.dispatch_id
              ? () => {
                  onClose();
                  selectTask(e.dispatch_id!);
                  navigate("/center/dispatches");
                }
              : pipeline
                ? () => {
                    onClose();
                    navigate(`/automation/pipelines/${enc(e.schedule_id)}`);
                  }
                : undefined;
            const title = e.dispatch_id
              ? `查看任务 ${e.dispatch_id} 的因果链`
              : pipeline
                ? "查看自动流程详情和运行记录"
                : "本次触发无可跳转的执行记录";
            return (
              <li key={`${e.schedule_id}-${e.fired_at_ms}-${i}`}>
                <button type="button" title={title} disabled={!open} onClick={open} className="w-full rounded border border-border p-2 text-left text-sm">
                  <div>
                    {new Date(e.fired_at_ms).toLocaleTimeString("zh-CN", { hour12: false })} <b>{e.task_kind}</b>
                  </div>
                  <div className="text-xs text-muted-foreground">
                    {row ? row.spec_label : <span className="text-amber-600">定时源已删除({e.schedule_id.slice(0, 8)}…)</span>}
                    {e.dispatch_id && ` → ${e.dispatch_id.slice(0, 12)}…`}
                  </div>
                </button>
              </li>
            );
          })}
        </ul>
      </aside>
    </div>
  );
}

export default function SchedulesPage() {
  const { schedules, fireHistory, loading, lastFetchedAt, fetchSchedules, initWs } = useSchedules();
  const [category, setCategory] = useState<Category>("all");
  const [editing, setEditing] = useState<ScheduleRow | null>(null);
  const [historyOpen, setHistoryOpen] = useState(false);
  const historyButton = useRef<HTMLButtonElement>(null);
  const now = useNow();

  useEffect(() => {
    const off = initWs();
    void fetchSchedules();
    return off;
  }, [fetchSchedules, initWs]);

  const counts: Record<Category, number> = {
    all: visibleRows(schedules, "all").length,
    pipeline: 0,
    agent: visibleRows(schedules, "agent").length,
    workspace: visibleRows(schedules, "workspace").length,
  };
  const items = visibleRows(schedules, category);

  return (
    <div className="mx-auto max-w-4xl p-6">
      <div className="mb-4 flex items-center gap-2">
        <h1 className="text-xl font-semibold">定时任务（{counts.all}）</h1>
        <span className="ml-auto flex gap-2">
          <Button ref={historyButton} size="sm" variant="outline" title="打开触发历史" onClick={() => setHistoryOpen(true)}>
            <History /> 历史 {fireHistory.length}
          </Button>
          <Button
            size="sm"
            variant="outline"
            title={lastFetchedAt ? `上次刷新 ${new Date(lastFetchedAt).toLocaleTimeString("zh-CN", { hour12: false })}` : "尚未刷新"}
            onClick={() => void fetchSchedules()}
          >
            <RefreshCw /> {loading ? "…" : "刷新"}
          </Button>
        </span>
      </div>
      <div className="mb-3 flex gap-2" role="group" aria-label="类别">
        {(Object.keys(CATEGORY_WORDS) as Category[]).map((c) => (
          <Button key={c} size="xs" variant={category === c ? "default" : "outline"} aria-pressed={category === c} onClick={() => setCategory(c)}>
            {CATEGORY_WORDS[c]} {counts[c]}
          </Button>
        ))}
      </div>
      {items.length === 0 ? (
        <div className="rounded-lg border border-dashed border-border p-8 text-center text-sm text-muted-foreground">
          <div>{category === "all" ? "还没有定时任务" : "该类别下还没有定时任务"}</div>
          <div className="mt-1">你可以在 AI 助手中创建自动流程或定时任务，创建后在这里查看、运行和调整。</div>
        </div>
      ) : (
        <ul className="space-y-2" aria-label="定时任务列表">
          {items.map((row) => (
            <ScheduleCard key={row.id} row={row} now={now} onEdit={setEditing} />
          ))}
        </ul>
      )}
      {editing && <RhythmEditor row={editing} onClose={() => setEditing(null)} />}
      {historyOpen && (
        <HistoryDrawer
          onClose={() => {
            setHistoryOpen(false);
            historyButton.current?.focus();
          }}
        />
      )}
    </div>
  );
}
