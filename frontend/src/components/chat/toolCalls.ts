// What the message list reads out of tool calls: counts, one-line summaries, files
// named in outputs, partial failures and dispatch ids.
import type { ChatToolCall } from "@/stores/useChatTypes";
import { toolDisplayName } from "@/stores/useChatToolLabels";

export { toolDisplayName };

export interface ToolCallStats {
  running: number;
  completed: number;
  error: number;
  approval: number;
  total: number;
  needsAttention: boolean;
  totalDurationMs: number;
}

export const WORKSPACE_TOOLS = new Set(["task_ops", "workspace_ops", "browser_ops"]);
export const FILE_WRITING_TOOLS = new Set(["file_ops"]);
export const DISPATCHING_TOOLS = new Set(["dispatch_ops", "task_ops", "subagent_ops", "task_dispatch", "workspace_ops"]);

export function toolCallStats(calls: ChatToolCall[] = []): ToolCallStats {
  const s: ToolCallStats = { running: 0, completed: 0, error: 0, approval: 0, total: calls.length, needsAttention: false, totalDurationMs: 0 };
  for (const c of calls) {
    if (c.status === "completed") s.completed++;
    else if (c.status === "error") s.error++;
    else if (c.status === "pending_approval") s.approval++;
    else s.running++;
    if (typeof c.durationMs === "number") s.totalDurationMs += c.durationMs;
  }
  s.needsAttention = s.running + s.error + s.approval > 0;
  return s;
}

/** The `type` of each entry of an `items` argument list. */
export function operationTypes(args: unknown): string[] {
  const items = (args as { items?: unknown })?.items;
  if (!Array.isArray(items)) return [];
  return items.map((i) => (i && typeof i === "object" ? (i as { type?: unknown }).type : undefined)).filter((t): t is string => typeof t === "string");
}

export function summarizeToolCalls(calls: ChatToolCall[]): string {
  if (!calls.length) return "";
  const first = calls[0];
  let text = toolDisplayName(first.toolName);
  const ops = [...new Set(operationTypes(first.args))].slice(0, 3);
  if (ops.length) text += ` · ${ops.join("+")}`;
  if (calls.length > 1) text += ` 等 ${calls.length} 个工具`;
  return text;
}

const SENTENCE_END = /[。！？；]|[.!?](?=\s|$|[\u3000-\u9fff\uff00-\uffef])/;

export function summarizeContent(text: string, limit = 60): string | undefined {
  if (!text) return undefined;
  let t = text.replace(/```[\s\S]*?(```|$)/g, "");
  const line = t.split("\n").find((l) => l.trim() !== "");
  if (!line) return undefined;
  t = line
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/`/g, "")
    .replace(/(\*\*|__|\*|_|~~)/g, "")
    .replace(/^\s*(#{1,6}\s+|[-*+]\s+|\d+\.\s+|>\s*)/, "")
    .trim();
  const end = SENTENCE_END.exec(t);
  if (end) t = t.slice(0, end.index).trim();
  if (!t) return undefined;
  const chars = Array.from(t);
  return chars.length > limit ? `${chars.slice(0, limit).join("")}…` : t;
}

export interface WorkspaceFileRef {
  taskId: string;
  key: string;
  version: number;
  ext: string;
}

const WS_PATH = /"(?:rel_path|abs_path)"\s*:\s*"([^"]*?)([^"/]+)\/(?:files|deliverables)\/([^"/]+)\/v(\d+)\.([A-Za-z0-9]+)"/g;

export function workspaceFilesInOutput(output?: string): WorkspaceFileRef[] {
  if (!output) return [];
  const seen = new Set<string>();
  const out: WorkspaceFileRef[] = [];
  for (const m of output.matchAll(WS_PATH)) {
    const ref = { taskId: m[2], key: m[3], version: Number(m[4]), ext: m[5] };
    const id = `${ref.taskId}|${ref.key}|${ref.version}`;
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(ref);
  }
  return out;
}

export function savedFilesInOutput(output?: string): Array<{ name: string; savedPath: string }> {
  if (!output) return [];
  const seen = new Set<string>();
  const out: Array<{ name: string; savedPath: string }> = [];
  for (const m of output.matchAll(/"saved_path"\s*:\s*"((?:[^"\\]|\\.)*)"/g)) {
    const path = m[1].replace(/\\\\/g, "\\").replace(/\\"/g, '"');
    if (seen.has(path)) continue;
    seen.add(path);
    out.push({ name: path.split(/[\\/]/).pop() || path, savedPath: path });
  }
  return out;
}

/** Number of failed items that an output reports ("applied 3 items, 2 failed"); 0 when none. */
export function partialFailures(output?: string): number {
  const m = /applied\s+\d+\s+items?,\s+(\d+)\s+failed/.exec(output ?? "");
  return m ? Number(m[1]) : 0;
}

export function dispatchIdsInOutput(output?: string): string[] {
  const ids = new Set<string>();
  for (const m of (output ?? "").matchAll(/"(?:dispatch_id|task_id)"\s*:\s*"((?:dsp_|task_)[A-Za-z0-9_]+)"/g)) ids.add(m[1]);
  return [...ids];
}

export const MAX_SECTION_CHARS = 51_200;

export function formatCallDuration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)}ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)}s`;
  return `${Math.floor(ms / 60_000)}m${Math.floor((ms % 60_000) / 1000)}s`;
}
