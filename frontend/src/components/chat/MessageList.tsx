// The conversation column: virtualised messages, the text still streaming, what the
// agent is doing now, and the blocks that need the user (approvals, a failed turn).
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowDown, Bot, ChevronDown, ChevronRight, Info, Loader2, Sparkles } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { CopyButton } from "@/components/markdown/CopyButton";
import { MarkdownContent } from "@/components/markdown/MarkdownContent";
import { randomUuid } from "@/lib/ids";
import { cn } from "@/lib/utils";
import { useChat, useConversationField } from "@/stores/useChat";
import type { ChatMessage, ChatToolCall, PendingAttachment } from "@/stores/useChatTypes";
import { useToolLabels } from "@/stores/useChatToolLabels";
import { ConversationApprovals } from "./ApprovalControls";
import {
  FILE_WRITING_TOOLS,
  savedFilesInOutput,
  summarizeContent,
  summarizeToolCalls,
  toolCallStats,
  ToolCallRow,
  toolDisplayName,
  WORKSPACE_TOOLS,
  workspaceFilesInOutput,
} from "./PreviewPanel";
import type { PreviewTarget } from "./previewTypes";
import { FileTile, ImageTile, localFileUrl, PastedTile } from "./Tiles";

export const FOLLOW_THRESHOLD_PX = 160;
const USER_SCROLL_GRACE_MS = 1200;
const OLDER_TRIGGER_PX = 80;

// ---- message helpers ----

const UPLOAD_SUMMARY = /\n\n我上传了\d+个文件：\n[\s\S]*$/;

export function stripUploadSummary(content: string): string {
  return content.replace(UPLOAD_SUMMARY, "");
}

interface SummaryItem {
  kind: "image" | "file";
  name: string;
  ref: string;
}

/** The attachments a back-end upload summary names (messages that carry no attachment records). */
export function parseUploadSummary(content: string): SummaryItem[] {
  const m = UPLOAD_SUMMARY.exec(content);
  if (!m) return [];
  const out: SummaryItem[] = [];
  for (const line of m[0].split("\n")) {
    const hit = /^(图片|文件) (.+?)：(.+)$/.exec(line.trim());
    if (hit) out.push({ kind: hit[1] === "图片" ? "image" : "file", name: hit[2], ref: hit[3].trim() });
  }
  return out;
}

export function timeDividerText(ts: string, now = new Date()): string {
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return "";
  const sameDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (sameDay(d, now)) return d.toLocaleTimeString("zh-CN", { hour: "2-digit", minute: "2-digit" });
  const y = new Date(now);
  y.setDate(now.getDate() - 1);
  if (sameDay(d, y)) return "昨天";
  if (d.getFullYear() === now.getFullYear()) return d.toLocaleDateString("zh-CN", { month: "long", day: "numeric" });
  return d.toLocaleDateString("zh-CN", { year: "numeric", month: "long", day: "numeric" });
}

export function needsDivider(msg: ChatMessage, prev: ChatMessage | undefined, isFirst: boolean, hasOlder: boolean): boolean {
  if (!prev) return isFirst && !hasOlder;
  const a = new Date(prev.timestamp);
  const b = new Date(msg.timestamp);
  if (Number.isNaN(a.getTime()) || Number.isNaN(b.getTime())) return false;
  if (a.toDateString() !== b.toDateString()) return true;
  return b.getTime() - a.getTime() > 30 * 60_000;
}

const ATTACH_MARKER = /\[Attached (image|file):[^\]]+\]/;
const DATA_URL = /data:[\w/+.-]+;base64,[A-Za-z0-9+/=]{20,}/;

