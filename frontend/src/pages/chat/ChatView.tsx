// The chat page: the conversation and project list on the left, the conversation in
// the middle and a workspace pane on the right.
import { Globe, LayoutPanelLeft, MessagesSquare, PanelRight, Upload, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router";
import { toast } from "sonner";
import { ActionMenu } from "@/components/chat/ActionMenu";
import { ApprovalBanner } from "@/components/chat/ApprovalControls";
import { ChatComposer, type ChatComposerHandle } from "@/components/chat/ChatComposer";
import { FileContentView, isTextFile } from "@/components/chat/FileContentView";
import { MessageList, NarrationWarning } from "@/components/chat/MessageList";
import type { PreviewTarget } from "@/components/chat/previewTypes";
import { localFileUrl } from "@/components/chat/Tiles";
import { FileLinkContext, type FileLinkContextValue } from "@/components/markdown/FileLinkContext";
import { useEscClose } from "@/hooks/useEscClose";
import { useUiState } from "@/hooks/useUiState";
import { ipcBridge, invokeCommand } from "@/lib/baseUrl";
import { readStored } from "@/lib/storage";
import { cn } from "@/lib/utils";
import { wsClient } from "@/lib/wsClient";
import { ensureChatEventStream } from "@/stores/chatEventStream";
import { DRAFT_KEY, isConversationActive, LAST_PROJECT_KEY, useChat } from "@/stores/useChat";
import { intakeLocalPaths } from "@/stores/useChatAttachments";
import type { ChatMessage } from "@/stores/useChatTypes";
import { useToolLabels } from "@/stores/useChatToolLabels";
import { ContextWindowIndicator } from "./ContextWindowIndicator";
import { ConversationList, createProjectFromFolder } from "./ConversationList";
import { useProjects } from "./projects";

export type WorkspacePane = "browser" | "workspace" | "results" | "files" | "preview";

const MIN_CONVERSATION = 520;
const RAIL = 48;
const HANDLE = 5;
const NARROW_PX = 760;
const PANE_MIN: Record<WorkspacePane, number> = { browser: 560, preview: 460, workspace: 280, results: 280, files: 280 };
const WIDTHS = {
  left: { key: "chat:leftPaneWidth", def: 260, min: 200, max: 460 },
  right: { key: "chat:rightPaneWidth", def: 360, min: 280, max: 760 },
  preview: { key: "chat:previewPaneWidth", def: 620, min: 460, max: 1000 },
  browser: { key: "chat:browserPaneWidth", def: 720, min: 560, max: 1100 },
} as const;
const PANE_NAMES: Record<string, string> = { workspace: "当前任务", results: "数据结果", files: "会话文件", preview: "预览", browser: "浏览器" };
const STARTERS = ["总结这份文件的要点", "帮我采集一个网页的商品数据", "查一下我的知识库里关于 ___ 的内容", "写一段面向客户的产品介绍"];
const NO_MESSAGES: ChatMessage[] = [];

const clamp = (v: number, min: number, max: number) => Math.min(max, Math.max(min, v));

/** How the columns share the width when a workspace pane is open (not in the narrow layout). */
export function paneLayout(container: number, listWidth: number, listCollapsed: boolean, pane: WorkspacePane, paneWidth: number) {
  const left = listCollapsed ? RAIL : listWidth + HANDLE;
  if (container - left - HANDLE - paneWidth >= MIN_CONVERSATION) return { foldList: false, overlay: false, paneWidth };
  const room = container - RAIL - HANDLE - MIN_CONVERSATION;
  if (room >= PANE_MIN[pane]) return { foldList: true, overlay: false, paneWidth: Math.min(paneWidth, room) };
  return { foldList: false, overlay: true, paneWidth: Math.min(paneWidth, Math.max(240, container - left)) };
}

// ---- exported pieces used by the frame ----

export function SessionStatusPill({ conversationId }: { conversationId?: string | null; onOpenTasks?: () => void }) {
  const active = useChat((s) => isConversationActive(s.conversationStates[conversationId ?? DRAFT_KEY]));
  if (!active) return null;
  return (
    <span className="inline-flex items-center gap-1 rounded-full bg-success/10 px-2 py-0.5 text-xs text-success">
      <span className="size-1.5 animate-pulse rounded-full bg-success" />
      回复中
    </span>
  );
}

export function BrowserPaneToggle({ open, onToggle, ready }: { open: boolean; onToggle: () => void; ready?: boolean }) {
  return (
    <button
      type="button"
      onClick={onToggle}
      aria-label={ready ? "内置浏览器（已启动）" : "内置浏览器"}
      title={ready ? "内置浏览器已启动 · 点击查看画面 (⌘⇧B)" : "内置浏览器 (⌘⇧B)"}
      className={cn("relative flex size-8 items-center justify-center rounded-md hover:bg-muted", open && "bg-muted text-brand")}
    >
      <Globe className="size-4" />
      {ready && !open && <span className="absolute right-1 top-1 size-1.5 rounded-full bg-success" />}
    </button>
  );
}

export function ChatWorkspaceToggle({ open, pane, onToggle }: { conversationId?: string | null; open: boolean; pane: WorkspacePane | null; onToggle: () => void }) {
  const label = open && pane && pane !== "browser" ? PANE_NAMES[pane] : "工作区";
  return (
    <button type="button" onClick={onToggle} title={open ? "收起工作区" : "打开工作区"} className={cn("inline-flex h-8 items-center gap-1 rounded-md px-2 text-sm hover:bg-muted", open && "bg-muted")}>
      <PanelRight className="size-4" />
      {label}
    </button>
  );
}

// ---- pieces of the page ----

function useContainerWidth(ref: React.RefObject<HTMLDivElement | null>) {
  const [width, setWidth] = useState(1200);
  useEffect(() => {
    const measure = () => ref.current && setWidth(ref.current.getBoundingClientRect().width || window.innerWidth);
    measure();
    window.addEventListener("resize", measure);
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    if (ro && ref.current) ro.observe(ref.current);
    return () => {
      window.removeEventListener("resize", measure);
      ro?.disconnect();
    };
  }, [ref]);
  return width;
}

function DragHandle({ onDrag, onDone }: { onDrag: (clientX: number) => void; onDone: () => void }) {
  const [active, setActive] = useState(false);
  const start = (e: React.MouseEvent) => {
    e.preventDefault();
    setActive(true);
    const prevSelect = document.body.style.userSelect;
    const prevCursor = document.body.style.cursor;
    document.body.style.userSelect = "none";
    document.body.style.cursor = "col-resize";
    const move = (ev: MouseEvent) => onDrag(ev.clientX);
    const up = () => {
      setActive(false);
      document.body.style.userSelect = prevSelect;
      document.body.style.cursor = prevCursor;
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      onDone();
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };
  return <div title="拖动调整宽度" onMouseDown={start} className={cn("w-[5px] shrink-0 cursor-col-resize hover:bg-brand/30", active && "bg-brand/40")} />;
}

function PreviewPane({ target }: { target: PreviewTarget }) {
  if (target.wsFile || target.projectFile) {
    return <div className="p-6 text-sm text-muted-foreground">这类文件的预览在当前版本中暂不可用。</div>;
  }
  if (target.content !== undefined || (target.fileUrl && isTextFile(target.title, target.mimeType))) {
    return <FileContentView name={target.title} mime={target.mimeType} content={target.content} fileUrl={target.fileUrl} maxHeight={100_000} />;
  }
  return <div className="p-6 text-sm text-muted-foreground">该文件暂不支持预览。</div>;
}

function ImageViewer({ target, onClose }: { target: PreviewTarget; onClose: () => void }) {
  useEscClose(onClose);
  return (
    <div role="dialog" aria-label={target.title} className="fixed inset-0 z-50 flex items-center justify-center bg-black/80" onClick={onClose}>
      <img src={target.imageUrl} alt={target.title} className="max-h-[90vh] max-w-[90vw] object-contain" />
      <button type="button" aria-label="关闭" className="absolute right-4 top-4 text-white" onClick={onClose}>
        <X className="size-6" />
      </button>
    </div>
  );
}

function FirstProjectOverlay({ onCreated }: { onCreated: (id: string) => void }) {
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState("");
  const composing = useRef(false);
  const create = async () => {
    const n = name.trim();
    if (!n) return;
    const p = await useProjects.getState().createProject(n);
    if (p) onCreated(p.id);
  };
  return (
    <div className="absolute inset-0 z-20 flex items-center justify-center bg-white/80 backdrop-blur-sm">
      <div className="w-[420px] rounded-2xl border border-border bg-white p-6 shadow-lg">
        <div className="text-lg font-semibold">创建你的第一个项目</div>
        <div className="mt-1 text-sm text-muted-foreground">会话都归属在项目里——项目承载记忆、交付物和定时任务。</div>
        {naming ? (
          <div className="mt-4 space-y-2">
            <input
              autoFocus
              value={name}
              onChange={(e) => setName(e.target.value)}
              placeholder="项目名称,如「市场调研」「日常事务」"
              onCompositionStart={() => (composing.current = true)}
              onCompositionEnd={() => (composing.current = false)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !composing.current && !e.nativeEvent.isComposing) void create();
                if (e.key === "Escape") setNaming(false);
              }}
              className="w-full rounded-md border border-border px-3 py-2 text-sm"
            />
            <div className="flex items-center justify-between">
              <button type="button" onClick={() => setNaming(false)} className="text-xs text-muted-foreground hover:underline">
                ← 返回选择方式
              </button>
              <button type="button" disabled={!name.trim()} onClick={() => void create()} className="rounded-md bg-brand px-3 py-1.5 text-sm text-white disabled:opacity-50">
                创建并开始
              </button>
            </div>
          </div>
        ) : (
          <div className="mt-4 grid gap-2">
            <button
              type="button"
              onClick={() => {
                createProjectFromFolder()
                  .then((p) => p && onCreated(p.id))
                  .catch(() => {});
              }}
              className="rounded-lg border border-border p-3 text-left hover:bg-muted"
            >
              <div className="text-sm font-medium">使用已有文件夹</div>
              <div className="text-xs text-muted-foreground">打开本地路径,交付物直接写入该目录</div>
            </button>
            <button type="button" onClick={() => setNaming(true)} className="rounded-lg border border-border p-3 text-left hover:bg-muted">
              <div className="text-sm font-medium">创建新项目</div>
              <div className="text-xs text-muted-foreground">系统托管项目文件夹,输入名字即可</div>
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

/** File names of the conversation's attachments, for the Markdown file links. */
function useFileLinks(messages: ChatMessage[], onPreview: (t: PreviewTarget) => void): FileLinkContextValue {
  return useMemo(() => {
    const byName = new Map<string, PreviewTarget>();
    for (const m of messages) {
      for (const f of m.attachedFiles ?? []) {
        if (!f.fileName) continue;
        const fileUrl = f.localPath ? localFileUrl(f.localPath) : f.cosUrl || undefined;
        byName.set(f.fileName, f.isImage ? { type: "image", title: f.fileName, imageUrl: f.dataUrl || fileUrl } : { type: "file", title: f.fileName, content: f.preview, fileUrl, mimeType: f.mimeType });
      }
    }
    const names = [...byName.keys()];
    const bare = names.map((n) => n.replace(/\.[^.]+$/, ""));
    return {
      textNames: names.filter((n) => n.includes(".")),
      codeNames: [...names, ...bare],
      resolve: (name: string) => byName.get(name) ?? byName.get(names[bare.indexOf(name)] ?? "") ?? null,
      onPreview,
    };
  }, [messages, onPreview]);
}

// ---- the page ----

let firstMount = true;

export default function ChatView() {
  const params = useParams();
  const navigate = useNavigate();
  const conversationId = params.conversationId ?? null;
  const routeProjectId = params.projectId ?? null;
  const key = conversationId ?? DRAFT_KEY;
  const messages = useChat((s) => s.conversationStates[key]?.messages ?? NO_MESSAGES);
  const status = useChat((s) => s.conversationStates[key]?.status ?? "idle");
  const approvals = useChat((s) => s.conversationStates[key]?.externalApprovalCount ?? 0);
  const hasStreaming = useChat((s) => !!s.conversationStates[key]?.streamingText);
  const conversations = useChat((s) => s.conversations);
  const draftProjectId = useChat((s) => s.draftProjectId);
  const projects = useProjects((s) => s.projects);
  const projectsLoaded = useProjects((s) => s.loaded);
  const activeProjects = projects.filter((p) => p.status === "active");

  const containerRef = useRef<HTMLDivElement>(null);
  const composerRef = useRef<ChatComposerHandle>(null);
  const listButtonRef = useRef<HTMLButtonElement>(null);
  const listCloseRef = useRef<HTMLButtonElement>(null);
  const returnFocus = useRef<HTMLElement | null>(null);
  const container = useContainerWidth(containerRef);
  const [narrow, setNarrow] = useState(() => window.innerWidth <= NARROW_PX);
  const [listOpenNarrow, setListOpenNarrow] = useState(false);
  const [followSignal, setFollowSignal] = useState(0);
  const [preview, setPreview] = useState<PreviewTarget | null>(null);
  const [imageView, setImageView] = useState<PreviewTarget | null>(null);
  const [dropping, setDropping] = useState(false);
  const [browserReady, setBrowserReady] = useState(false);
  const [listCollapsed, setListCollapsed] = useUiState("chat:sessionPanel:collapsed", false);
  const [paneRaw, setPaneRaw] = useUiState<WorkspacePane | null>(`chat:workspace:pane:${conversationId ?? "draft"}`, null);
  const [lastTaskPane, setLastTaskPane] = useState<WorkspacePane>("workspace");
  const [leftWidth, setLeftWidth] = useUiState<number>(WIDTHS.left.key, WIDTHS.left.def);
  const [rightWidth, setRightWidth] = useUiState<number>(WIDTHS.right.key, WIDTHS.right.def);
  const [previewWidth, setPreviewWidth] = useUiState<number>(WIDTHS.preview.key, WIDTHS.preview.def);
  const [browserWidth, setBrowserWidth] = useUiState<number>(WIDTHS.browser.key, WIDTHS.browser.def);
  const [dragWidth, setDragWidth] = useState<{ which: "left" | "pane"; value: number } | null>(null);

  // Start: lists, labels, projects; a browser pane left open by the last run stays closed.
  useEffect(() => {
    ensureChatEventStream();
    void useChat.getState().loadConversations();
    void useToolLabels.getState().load();
    void useProjects.getState().load();
    if (firstMount) {
      firstMount = false;
      if (paneRaw === "browser") setPaneRaw(null);
    }
    const onResize = () => setNarrow(window.innerWidth <= NARROW_PX);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!conversationId) return;
    setFollowSignal((n) => n + 1);
    void useChat.getState().loadConversation(conversationId);
  }, [conversationId]);

  // A new conversation gets a project: the route's, else the last used, else the first active one.
  useEffect(() => {
    if (conversationId) return;
    if (routeProjectId) {
      if (draftProjectId !== routeProjectId) useChat.getState().setDraftProject(routeProjectId);
      return;
    }
    if (draftProjectId || !activeProjects.length) return;
    const last = readStored(LAST_PROJECT_KEY);
    const chosen = activeProjects.find((p) => p.id === last) ?? activeProjects[0];
    useChat.getState().setDraftProject(chosen.id);
  }, [conversationId, routeProjectId, draftProjectId, activeProjects]);

  // A conversation change closes the narrow list, the pane and the preview.
  useEffect(() => {
    setListOpenNarrow(false);
    setPreview(null);
  }, [conversationId]);

  // Shell drag and drop of files onto the page.
  useEffect(() => {
    const bridge = ipcBridge();
    if (!bridge) {
      console.warn("[chat] the shell offers no drag-and-drop events; dropping files is unavailable");
      return;
    }
    return bridge.listen("drag-drop", (e) => {
      const p = (e.payload ?? {}) as { type?: string; paths?: string[] };
      if (p.type === "over") setDropping(true);
      else {
        setDropping(false);
        if (p.type === "drop" && Array.isArray(p.paths) && p.paths.length) intakeLocalPaths(p.paths);
      }
    });
  }, []);

  const pane: WorkspacePane | null = useMemo(() => {
    if (!paneRaw) return null;
    if (!conversationId && paneRaw !== "browser") return null;
    if (paneRaw === "preview" && !preview) return null;
    return paneRaw;
  }, [paneRaw, conversationId, preview]);

  const togglePane = (next: WorkspacePane) => {
    setPaneRaw(pane === next ? null : next);
    if (next !== "browser" && next !== "preview") setLastTaskPane(next);
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && e.shiftKey && e.key.toLowerCase() === "b") {
        e.preventDefault();
        togglePane("browser");
      }
    };
    const onMenuFiles = () => conversationId && setPaneRaw("files");
    window.addEventListener("keydown", onKey);
    window.addEventListener("nolvaai:menu-open-files", onMenuFiles);
    const off = ipcBridge()?.listen("agent-stage-pin", (e) => {
      if (typeof (e.payload as { tab_id?: unknown })?.tab_id === "number") setPaneRaw("browser");
    });
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("nolvaai:menu-open-files", onMenuFiles);
      off?.();
    };
  });

  useEffect(
    () =>
      wsClient.on("BuiltinBrowserActivity", (e: { kind?: string }) => {
        if (e?.kind === "started" || e?.kind === "tab_opened") setBrowserReady(true);
      }),
    [],
  );

  const onPreview = useCallback(
    (t: PreviewTarget) => {
      if (t.type === "image" && t.imageUrl) {
        setImageView(t);
        return;
      }
      returnFocus.current = document.activeElement as HTMLElement | null;
      setPreview(t);
      setPaneRaw("preview");
    },
    [setPaneRaw],
  );

  const closePreview = () => {
    setPreview(null);
    if (paneRaw === "preview") setPaneRaw(null);
    const el = returnFocus.current;
    requestAnimationFrame(() => el?.focus({ preventScroll: true }));
  };

  const fileLinks = useFileLinks(messages, onPreview);

  const openNarrowList = () => {
    setPreview(null);
    setPaneRaw(null);
    setListOpenNarrow(true);
    requestAnimationFrame(() => listCloseRef.current?.focus());
  };
  const closeNarrowList = () => {
    setListOpenNarrow(false);
    requestAnimationFrame(() => listButtonRef.current?.focus());
  };
  useEscClose(closeNarrowList, listOpenNarrow);

  const openConversation = (id: string) => {
    setListOpenNarrow(false);
    navigate(`/chat/${encodeURIComponent(id)}`);
  };

  const conversation = conversations.find((c) => c.id === conversationId);
  const projectId = conversation?.projectId ?? (conversationId ? null : draftProjectId);
  const project = projects.find((p) => p.id === projectId);
  const title = conversationId ? (conversation?.title && String(conversation.title).trim()) || "新会话" : "新会话";

  // Widths.
  const paneSpec = pane === "preview" ? WIDTHS.preview : pane === "browser" ? WIDTHS.browser : WIDTHS.right;
  const paneStored = pane === "preview" ? previewWidth : pane === "browser" ? browserWidth : rightWidth;
  const setPaneStored = pane === "preview" ? setPreviewWidth : pane === "browser" ? setBrowserWidth : setRightWidth;
  const leftW = dragWidth?.which === "left" ? dragWidth.value : clamp(leftWidth, WIDTHS.left.min, WIDTHS.left.max);
  const paneW = dragWidth?.which === "pane" ? dragWidth.value : clamp(paneStored, paneSpec.min, paneSpec.max);
  const layout = pane && !narrow ? paneLayout(container, leftW, listCollapsed, pane, paneW) : { foldList: false, overlay: false, paneWidth: paneW };
  const containerLeft = () => containerRef.current?.getBoundingClientRect().left ?? 0;
  const containerRight = () => containerRef.current?.getBoundingClientRect().right ?? window.innerWidth;

  const showEmpty = !conversationId && messages.length === 0 && !hasStreaming;
  const needsFirstProject = !conversationId && !draftProjectId && projectsLoaded && activeProjects.length === 0;
  const attachedCount = useMemo(() => {
    const seen = new Set<string>();
    for (const m of messages) for (const f of m.attachedFiles ?? []) seen.add(f.vaultFileId || f.localPath || `${f.fileName}|${f.size ?? ""}`);
    return seen.size;
  }, [messages]);

  const list = (
    <ConversationList
      ref={listCloseRef}
      currentId={conversationId}
      collapsed={!narrow && listCollapsed}
      forcedCollapsed={!narrow && layout.foldList}
      onToggleCollapsed={() => (narrow ? closeNarrowList() : setListCollapsed(!listCollapsed))}
      onOpen={openConversation}
      onClose={narrow ? closeNarrowList : undefined}
    />
  );
  const listIsRail = !narrow && (listCollapsed || layout.foldList);

  const paneTabs: Array<[WorkspacePane, string]> = [["browser", "浏览器"]];
  if (conversationId) paneTabs.push(["workspace", "任务"], ["results", "数据"], ["files", attachedCount ? `文件 ${attachedCount}` : "文件"]);
  if (preview) paneTabs.push(["preview", "预览"]);

  return (
    <FileLinkContext.Provider value={fileLinks}>
      <div ref={containerRef} className="relative flex h-full min-h-0 w-full overflow-hidden bg-white">
        {!narrow && (
          <>
            <div className="shrink-0 border-r border-border" style={{ width: listIsRail ? RAIL : leftW }}>
              {list}
            </div>
            {!listIsRail && (
              <DragHandle
                onDrag={(x) => setDragWidth({ which: "left", value: clamp(x - containerLeft(), WIDTHS.left.min, WIDTHS.left.max) })}
                onDone={() => {
                  setDragWidth((d) => {
                    if (d) setLeftWidth(d.value);
                    return null;
                  });
                }}
              />
            )}
          </>
        )}
        {narrow && listOpenNarrow && <div className="absolute inset-0 z-30 bg-white">{list}</div>}

        <div className="relative flex min-w-0 flex-1 flex-col">
          <div className="flex h-11 shrink-0 items-center gap-2 border-b border-border px-3">
            {narrow && (
              <button ref={listButtonRef} type="button" aria-label="打开会话与项目列表" onClick={openNarrowList} className="inline-flex h-8 items-center gap-1 rounded-md px-2 text-sm hover:bg-muted">
                <MessagesSquare className="size-4" />
                会话
              </button>
            )}
            <SessionStatusPill conversationId={conversationId} onOpenTasks={() => setPaneRaw("workspace")} />
            <div className="min-w-0 flex-1 truncate text-sm">
              <span className="font-medium">{title}</span>
              {project && <span className="ml-2 text-xs text-muted-foreground">{project.name}</span>}
            </div>
            <BrowserPaneToggle open={pane === "browser"} ready={browserReady} onToggle={() => togglePane("browser")} />
            {conversationId && (
              <ChatWorkspaceToggle
                conversationId={conversationId}
                open={!!pane && pane !== "browser"}
                pane={pane}
                onToggle={() => (pane && pane !== "browser" ? setPaneRaw(null) : setPaneRaw(lastTaskPane))}
              />
            )}
          </div>
          <ApprovalBanner />
          {showEmpty ? (
            <div className="flex min-h-0 flex-1 flex-col items-center justify-center px-6">
              {project ? (
                <div className="text-xl font-semibold">
                  要在{" "}
                  <ActionMenu
                    label="切换项目"
                    align="center"
                    items={activeProjects.map((p) => ({ key: p.id, label: p.name, active: p.id === project.id, onSelect: () => useChat.getState().setDraftProject(p.id) }))}
                    trigger={
                      <button type="button" title="点击切换项目" className="text-brand underline-offset-4 hover:underline">
                        {project.name}
                      </button>
                    }
                  />{" "}
                  里做些什么？
                </div>
              ) : (
                <>
                  <div className="text-xl font-semibold">NolvaAI 智能助手</div>
                  <div className="mt-1 text-sm text-muted-foreground">有什么我可以帮你的？</div>
                </>
              )}
              <div className="mt-6 grid w-full max-w-[560px] grid-cols-2 gap-2">
                {STARTERS.map((s) => (
                  <button key={s} type="button" onClick={() => composerRef.current?.insert(s)} className="rounded-lg border border-border p-3 text-left text-sm hover:bg-muted">
                    {s}
                  </button>
                ))}
              </div>
            </div>
          ) : (
            <MessageList conversationId={conversationId} messages={messages} onPreview={onPreview} followSignal={followSignal} />
          )}
          <NarrationWarning conversationId={conversationId} />
          {needsFirstProject && <FirstProjectOverlay onCreated={(id) => useChat.getState().setDraftProject(id)} />}
          <ChatComposer
            ref={composerRef}
            conversationId={conversationId}
            status={status}
            externalApprovalCount={approvals}
            onLocalPaths={intakeLocalPaths}
            onPreview={onPreview}
            onBeforeSend={() => setFollowSignal((n) => n + 1)}
            onCancel={() => void useChat.getState().cancel(key)}
            narrow={narrow}
            contextIndicator={<ContextWindowIndicator conversationId={conversationId} />}
          />
          {dropping && (
            <div className="pointer-events-none absolute inset-0 z-40 flex flex-col items-center justify-center gap-2 border-2 border-dashed border-brand bg-brand/5 text-brand">
              <Upload className="size-8" />
              拖放文件到此处
            </div>
          )}
        </div>

        {pane && (
          <>
            {!layout.overlay && !narrow && (
              <DragHandle
                onDrag={(x) => setDragWidth({ which: "pane", value: clamp(containerRight() - x, paneSpec.min, paneSpec.max) })}
                onDone={() => {
                  setDragWidth((d) => {
                    if (d) setPaneStored(d.value);
                    return null;
                  });
                }}
              />
            )}
            <div
              className={cn("flex min-h-0 shrink-0 flex-col border-l border-border bg-white", (layout.overlay || narrow) && "absolute inset-y-0 right-0 z-30 shadow-xl")}
              style={{ width: narrow ? "100%" : layout.paneWidth }}
            >
              <div className="flex h-11 shrink-0 items-center gap-1 border-b border-border px-2">
                {paneTabs.map(([p, label]) => (
                  <button key={p} type="button" onClick={() => setPaneRaw(p)} className={cn("rounded px-2 py-1 text-sm hover:bg-muted", pane === p && "bg-muted font-medium")}>
                    {label}
                  </button>
                ))}
                <button type="button" aria-label="关闭" title="关闭" onClick={() => (pane === "preview" ? closePreview() : setPaneRaw(null))} className="ml-auto flex size-7 items-center justify-center rounded hover:bg-muted">
                  <X className="size-4" />
                </button>
              </div>
              <div className="min-h-0 flex-1 overflow-auto p-3">
                {pane === "preview" && preview ? (
                  <>
                    <div className="mb-2 truncate text-sm font-medium">{preview.title}</div>
                    <PreviewPane target={preview} />
                  </>
                ) : (
                  <div className="flex h-full flex-col items-center justify-center gap-2 text-sm text-muted-foreground">
                    <LayoutPanelLeft className="size-6" />
                    「{PANE_NAMES[pane]}」面板在当前版本中暂不可用。
                  </div>
                )}
              </div>
            </div>
          </>
        )}
        {imageView && <ImageViewer target={imageView} onClose={() => setImageView(null)} />}
      </div>
    </FileLinkContext.Provider>
  );
}

/** Keeps the popout command reachable for the frame's browser toggle. */
export async function openBrowserPopout(tabId: number | null) {
  try {
    await invokeCommand("open_browser_popout_window", { tabId });
  } catch (err) {
    toast.error("无法打开浏览器画面小窗", { description: err instanceof Error ? err.message : String(err) });
  }
}
