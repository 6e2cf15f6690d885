// How full the model's context window is for one conversation, from the back-end's
// snapshots ("ctx.subscribe" answer and "ContextWindowUpdated" events).
import { useCallback, useEffect, useRef, useState } from "react";
import { useDismiss } from "@/components/chat/useDismiss";
import { wsClient } from "@/lib/wsClient";
import { formatTokens } from "./chatTime";

interface Item {
  label: string;
  tokens: number;
}

export interface ContextSnapshot {
  contextWindow?: number;
  usedTokens?: number;
  pct?: number;
  model?: string;
  role?: string;
  sessionUsed?: number;
  lastTurn?: { prompt?: number; completion?: number };
  compaction?: { tokenThreshold?: number | null; uncompactedTokens?: number; willCompactSoon?: boolean };
  breakdown?: {
    history?: number;
    system?: number;
    tools?: number;
    skills?: number;
    memory?: number;
    systemItems?: Item[];
    toolsItems?: Item[];
    skillsItems?: Item[];
    memoryItems?: Item[];
  };
}

export function dotColor(pctRounded: number): string {
  if (pctRounded >= 90) return "#ef4444";
  if (pctRounded >= 70) return "#f59e0b";
  return "#ff9933";
}

export function shareText(tokens: number, window: number): string {
  if (!window) return "0%";
  const share = (tokens / window) * 100;
  if (tokens > 0 && share < 0.05) return "<0.1%";
  return `${share.toFixed(1)}%`;
}

const PARTS = [
  { key: "history", items: null, name: "消息", color: "#ff9933" },
  { key: "system", items: "systemItems", name: "系统提示", color: "#6366f1" },
  { key: "tools", items: "toolsItems", name: "工具", color: "#14b8a6" },
  { key: "skills", items: "skillsItems", name: "技能", color: "#a855f7" },
  { key: "memory", items: "memoryItems", name: "记忆召回", color: "#0ea5e9" },
] as const;

/** Subscribes to one conversation's snapshots; null until the first arrives. */
export function useContextSnapshot(conversationId: string | null | undefined): ContextSnapshot | null {
  const [snap, setSnap] = useState<ContextSnapshot | null>(null);
  useEffect(() => {
    setSnap(null);
    if (!conversationId) return;
    let live = true;
    const subscribe = () => {
      wsClient
        .send<{ conversationId?: string; snapshot?: ContextSnapshot }>("ctx.subscribe", { conversationId })
        .then((r) => {
          if (live && r?.snapshot && (!r.conversationId || r.conversationId === conversationId)) setSnap(r.snapshot);
        })
        .catch(() => {
          // The indicator keeps what it shows.
        });
    };
    subscribe();
    const off = wsClient.subscribeMany([
      ["_connected", subscribe],
      [
        "ContextWindowUpdated",
        (p: { conversationId?: string; snapshot?: ContextSnapshot }) => {
          if (live && p?.conversationId === conversationId && p.snapshot) setSnap(p.snapshot);
        },
      ],
    ]);
    return () => {
      live = false;
      off();
    };
  }, [conversationId]);
  return snap;
}