/** The last user message as pending attachments and text, for "重试". */
export function retryPayload(m: ChatMessage): { text: string; attachments: PendingAttachment[] } {
  const stripped = stripUploadSummary(m.content);
  const text = stripped.trim() ? stripped : m.content;
  const now = Date.now();
  const attachments: PendingAttachment[] = [
    ...(m.attachedFiles ?? []).map((f) => ({
      id: randomUuid(),
      fileName: f.fileName,
      mimeType: f.mimeType || "application/octet-stream",
      mediaType: f.mediaType,
      status: "done" as const,
      addedAt: now,
      localPath: f.localPath,
      url: f.cosUrl || undefined,
      size: f.size,
      preview: f.preview,
      dataUrl: f.dataUrl,
      vaultFileId: f.vaultFileId,
      vaultDisplayPath: f.vaultDisplayPath,
      addToKb: f.addToKb,
    })),
    ...(m.pastedTexts ?? []).map((p) => ({
      id: randomUuid(),
      fileName: "Pasted content",
      mimeType: "text/plain",
      mediaType: "pasted" as const,
      status: "done" as const,
      addedAt: now,
      text: p.text,
      preview: p.text.slice(0, 500),
    })),
  ];
  return { text: m.attachedFiles?.length || m.pastedTexts?.length ? text : m.content, attachments };
}

// ---- rows ----

const AgentGlyph = () => (
  <span className="mt-0.5 flex size-6 shrink-0 items-center justify-center rounded-full bg-brand/10 text-brand">
    <Bot className="size-3.5" aria-hidden />
  </span>
);

