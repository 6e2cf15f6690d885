// One tool call as a row of a tool-call turn, with the shared readings of tool calls.
import { Check, Loader2, ShieldAlert, X } from "lucide-react";
import { useMemo, useState } from "react";
import { useNavigate } from "react-router";
import { CopyButton } from "@/components/markdown/CopyButton";
import { useUiStateStore } from "@/hooks/useUiState";
import { cn } from "@/lib/utils";
import type { ChatToolCall } from "@/stores/useChatTypes";
import { useToolLabels } from "@/stores/useChatToolLabels";
import {
  DISPATCHING_TOOLS,
  dispatchIdsInOutput,
  formatCallDuration,
  MAX_SECTION_CHARS,
  operationTypes,
  partialFailures,
  toolDisplayName,
} from "./toolCalls";

export * from "./toolCalls";

export const STATUS_STYLES = {
  running: { icon: Loader2, color: "text-warning", label: "运行中", spin: true },
  completed: { icon: Check, color: "text-success", label: "完成", spin: false },
  error: { icon: X, color: "text-destructive", label: "失败", spin: false },
  pending_approval: { icon: ShieldAlert, color: "text-warning", label: "待审批", spin: false },
} as const;

export const statusStyle = (s: string) => STATUS_STYLES[s as keyof typeof STATUS_STYLES] ?? STATUS_STYLES.running;

function Section({ label, text, danger }: { label: string; text: string; danger?: boolean }) {
  const cut = text.length > MAX_SECTION_CHARS;
  const shown = cut ? `${text.slice(0, MAX_SECTION_CHARS)}\n… (内容已截断, 点右上角复制全部)` : text;
  return (
    <div className="mt-2">
      <div className="flex items-center gap-2 text-[10.5px] uppercase tracking-wide text-muted-foreground">
        <span className={cn(danger && "text-destructive")}>{label}</span>
        {cut && <span>已截断 · 共 {Math.round(text.length / 1024)} KB</span>}
        <CopyButton text={text} variant="icon" alwaysVisible title="复制全部" className="ml-auto" />
      </div>
      <pre className="max-h-[320px] overflow-auto whitespace-pre-wrap break-all rounded bg-muted/50 p-2 font-mono text-[11px]">{shown}</pre>
    </div>
  );
}

const argsText = (args: unknown) => (typeof args === "string" ? args : JSON.stringify(args, null, 2));
const hasArgs = (args: unknown) => args !== undefined && args !== null && !(typeof args === "object" && Object.keys(args as object).length === 0);

function dispatchStepTypes(call: ChatToolCall): string[] {
  const items = (call.args as { items?: unknown[] })?.items;
  if (!Array.isArray(items)) return [];
  const types: string[] = [];
  for (const i of items as any[]) {
    if (i?.type !== "dispatch") continue;
    for (const st of Array.isArray(i?.data?.steps) ? i.data.steps : []) if (typeof st?.task_type === "string") types.push(st.task_type);
  }
  return types;
}

const isDispatchCall = (c: ChatToolCall) => DISPATCHING_TOOLS.has(c.toolName) && operationTypes(c.args).includes("dispatch");

