// Readable views of dispatch lifecycle events: the timeline of one dispatch and the tree of
// a whole trace. They render what they are given and call nothing.
import type { ReactNode } from "react";
import { cn } from "@/lib/utils";
import { maskSecrets, QUEUE_TONE_CLASS, timeOfDay, type QueueTone } from "./queueLogic";
import { stateTone, stateWord, traceTree, type DispatchEvent, type TraceNode } from "./traceLogic";

const KNOWN = new Set([
  "lease_until", "attempt", "max_attempts", "reclaimed", "previous_agent_id", "stuck_for_ms", "cancelled_by",
  "reason", "persistent", "persisted", "children", "strategy", "fork_mode", "inbox_id", "_trigger_source",
]);

type Select = ((id: string) => void) | undefined;

function Chip({ tone, children }: { tone: QueueTone; children: ReactNode }) {
  return <span className={cn("inline-flex items-center rounded px-1.5 py-0.5 text-xs font-medium", QUEUE_TONE_CLASS[tone])}>{children}</span>;
}

function IdButton({ id, onSelect, prefix }: { id: string; onSelect: Select; prefix?: string }) {
  return (
    <button type="button" title={id} disabled={!onSelect} onClick={() => onSelect?.(id)} className="font-mono text-xs text-primary disabled:text-muted-foreground">
      {prefix}
      {id.slice(0, 12)}
    </button>
  );
}

function DetailBlock({ detail, onSelect }: { detail: Record<string, unknown>; onSelect: Select }) {
  const d = detail;
  const children = Array.isArray(d.children) ? d.children.filter((c): c is string => typeof c === "string") : [];
  const extra = Object.fromEntries(Object.entries(d).filter(([k]) => !KNOWN.has(k)));
  const hasExtra = Object.keys(extra).length > 0;
  const shown =
    typeof d.lease_until === "number" || typeof d.attempt === "number" || d.reclaimed === true || typeof d.cancelled_by === "string" ||
    typeof d.reason === "string" || typeof d.inbox_id === "string" || children.length > 0 || hasExtra;
  if (!shown) return null;
  const fork = [d.strategy, d.fork_mode].filter((v) => typeof v === "string").join(", ");
  return (
    <div className="mt-1 space-y-0.5 text-xs text-muted-foreground">
      {typeof d.lease_until === "number" && <div>租约至 {timeOfDay(d.lease_until)}</div>}
      {typeof d.attempt === "number" && (
        <div>
          尝试次数 {d.attempt}
          {typeof d.max_attempts === "number" && `/${d.max_attempts}`}
        </div>
      )}
      {d.reclaimed === true && (
        <Chip tone="brand">
          已重新分配
          {typeof d.previous_agent_id === "string" && ` 前任 ${d.previous_agent_id}`}
          {typeof d.stuck_for_ms === "number" && ` 停滞 ${d.stuck_for_ms}ms`}
        </Chip>
      )}
      {typeof d.cancelled_by === "string" && <div>取消者 {d.cancelled_by}</div>}
      {typeof d.reason === "string" && <div>原因：{maskSecrets(d.reason)}</div>}
      {typeof d.inbox_id === "string" && <Chip tone="brand">收件箱：{d.inbox_id}</Chip>}
      {children.length > 0 && (
        <div className="flex flex-wrap items-center gap-1">
          <span>
            派生 {children.length} 个子任务{fork && `（${fork}）`}：
          </span>
          {children.map((c) => (
            <IdButton key={c} id={c} onSelect={onSelect} />
          ))}
        </div>
      )}
      {hasExtra && <pre className="whitespace-pre-wrap break-all">{maskSecrets(JSON.stringify(extra, null, 2))}</pre>}
    </div>
  );
}

function EventRow({ event, last, onSelect }: { event: DispatchEvent; last: boolean; onSelect: Select }) {
  const tone = stateTone(event.state);
  return (
    <li className="relative flex gap-2 pb-3" data-testid="timeline-event">
      <div className="flex flex-col items-center">
        <span className={cn("mt-1 size-2.5 rounded-full", QUEUE_TONE_CLASS[tone])} />
        {!last && <span className="w-px flex-1 bg-border" />}
      </div>
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2 text-sm">
          <Chip tone={tone}>{stateWord(event.state)}</Chip>
          <span className="font-mono text-xs text-muted-foreground">{timeOfDay(event.ts_ms)}</span>
          {event.agent_id && <span className="text-xs">→ {event.agent_id}</span>}
        </div>
        {event.detail && Object.keys(event.detail).length > 0 && <DetailBlock detail={event.detail} onSelect={onSelect} />}
      </div>
    </li>
  );
}

export function TaskTimeline({ events, onSelect }: { events: DispatchEvent[]; onSelect?: (id: string) => void }) {
  if (events.length === 0) return null;
  return (
    <ol>
      {events.map((e, i) => (
        <EventRow key={e.id ?? `${e.dispatch_id}-${i}`} event={e} last={i === events.length - 1} onSelect={onSelect} />
      ))}
    </ol>
  );
}

function Node({ node, depth, onSelect }: { node: TraceNode; depth: number; onSelect: Select }) {
  return (
    <div style={{ marginLeft: depth > 0 ? 24 : 0 }} data-testid="trace-node">
      <IdButton id={node.dispatchId} onSelect={onSelect} prefix={depth > 0 ? "└─ " : undefined} />
      <div className="ml-1 border-l border-border pl-3 pt-1">
        <TaskTimeline events={node.events} onSelect={onSelect} />
      </div>
      {node.children.map((c) => (
        <Node key={c.dispatchId} node={c} depth={depth + 1} onSelect={onSelect} />
      ))}
    </div>
  );
}

export function TraceTree({ events, onSelect }: { events: DispatchEvent[]; onSelect?: (id: string) => void }) {
  return (
    <div>
      {traceTree(events).map((n) => (
        <Node key={n.dispatchId} node={n} depth={0} onSelect={onSelect} />
      ))}
    </div>
  );
}