export function ContextWindowIndicator({ conversationId }: { conversationId?: string | null }) {
  const snap = useContextSnapshot(conversationId);
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useDismiss(box, open, useCallback(() => setOpen(false), []));
  if (!snap || !snap.contextWindow) return null;
  const window = snap.contextWindow;
  const used = snap.usedTokens ?? 0;
  const p = Math.round((snap.pct ?? 0) * 100);
  const color = dotColor(p);
  const threshold = snap.compaction?.tokenThreshold ?? null;
  const marker = threshold ? Math.min(100, (threshold / window) * 100) : null;
  const b = snap.breakdown;
  const turnIn = snap.lastTurn?.prompt ?? 0;
  const turnOut = snap.lastTurn?.completion ?? 0;
  return (
    <div className="relative" ref={box}>
      <button
        type="button"
        onClick={() => setOpen((v) => !v)}
        title={`上下文窗口 ${p}% · ${formatTokens(used)} / ${formatTokens(window)} · 点击查看明细`}
        className="group inline-flex items-center gap-1 rounded px-1.5 py-0.5 hover:bg-muted"
        data-testid="ctx-indicator"
      >
        <span className="size-2 rounded-full" style={{ background: color }} data-testid="ctx-dot" />
        <span>{p}%</span>
        <span className="hidden group-hover:inline">
          {formatTokens(used)} / {formatTokens(window)}
        </span>
      </button>
      {open && (
        <div className="absolute bottom-full right-0 z-30 mb-1 w-72 rounded-lg border border-border bg-white p-3 text-xs text-foreground shadow-lg">
          <div className="flex items-center justify-between font-medium">
            <span>上下文窗口</span>
            <span>
              {formatTokens(used)} / {formatTokens(window)} · {p}%
            </span>
          </div>
          <div className="relative mt-2 flex h-2 overflow-hidden rounded bg-muted">
            {b ? (
              PARTS.map((part) => {
                const tokens = Number(b[part.key]) || 0;
                if (tokens <= 0) return null;
                return <span key={part.key} style={{ width: `${(tokens / window) * 100}%`, minWidth: 3, background: part.color }} />;
              })
            ) : (
              <span style={{ width: `${Math.min(100, p)}%`, background: color }} />
            )}
            {marker !== null && <span title="自动压缩水位" className="absolute top-0 h-full w-px bg-foreground" style={{ left: `${marker}%` }} />}
          </div>
          {b ? (
            <div className="mt-2 space-y-1">
              {PARTS.map((part) => {
                const tokens = Number(b[part.key]) || 0;
                const items = part.items ? (b[part.items] ?? []) : [];
                return (
                  <details key={part.key} className="group/legend">
                    <summary className="flex cursor-pointer list-none items-center gap-2">
                      <span className="size-2 rounded-sm" style={{ background: part.color }} />
                      <span className="flex-1">{part.name}</span>
                      <span>{formatTokens(tokens)}</span>
                      <span className="w-12 text-right text-muted-foreground">{shareText(tokens, window)}</span>
                    </summary>
                    {items.length > 0 && (
                      <div className="ml-4 mt-1 space-y-0.5 text-muted-foreground">
                        {items.map((it, i) => (
                          <div key={i} className="flex justify-between">
                            <span className="truncate">{it.label}</span>
                            <span>{formatTokens(it.tokens)}</span>
                          </div>
                        ))}
                      </div>
                    )}
                  </details>
                );
              })}
              <div className="flex items-center gap-2">
                <span className="size-2 rounded-sm bg-muted" />
                <span className="flex-1">剩余空间</span>
                <span>{formatTokens(Math.max(0, window - used))}</span>
                <span className="w-12 text-right text-muted-foreground">{shareText(Math.max(0, window - used), window)}</span>
              </div>
            </div>
          ) : (
            <div className="mt-2 text-muted-foreground">分项明细(消息/系统提示/工具/技能/记忆)将在本会话下一轮对话后显示</div>
          )}
          <div className="mt-2 text-muted-foreground">
            {snap.model}
            {snap.role ? ` · ${snap.role}` : ""}
          </div>
          <div className="my-2 h-px bg-border" />
          <div className="font-medium">本会话用量</div>
          <div className="mt-1 flex justify-between">
            <span>累计 tokens</span>
            <span>{formatTokens(snap.sessionUsed)}</span>
          </div>
          {(turnIn > 0 || turnOut > 0) && (
            <div className="flex justify-between">
              <span>本轮</span>
              <span>
                +{formatTokens(turnIn)} in · +{formatTokens(turnOut)} out
              </span>
            </div>
          )}
          {threshold ? (
            <div className="flex justify-between" title="历史(消息)token 达到阈值时自动压缩,占用随之回落">
              <span>距自动压缩</span>
              <span className={snap.compaction?.willCompactSoon ? "text-warning" : undefined}>
                {formatTokens(snap.compaction?.uncompactedTokens)} / {formatTokens(threshold)}
              </span>
            </div>
          ) : null}
        </div>
      )}
    </div>
  );
}