export function ToolCallRow({ call, conversationId }: { call: ChatToolCall; conversationId?: string | null }) {
  useToolLabels((s) => s.labels);
  const navigate = useNavigate();
  const failures = partialFailures(call.output);
  const troubled = call.status === "error" || call.status === "pending_approval" || failures > 0;
  const expandable = hasArgs(call.args) || !!call.output;
  const [open, setOpen] = useState(troubled);
  const [details, setDetails] = useState(failures > 0);
  const style = statusStyle(call.status);
  const ops = operationTypes(call.args);
  const steps = useMemo(() => dispatchStepTypes(call), [call]);
  const dispatchIds = useMemo(() => dispatchIdsInOutput(call.output), [call.output]);
  let head = toolDisplayName(call.toolName);
  if (ops.length) head += ` · ${ops.slice(0, 3).join(" · ")}${ops.length > 3 ? ` +${ops.length - 3}` : ""}`;
  if ((call.toolName === "task_ops" || call.toolName === "workspace_ops") && steps.length) {
    head += ` · ${steps.length} step (${steps.slice(0, 2).join(" / ")}${steps.length > 2 ? ` +${steps.length - 2}` : ""})`;
  }
  const live = isDispatchCall(call);
  const liveTitle = dispatchIds.length
    ? `查看 ${dispatchIds.length} 个派发任务的实况`
    : conversationId
      ? "派发中, 点击查看本次会话最近的 task"
      : "派发中, 点击跳到 Agent 页面手动选择 task";
  const openLive = () => {
    useUiStateStore.getState().set("agent:liveTerminal:open", true);
    navigate("/agents");
  };
  const Icon = style.icon;
  const output = call.output ?? "";
  const marker = output.indexOf("--- you sent:");
  const prose = call.status === "error" ? (marker >= 0 ? output.slice(0, marker) : output) : output.split(/\n\n(?=\{)/)[0];
  const sent = marker >= 0 ? output.slice(marker + "--- you sent:".length, output.lastIndexOf("---") > marker ? output.lastIndexOf("---") : undefined).trim() : "";
  return (
    <div className={cn("rounded-md border text-xs", troubled ? "border-destructive/30 bg-destructive/5" : "border-border bg-white")}>
      <div className="flex items-center gap-2 px-2 py-1.5">
        <button type="button" disabled={!expandable} onClick={() => setOpen((v) => !v)} title={head} className="min-w-0 flex-1 truncate text-left font-medium">
          {head}
        </button>
        {live && (
          <span
            role="button"
            tabIndex={0}
            title={liveTitle}
            onClick={openLive}
            onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && openLive()}
            className="cursor-pointer rounded bg-brand/10 px-1.5 text-[11px] text-brand"
          >
            实况{dispatchIds.length > 1 ? ` ×${dispatchIds.length}` : ""}
          </span>
        )}
        <span title={failures > 0 ? `${failures} 条失败` : style.label} className={cn("inline-flex items-center gap-1", failures > 0 ? "text-destructive" : style.color)}>
          <Icon className={cn("size-3.5", style.spin && "animate-spin")} aria-label={style.label} />
          {failures > 0 && <span>{failures} 失败</span>}
        </span>
        {call.status === "completed" && (call.durationMs ?? 0) > 0 && <span className="text-muted-foreground">{formatCallDuration(call.durationMs!)}</span>}
      </div>
      {open && expandable && (
        <div className="border-t border-border px-2 pb-2">
          {call.status === "error" && output ? (
            <>
              {hasArgs(call.args) && <Section label="参数" text={argsText(call.args)} />}
              <div className="mt-2 whitespace-pre-wrap rounded bg-destructive/10 p-2 text-destructive">{prose}</div>
              {marker >= 0 && (
                <div className="mt-2">
                  <div className="flex items-center gap-2 text-muted-foreground">
                    你刚发的 <CopyButton text={sent} variant="icon" alwaysVisible title="复制 payload" />
                  </div>
                  <pre className="whitespace-pre-wrap break-all rounded bg-muted/50 p-2 font-mono text-[11px]">{sent}</pre>
                </div>
              )}
            </>
          ) : (
            <>
              {failures === 0 && prose && <div className="mt-2 whitespace-pre-wrap">{prose.length > MAX_SECTION_CHARS ? prose.slice(0, MAX_SECTION_CHARS) : prose}</div>}
              {!details ? (
                <button type="button" onClick={() => setDetails(true)} className="mt-2 text-brand hover:underline">
                  技术详情（参数 / 完整结果）…
                </button>
              ) : (
                <>
                  {hasArgs(call.args) && <Section label="参数" text={argsText(call.args)} />}
                  {output && <Section label={failures > 0 ? "结果（含失败项）" : "完整结果"} text={output} danger={failures > 0} />}
                </>
              )}
            </>
          )}
        </div>
      )}
    </div>
  );
}