export function ReasoningToggle({ text, streaming }: { text: string; streaming?: boolean }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  useLayoutEffect(() => {
    if (open && stick.current && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [text, open]);
  const lines = text.split("\n").filter((l) => l.trim() !== "").length;
  return (
    <div className="text-xs text-muted-foreground">
      <button type="button" onClick={() => setOpen((v) => !v)} className="inline-flex items-center gap-1 hover:text-foreground">
        <Sparkles className={cn("size-3.5", streaming && "animate-pulse")} aria-hidden />
        {open ? <ChevronDown className="size-3" /> : <ChevronRight className="size-3" />}
        {streaming ? "模型推理中..." : open ? "收起模型推理" : `查看模型推理 · ${lines} 行 / ${Array.from(text).length} 字`}
      </button>
      {open && (
        <div
          ref={box}
          onScroll={(e) => {
            const el = e.currentTarget;
            stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 24;
          }}
          className="mt-1 max-h-40 overflow-auto whitespace-pre-wrap rounded border-l-2 border-border pl-2 italic"
        >
          {text}
        </div>
      )}
    </div>
  );
}

function UserRow({ m, onPreview }: { m: ChatMessage; onPreview: (t: PreviewTarget) => void }) {
  const hasRecords = !!(m.attachedFiles?.length || m.pastedTexts?.length);
  const text = hasRecords ? stripUploadSummary(m.content) : m.content;
  const fromSummary = hasRecords ? [] : parseUploadSummary(m.content);
  const shownText = hasRecords ? text : fromSummary.length ? stripUploadSummary(m.content) : m.content;
  const tiles = [
    ...(m.attachedFiles ?? []).map((f, i) =>
      f.isImage ? (
        <ImageTile key={`f${i}`} name={f.fileName} src={f.dataUrl || (f.localPath ? localFileUrl(f.localPath) : f.cosUrl)} onPreview={onPreview} />
      ) : (
        <FileTile
          key={`f${i}`}
          name={f.fileName}
          bytes={f.size}
          vaultFileId={f.vaultFileId}
          vaultDisplayPath={f.vaultDisplayPath}
          vaultImportError={f.vaultImportError}
          onClick={() => onPreview({ type: "file", title: f.fileName, content: f.preview, fileUrl: f.localPath ? localFileUrl(f.localPath) : f.cosUrl || undefined, mimeType: f.mimeType })}
        />
      ),
    ),
    ...(m.pastedTexts ?? []).map((p) => <PastedTile key={p.id} text={p.text} sizeBytes={p.byteSize} lineCount={p.lineCount} onPreview={onPreview} />),
    ...fromSummary.map((s, i) =>
      s.kind === "image" ? (
        <ImageTile key={`s${i}`} name={s.name} src={s.ref} onPreview={onPreview} />
      ) : (
        <FileTile key={`s${i}`} name={s.name} onClick={() => onPreview({ type: "file", title: s.name, fileUrl: s.ref })} />
      ),
    ),
  ];
  return (
    <div className="flex flex-col items-end gap-1.5">
      {tiles.length > 0 && <div className={cn("flex max-w-full flex-wrap justify-end gap-2", shownText.trim() && "pb-0.5")}>{tiles}</div>}
      {shownText.trim() !== "" && <div className="max-w-[85%] whitespace-pre-wrap break-words rounded-2xl bg-brand/10 px-3.5 py-2 text-sm">{shownText}</div>}
    </div>
  );
}

const durationText = (m: ChatMessage) => (typeof m.meta?.duration_ms === "number" ? `${(m.meta.duration_ms / 1000).toFixed(1)}s` : null);

function AssistantRow({ m }: { m: ChatMessage }) {
  const d = durationText(m);
  if (m.status === "failed") {
    return (
      <div className="ml-8 rounded-lg border border-destructive/30 bg-destructive/5 px-3 py-2 text-sm text-destructive" data-testid="failed-mark">
        <FailureText text={m.content} />
      </div>
    );
  }
  return (
    <div className="group space-y-1.5">
      {m.reasoningContent && <ReasoningToggle text={m.reasoningContent} />}
      {m.content.trim() !== "" && (
        <div className="flex gap-2">
          <AgentGlyph />
          <MarkdownContent content={m.content} className="min-w-0 flex-1" />
        </div>
      )}
      {m.status === "interrupted" && (
        <div className="pl-8 text-xs text-muted-foreground" data-testid="interrupted-mark">
          回复已中断 · 以上为中断前已生成的内容
        </div>
      )}
      {m.status === "stopped" && (
        <div className="pl-8 text-xs text-muted-foreground" data-testid="stopped-mark">
          {m.content.trim() ? "已停止 · 以上为停止前已生成的内容" : "已停止"}
        </div>
      )}
      <div className="flex items-center gap-2 pl-8 text-xs text-muted-foreground">
        <CopyButton text={m.content} />
        {d && <span>{d}</span>}
      </div>
    </div>
  );
}

function artifactChips(calls: ChatToolCall[], onPreview: (t: PreviewTarget) => void) {
  const ws = new Map<string, { taskId: string; key: string; version: number; ext: string }>();
  const saved = new Map<string, string>();
  for (const c of calls) {
    if (c.status !== "completed") continue;
    if (WORKSPACE_TOOLS.has(c.toolName)) {
      for (const f of workspaceFilesInOutput(c.output)) {
        const id = `${f.taskId}|${f.key}`;
        const cur = ws.get(id);
        if (!cur || cur.version < f.version) ws.set(id, f);
      }
    }
    if (FILE_WRITING_TOOLS.has(c.toolName)) for (const f of savedFilesInOutput(c.output)) saved.set(f.savedPath, f.name);
  }
  const chips = [
    ...[...ws.values()].map((f) => {
      const label = f.key.includes(".") ? f.key : `${f.key}.${f.ext}`;
      return (
        <button
          key={`w${f.taskId}${f.key}`}
          type="button"
          title={`AI 生成的文件 ${f.key} v${f.version},点击在右侧预览`}
          onClick={() => onPreview({ type: "file", title: label, wsFile: { taskId: f.taskId, key: f.key, version: f.version } })}
          className="rounded-full border border-border bg-white px-2 py-0.5 text-xs hover:bg-muted"
        >
          {label} v{f.version}
        </button>
      );
    }),
    ...[...saved.entries()].map(([path, name]) => (
      <button
        key={`s${path}`}
        type="button"
        title={`AI 写入的会话文件 ${name},点击在右侧预览`}
        onClick={() => onPreview({ type: "file", title: name, fileUrl: localFileUrl(path) })}
        className="rounded-full border border-border bg-white px-2 py-0.5 text-xs hover:bg-muted"
      >
        {name}
      </button>
    )),
  ];
  return chips.length ? <div className="flex flex-wrap gap-1.5 pl-1">{chips}</div> : null;
}

export function ToolCallTurn({ m, conversationId, onPreview }: { m: ChatMessage; conversationId?: string | null; onPreview: (t: PreviewTarget) => void }) {
  useToolLabels((s) => s.labels);
  const calls = m.toolCalls ?? [];
  const stats = toolCallStats(calls);
  const [open, setOpen] = useState(stats.needsAttention);
  useEffect(() => {
    if (stats.needsAttention) setOpen(true);
  }, [stats.needsAttention]);
  const summary = summarizeContent(m.content) ?? (calls.length ? summarizeToolCalls(calls) : "处理中…");
  const tone = stats.error ? "border-destructive/30" : stats.approval ? "border-warning/40" : "border-border";
  const d = durationText(m);
  let badge;
  if (stats.running) badge = <span className="inline-flex items-center gap-1 text-warning"><Loader2 className="size-3 animate-spin" />{stats.running}</span>;
  else if (stats.error) badge = <span className="text-destructive">{stats.error}</span>;
  else if (stats.approval) badge = <span className="text-warning">{stats.approval}</span>;
  else badge = <span className="text-success">{stats.completed}/{stats.total}</span>;
  return (
    <div className="group space-y-1.5">
      <button type="button" onClick={() => setOpen((v) => !v)} className="flex w-full items-center gap-2 text-left text-sm">
        {open ? <ChevronDown className="size-4 shrink-0" /> : <ChevronRight className="size-4 shrink-0" />}
        <span className="min-w-0 flex-1 truncate">{summary}</span>
        {stats.totalDurationMs > 0 && <span className="text-xs text-muted-foreground">{(stats.totalDurationMs / 1000).toFixed(1)}s</span>}
        <span className="rounded-full bg-muted px-2 text-xs" data-testid="turn-badge">{badge}</span>
      </button>
      {open && (
        <div className={cn("space-y-2 rounded-lg border p-2", tone)}>
          {m.reasoningContent && <ReasoningToggle text={m.reasoningContent} />}
          {m.content.trim() !== "" && <MarkdownContent content={m.content} />}
          {calls.map((c) => (
            <ToolCallRow key={c.callId} call={c} conversationId={conversationId} />
          ))}
          <div className="flex items-center gap-2 text-xs text-muted-foreground">
            <CopyButton text={m.content} />
            {d && <span>{d}</span>}
          </div>
        </div>
      )}
      {artifactChips(calls, onPreview)}
    </div>
  );
}

function SystemRow({ m }: { m: ChatMessage }) {
  if (ATTACH_MARKER.test(m.content)) return null;
  return (
    <div className="flex justify-center">
      <span className="inline-flex max-w-[90%] items-center gap-1 rounded-full bg-muted px-3 py-1 text-xs text-muted-foreground">
        <Info className="size-3.5 shrink-0" aria-hidden />
        <span className="truncate">{DATA_URL.test(m.content) ? "已添加附件" : m.content}</span>
      </span>
    </div>
  );
}

interface RowProps {
  m: ChatMessage;
  prevTimestamp?: string;
  showDivider: boolean;
  conversationId?: string | null;
  onPreview: (t: PreviewTarget) => void;
}

export const MessageRow = memo(function MessageRow({ m, showDivider, conversationId, onPreview }: RowProps) {
  let body;
  if (m.role === "user") body = <UserRow m={m} onPreview={onPreview} />;
  else if (m.role === "system") body = <SystemRow m={m} />;
  else if (m.toolCalls?.length) body = <ToolCallTurn m={m} conversationId={conversationId} onPreview={onPreview} />;
  else body = <AssistantRow m={m} />;
  return (
    <div className="pb-4">
      {showDivider && <div className="mb-3 text-center text-[11px] text-muted-foreground">{timeDividerText(m.timestamp)}</div>}
      {body}
    </div>
  );
});

// ---- live rows ----

function StreamingRow({ conversationId }: { conversationId?: string | null }) {
  const text = useConversationField(conversationId, "streamingText");
  const reasoning = useConversationField(conversationId, "reasoningText");
  if (!text && !reasoning) return null;
  return (
    <div className="space-y-1.5 pb-4">
      {reasoning && <ReasoningToggle text={reasoning} streaming />}
      {text && (
        <div className="flex gap-2">
          <AgentGlyph />
          <MarkdownContent content={text} className="streaming-md min-w-0 flex-1" />
        </div>
      )}
    </div>
  );
}

export function activityLabel(activity: string | null | undefined): { text: string; title?: string } {
  if (!activity) return { text: "正在运行…" };
  if (activity === "preparing LLM call" || activity === "calling LLM") return { text: "正在思考…" };
  const m = /^executing (\S+)(?: \((.*)\))?$/.exec(activity);
  if (m) return { text: `正在调用 ${toolDisplayName(m[1])}${m[2] ? ` · ${m[2]}` : ""}` };
  return { text: "正在运行…", title: activity };
}

function ActivityRow({ conversationId }: { conversationId?: string | null }) {
  const status = useConversationField(conversationId, "status");
  const turn = useConversationField(conversationId, "turnState");
  useToolLabels((s) => s.labels);
  if (status !== "running") return null;
  const label = activityLabel(turn?.activity);
  return (
    <div className="flex items-center gap-2 pb-4 pl-1 text-xs text-muted-foreground" title={label.title}>
      <span className="inline-flex gap-0.5" aria-label="正在运行">
        {[0, 1, 2].map((i) => (
          <span key={i} className="size-1.5 animate-bounce rounded-full bg-brand" style={{ animationDelay: `${i * 120}ms` }} />
        ))}
      </span>
      {label.text}
    </div>
  );
}

const SETTINGS_MODELS = "设置 → 模型";

/** A failure text with its "设置 → 模型" turned into a link to the model settings. */
export function FailureText({ text }: { text: string }) {
  const navigate = useNavigate();
  const parts = text.split(SETTINGS_MODELS);
  return (
    <span className="whitespace-pre-wrap break-words">
      {parts.map((p, i) => (
        <span key={i}>
          {p}
          {i < parts.length - 1 && (
            <button type="button" className="font-medium underline underline-offset-2" onClick={() => navigate("/settings/models")} data-testid="settings-models-link">
              {SETTINGS_MODELS}
            </button>
          )}
        </span>
      ))}
    </span>
  );
}

/** "可于 10:31:05 后重试（还需 12 秒）" while the model rests; nothing once it may be used. */
export function retryHint(retryAt: number | null, now: number): string | null {
  if (retryAt === null || retryAt <= now) return null;
  const at = new Date(retryAt).toLocaleTimeString("zh-CN", { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
  return `可于 ${at} 后重试（还需 ${Math.ceil((retryAt - now) / 1000)} 秒）`;
}

function RetryHint({ retryAt }: { retryAt: number | null }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (retryAt === null || retryAt <= Date.now()) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [retryAt]);
  const hint = retryHint(retryAt, now);
  return hint ? (
    <div className="mt-0.5 text-xs" data-testid="retry-hint">
      {hint}
    </div>
  ) : null;
}

function FailureBanner({ conversationId, messages }: { conversationId?: string | null; messages: ChatMessage[] }) {
  const status = useConversationField(conversationId, "status");
  const error = useConversationField(conversationId, "errorMessage");
  const retryAt = useConversationField(conversationId, "retryAt");
  const key = conversationId ?? "__draft__";
  if (!((status === "failed" && error) || status === "cancelled")) return null;
  const cancelled = status === "cancelled";
  const retry = () => {
    const last = [...messages].reverse().find((m) => m.role === "user");
    if (!last) return;
    const { text, attachments } = retryPayload(last);
    void useChat.getState().send(conversationId ?? null, text, attachments, { retry: true });
  };
  return (
    <div
      className={cn("mb-4 flex items-center gap-2 rounded-lg border px-3 py-2 text-sm", cancelled ? "border-border bg-muted" : "border-destructive/30 bg-destructive/5 text-destructive")}
      data-testid="failure-banner"
    >
      <div className="min-w-0 flex-1">
        {cancelled ? "已停止 · 可重试原问题与附件" : <FailureText text={error ?? ""} />}
        {!cancelled && <RetryHint retryAt={retryAt} />}
      </div>
      <button type="button" onClick={retry} className="rounded border border-border bg-white px-2 py-0.5 text-xs text-foreground hover:bg-muted">
        重试
      </button>
      <button type="button" onClick={() => useChat.getState().forceReset(key)} className="rounded px-2 py-0.5 text-xs text-foreground hover:bg-white">
        {cancelled ? "继续对话" : "关闭"}
      </button>
    </div>
  );
}

/** The warning that the agent announced work without doing it; shown above the composer. */
export function NarrationWarning({ conversationId }: { conversationId?: string | null }) {
  const stuck = useConversationField(conversationId, "narrationStuck");
  const status = useConversationField(conversationId, "status");
  if (!stuck || status === "running" || !conversationId) return null;
  const clear = () => {
    useChat.setState((s) => {
      const cur = s.conversationStates[conversationId];
      return cur ? { conversationStates: { ...s.conversationStates, [conversationId]: { ...cur, narrationStuck: null } } } : {};
    });
  };
  return (
    <div className="mx-auto mb-2 w-full max-w-[720px] rounded-lg border border-warning/40 bg-warning/5 p-3 text-sm">
      <div className="font-medium">Agent 似乎说要做但没动手</div>
      <div className="mt-1 line-clamp-2 text-muted-foreground">“{stuck.snippet}”</div>
      <div className="mt-1 text-xs">
        触发关键词：<code>{stuck.triggerKeyword}</code>
      </div>
      <div className="mt-2 flex gap-2">
        <button
          type="button"
          onClick={() => {
            clear();
            void useChat.getState().send(conversationId, "继续");
          }}
          className="rounded bg-brand px-3 py-1 text-xs text-white"
        >
          继续
        </button>
        <button type="button" onClick={clear} className="rounded border border-border px-3 py-1 text-xs">
          忽略
        </button>
      </div>
    </div>
  );
}

// ---- the list ----

export interface MessageListProps {
  conversationId?: string | null;
  messages: ChatMessage[];
  onPreview: (t: PreviewTarget) => void;
  /** Bumped by the page to make the list follow again (sending, switching). */
  followSignal?: number;
}

export function MessageList({ conversationId, messages: all, onPreview, followSignal }: MessageListProps) {
  // The failure that ended the last turn is shown once, in the banner with "重试".
  const status = useConversationField(conversationId, "status");
  const messages = useMemo(() => {
    const last = all[all.length - 1];
    return status === "failed" && last?.status === "failed" ? all.slice(0, -1) : all;
  }, [all, status]);
  const scrollRef = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const lastUserScroll = useRef(0);
  const programFrames = useRef(0);
  const pending = useRef(false);
  const anchorId = useRef<string | null>(null);
  const [showBottom, setShowBottom] = useState(false);
  const hasMore = useConversationField(conversationId, "hasMore");
  const loadingOlder = useConversationField(conversationId, "isLoadingOlder");
  const streamLen = useConversationField(conversationId, "streamingText").length;
  const reasonLen = useConversationField(conversationId, "reasoningText").length;
  const thinkLen = useConversationField(conversationId, "thinkingText").length;
  const firefox = typeof navigator !== "undefined" && navigator.userAgent.includes("Firefox");

  const virtualizer = useVirtualizer({
    count: messages.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => 140,
    overscan: 8,
    getItemKey: (i) => messages[i]?.id ?? i,
    ...(firefox ? {} : { measureElement: (el: Element) => el.getBoundingClientRect().height }),
  });

  const recompute = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    const gap = el.scrollHeight - el.scrollTop - el.clientHeight;
    following.current = gap < FOLLOW_THRESHOLD_PX;
    setShowBottom(!following.current && el.scrollHeight - el.clientHeight > 200);
  }, []);

  const requestScroll = useCallback((force: boolean) => {
    if (!force && (Date.now() - lastUserScroll.current < USER_SCROLL_GRACE_MS || !following.current)) return;
    if (pending.current) return;
    pending.current = true;
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        pending.current = false;
        const el = scrollRef.current;
        if (!el) return;
        programFrames.current = 2;
        el.scrollTop = el.scrollHeight;
        requestAnimationFrame(() => requestAnimationFrame(() => (programFrames.current = 0)));
      }),
    );
  }, []);

  const tryLoadOlder = useCallback(() => {
    const el = scrollRef.current;
    if (!el || !conversationId || el.scrollTop > OLDER_TRIGGER_PX) return;
    const st = useChat.getState().conversationStates[conversationId];
    if (!st?.hasMore || st.isLoadingOlder) return;
    anchorId.current = st.messages[0]?.id ?? null;
    void useChat.getState().loadOlder(conversationId);
  }, [conversationId]);

  const onScroll = useCallback(() => {
    if (programFrames.current > 0) return;
    recompute();
    tryLoadOlder();
  }, [recompute, tryLoadOlder]);

  const onUserScroll = useCallback(() => {
    lastUserScroll.current = Date.now();
    recompute();
  }, [recompute]);

  // Keep the previously first message at the top after an older page arrived.
  useEffect(() => {
    const id = anchorId.current;
    if (!id || loadingOlder) return;
    const idx = messages.findIndex((m) => m.id === id);
    anchorId.current = null;
    if (idx <= 0) return;
    requestAnimationFrame(() => requestAnimationFrame(() => virtualizer.scrollToIndex(idx, { align: "start" })));
  }, [messages, loadingOlder, virtualizer]);

  useEffect(() => {
    if (!anchorId.current) requestScroll(false);
  }, [messages, streamLen, reasonLen, thinkLen, requestScroll]);

  useEffect(() => {
    following.current = true;
    requestScroll(true);
  }, [conversationId, followSignal, requestScroll]);

  const onApprovalCount = useCallback(
    (n: number) => {
      if (n > 0 && following.current) requestScroll(false);
    },
    [requestScroll],
  );

  const items = virtualizer.getVirtualItems();
  const divider = useMemo(() => messages.map((m, i) => needsDivider(m, messages[i - 1], i === 0, hasMore)), [messages, hasMore]);
  return (
    <div className="relative min-h-0 flex-1">
      <div ref={scrollRef} onScroll={onScroll} onWheel={onUserScroll} onTouchMove={onUserScroll} className="h-full overflow-y-auto" data-testid="message-scroll">
        <div className="mx-auto w-full max-w-[720px] px-4 py-6">
          {(hasMore || loadingOlder) && (
            <div className="mb-3 flex justify-center text-xs text-muted-foreground">
              {loadingOlder ? (
                <span className="inline-flex items-center gap-1">
                  <Loader2 className="size-3 animate-spin" />
                  加载更早消息…
                </span>
              ) : (
                <button type="button" className="text-brand hover:underline" onClick={() => conversationId && void useChat.getState().loadOlder(conversationId)}>
                  加载更早消息
                </button>
              )}
            </div>
          )}
          <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
            {items.map((v) => {
              const m = messages[v.index];
              return (
                <div key={v.key} data-index={v.index} ref={virtualizer.measureElement} style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${v.start}px)` }}>
                  <MessageRow m={m} prevTimestamp={messages[v.index - 1]?.timestamp} showDivider={divider[v.index]} conversationId={conversationId} onPreview={onPreview} />
                </div>
              );
            })}
          </div>
          <StreamingRow conversationId={conversationId} />
          <ActivityRow conversationId={conversationId} />
          <FailureBanner conversationId={conversationId} messages={messages} />
          {conversationId && <ConversationApprovals conversationId={conversationId} onCountChange={onApprovalCount} />}
        </div>
      </div>
      {showBottom && (
        <button
          type="button"
          onClick={() => {
            following.current = true;
            setShowBottom(false);
            requestScroll(true);
          }}
          className="absolute bottom-3 right-4 flex size-9 items-center justify-center rounded-full border border-border bg-white shadow"
          title="回到底部"
          aria-label="回到底部"
        >
          <ArrowDown className="size-4" />
        </button>
      )}
    </div>
  );
}
