// The left column of the chat page: projects with their conversations, conversations
// that belong to no known project, and archived projects.
import { Archive, ArchiveRestore, Box, ChevronDown, ChevronRight, Folder, FolderOpen, PanelLeftClose, PanelLeftOpen, Pencil, Pin, Plus, Search, Trash2, X } from "lucide-react";
import { forwardRef, useEffect, useMemo, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { toast } from "sonner";
import { ActionMenu, type ActionMenuItem } from "@/components/chat/ActionMenu";
import { useUiState } from "@/hooks/useUiState";
import { apiClient } from "@/lib/apiClient";
import { invokeCommand } from "@/lib/baseUrl";
import { confirmDanger } from "@/lib/confirmDanger";
import { open as openDialog } from "@/lib/dialog";
import { cn } from "@/lib/utils";
import { wsClient } from "@/lib/wsClient";
import { DRAFT_KEY, isConversationActive, useChat } from "@/stores/useChat";
import type { ConversationSummary } from "@/stores/useChatTypes";
import { relativeListTime } from "./chatTime";
import { type Project, useProjects } from "./projects";

const UNTITLED = "新会话";
const titleOf = (c: ConversationSummary) => (c.title && String(c.title).trim()) || UNTITLED;

/** The name of a project made from a folder: its last segment, "项目" when empty. */
export function folderProjectName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  return trimmed.split(/[\\/]/).pop() || "项目";
}

export async function createProjectFromFolder(): Promise<Project | undefined> {
  const chosen = await openDialog({ directory: true, title: "选择项目文件夹" });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (!path) return undefined;
  return useProjects.getState().createProject(folderProjectName(path), undefined, path);
}

function useResultCounts(ids: string[]) {
  const [counts, setCounts] = useState<Record<string, number>>({});
  const key = ids.join("|");
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const load = () =>
      invokeCommand<{ counts?: Record<string, number> }>("dataset_session_counts", {})
        .then((r) => setCounts(r?.counts ?? {}))
        .catch(() => {});
    void load();
    const off = wsClient.on("DatasetRowUpserted", () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(load, 600);
    });
    return () => {
      off();
      if (timer) clearTimeout(timer);
    };
  }, []);
  return useMemo(() => {
    const listed = new Set(key.split("|"));
    const out: Record<string, number> = {};
    for (const [id, n] of Object.entries(counts)) if (n > 0 && listed.has(id)) out[id] = n;
    return out;
  }, [counts, key]);
}

function ConversationRow({ c, current, count, onOpen }: { c: ConversationSummary; current: boolean; count?: number; onOpen: (id: string) => void }) {
  const navigate = useNavigate();
  const state = useChat((s) => s.conversationStates[c.id]);
  const active = isConversationActive(state);
  const [confirming, setConfirming] = useState(false);
  const [menu, setMenu] = useState(false);
  const projects = useProjects((s) => s.projects).filter((p) => p.status === "active");
  useEffect(() => {
    if (!confirming) return;
    const t = setTimeout(() => setConfirming(false), 3000);
    return () => clearTimeout(t);
  }, [confirming]);
  const title = titleOf(c);
  const remove = async () => {
    setConfirming(false);
    await useChat.getState().deleteConversation(c.id);
    if (current) navigate("/chat", { replace: true });
  };
  const moveItems: ActionMenuItem[] = projects.length
    ? projects.map((p) => ({
        key: p.id,
        label: p.name,
        icon: p.rootPath ? Folder : Box,
        active: p.id === c.projectId,
        onSelect: async () => {
          if (p.id === c.projectId) return;
          try {
            await apiClient.chat.moveConversation(c.id, p.id);
          } catch {
            // The reload shows where it really is.
          }
          void useChat.getState().loadConversations();
        },
      }))
    : [{ key: "none", label: "还没有可移入的项目", disabled: true }];
  if (confirming) {
    return (
      <div className="flex items-center gap-1 rounded-md bg-destructive/5 px-2 py-1.5 text-xs">
        <span className="min-w-0 flex-1 truncate">{title}</span>
        <button type="button" onClick={remove} className="rounded bg-destructive px-2 py-0.5 text-white">
          确认删除
        </button>
        <button type="button" onClick={() => setConfirming(false)} className="rounded px-2 py-0.5 hover:bg-muted">
          取消
        </button>
      </div>
    );
  }
  return (
    <div
      onContextMenu={(e) => {
        e.preventDefault();
        setMenu(true);
      }}
      className={cn("group relative flex cursor-pointer items-center gap-2 rounded-md px-2 py-1.5 hover:bg-muted", current && "bg-brand/10")}
      aria-current={current ? "page" : undefined}
      onClick={() => onOpen(c.id)}
    >
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-1">
          <span className="truncate text-sm">{title}</span>
          {count ? (
            <span title={`本次会话产出 ${count} 条数据`} className="rounded bg-success/10 px-1 text-[10px] text-success">
              {count}
            </span>
          ) : null}
          {active && <span title="该会话的 Agent 正在回复" className="size-1.5 shrink-0 animate-pulse rounded-full bg-success" />}
        </div>
        <div className="truncate text-[11px] text-muted-foreground">{active ? "回复中…" : relativeListTime(c.updatedAt ?? null)}</div>
      </div>
      <button
        type="button"
        title={`删除「${title}」`}
        aria-label={`删除「${title}」`}
        onClick={(e) => {
          e.stopPropagation();
          setConfirming(true);
        }}
        className="hidden size-6 items-center justify-center rounded text-muted-foreground hover:bg-white hover:text-destructive group-hover:flex"
      >
        <Trash2 className="size-3.5" />
      </button>
      {menu && (
        <div className="absolute left-2 top-full z-40" onClick={(e) => e.stopPropagation()}>
          <ActionMenu open={menu} onOpenChange={setMenu} label="移动到项目" align="start" items={moveItems} trigger={<span className="block h-0 w-0" />} />
        </div>
      )}
    </div>
  );
}

function ProjectRow({
  project,
  conversations,
  currentId,
  counts,
  onOpen,
  listEmpty = false,
}: {
  project: Project;
  conversations: ConversationSummary[];
  /** No conversation at all: the list says so once, not under every project. */
  listEmpty?: boolean;
  currentId: string | null;
  counts: Record<string, number>;
  onOpen: (id: string) => void;
}) {
  const navigate = useNavigate();
  const [collapsed, setCollapsed] = useUiState(`chat:projects:collapsed:${project.id}`, false);
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(project.name);
  const [menuOpen, setMenuOpen] = useState(false);
  // The menu gives focus back to its trigger as it closes; the rename field keeps it.
  const renameRequested = useRef(false);
  const renameField = useRef<HTMLInputElement>(null);
  const anyActive = useChat((s) => conversations.some((c) => isConversationActive(s.conversationStates[c.id])));
  const store = useProjects.getState();
  const saveName = () => {
    setRenaming(false);
    const n = name.trim();
    if (n && n !== project.name) void store.rename(project.id, n);
  };
  const del = async () => {
    if (conversations.length > 0) {
      toast.error(`项目内还有 ${conversations.length} 个会话,请先移到其他项目,或改用归档`);
      return;
    }
    const ok = await confirmDanger({ title: `删除项目「${project.name}」?`, description: "项目记忆与产物库记录将一并删除,不可恢复。", confirmText: "删除项目" });
    if (!ok) return;
    try {
      await store.remove(project.id);
    } catch (err) {
      toast.error(err instanceof Error && err.message ? err.message : "删除失败,请稍后重试");
    }
  };
  const archived = project.status === "archived";
  const items: ActionMenuItem[] = [
    ...(!archived
      ? [
          {
            key: "pin",
            label: "置顶",
            icon: Pin,
            onSelect: () => {
              const min = Math.min(...useProjects.getState().projects.map((p) => p.sortKey ?? 0));
              void store.reorder(project.id, min - 1);
            },
          },
        ]
      : []),
    {
      key: "rename",
      label: "重命名",
      icon: Pencil,
      onSelect: () => {
        renameRequested.current = true;
        setName(project.name);
        setRenaming(true);
      },
    },
    {
      key: "reveal",
      label: "在文件管理器中显示",
      icon: FolderOpen,
      onSelect: () => invokeCommand("project_dir_reveal", { projectId: project.id }).catch((e) => toast.error(`打开失败: ${e instanceof Error ? e.message : String(e)}`)),
    },
    archived
      ? { key: "restore", label: "恢复项目", icon: ArchiveRestore, onSelect: () => void store.setArchived(project.id, false) }
      : { key: "archive", label: "归档项目", icon: Archive, onSelect: () => void store.setArchived(project.id, true) },
    { key: "delete", label: "删除项目…", icon: Trash2, variant: "destructive", separatorBefore: true, onSelect: () => void del() },
  ];
  return (
    <div>
      <div className="group flex items-center gap-1 rounded-md px-1 py-1 hover:bg-muted">
        <button type="button" aria-label={collapsed ? "展开" : "折叠"} title={collapsed ? "展开" : "折叠"} onClick={() => setCollapsed(!collapsed)} className="text-muted-foreground">
          {collapsed ? <ChevronRight className="size-3.5" /> : <ChevronDown className="size-3.5" />}
        </button>
        {project.rootPath ? <Folder className="size-3.5 text-muted-foreground" /> : <Box className="size-3.5 text-muted-foreground" />}
        {renaming ? (
          <input
            ref={renameField}
            autoFocus
            aria-label="项目名称"
            value={name}
            onChange={(e) => setName(e.target.value)}
            onBlur={saveName}
            onKeyDown={(e) => {
              if (e.key === "Enter") saveName();
              if (e.key === "Escape") {
                setName(project.name);
                setRenaming(false);
              }
            }}
            className="min-w-0 flex-1 rounded border border-border px-1 text-sm"
          />
        ) : (
          <button
            type="button"
            onClick={() => navigate(`/chat/project/${encodeURIComponent(project.id)}`)}
            title={project.rootPath ? `打开项目主页 · 绑定 ${project.rootPath}` : "打开项目主页"}
            className="min-w-0 flex-1 truncate text-left text-sm font-medium"
          >
            {project.name}
          </button>
        )}
        {anyActive && <span title="项目内有会话在运行" className="size-1.5 animate-pulse rounded-full bg-success" />}
        <button
          type="button"
          title="在此项目新建会话"
          aria-label="在此项目新建会话"
          onClick={() => {
            useChat.getState().clearConversation(DRAFT_KEY);
            useChat.getState().setDraftProject(project.id);
            navigate("/chat");
          }}
          className="hidden size-6 items-center justify-center rounded hover:bg-white group-hover:flex"
        >
          <Plus className="size-3.5" />
        </button>
        {/* The trigger stays laid out while its menu is open, so the menu opens at it. */}
        <span className={menuOpen ? "inline-flex" : "hidden group-focus-within:inline-flex group-hover:inline-flex"}>
          <ActionMenu
            items={items}
            triggerLabel={`项目「${project.name}」操作`}
            open={menuOpen}
            onOpenChange={setMenuOpen}
            onCloseAutoFocus={(e) => {
              if (!renameRequested.current) return;
              renameRequested.current = false;
              e.preventDefault();
              renameField.current?.focus();
              renameField.current?.select();
            }}
          />
        </span>
        <span className="w-5 text-right text-[11px] text-muted-foreground">{conversations.length}</span>
      </div>
      {!collapsed && (
        <div className="ml-4">
          {conversations.length === 0 ? (
            !listEmpty && <div className="px-2 py-1 text-[11px] text-muted-foreground">还没有会话</div>
          ) : (
            conversations.map((c) => <ConversationRow key={c.id} c={c} current={c.id === currentId} count={counts[c.id]} onOpen={onOpen} />)
          )}
        </div>
      )}
    </div>
  );
}

function NewProjectControl() {
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState("");
  const composing = useRef(false);
  const create = () => {
    const n = name.trim();
    setNaming(false);
    setName("");
    if (n) void useProjects.getState().createProject(n);
  };
  if (naming) {
    return (
      <input
        autoFocus
        value={name}
        placeholder="项目名称，按回车创建"
        onChange={(e) => setName(e.target.value)}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={() => (composing.current = false)}
        onBlur={create}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !composing.current && !e.nativeEvent.isComposing) create();
          if (e.key === "Escape") {
            setName("");
            setNaming(false);
          }
        }}
        className="w-full rounded-md border border-border px-2 py-1 text-sm"
      />
    );
  }
  return (
    <ActionMenu
      align="start"
      items={[
        { key: "blank", label: "从空白创建", description: "系统托管项目文件夹", icon: Plus, onSelect: () => setNaming(true) },
        {
          key: "folder",
          label: "使用已有文件夹",
          description: "交付物直接写入你选的目录",
          icon: FolderOpen,
          onSelect: () => {
            createProjectFromFolder().catch(() => toast.error("打开文件夹选择器失败"));
          },
        },
      ]}
      trigger={
        <button type="button" className="flex w-full items-center gap-1 rounded-md border border-dashed border-border px-2 py-1 text-sm text-muted-foreground hover:bg-muted">
          <Plus className="size-3.5" /> 新建项目
        </button>
      }
    />
  );
}

export interface ConversationListProps {
  currentId: string | null;
  collapsed: boolean;
  /** The page folded the list itself (the window is too narrow for the pane). */
  forcedCollapsed: boolean;
  onToggleCollapsed: () => void;
  onOpen: (id: string) => void;
  /** In the narrow layout: the list's close button. */
  onClose?: () => void;
}

export const ConversationList = forwardRef<HTMLButtonElement, ConversationListProps>(function ConversationList(
  { currentId, collapsed, forcedCollapsed, onToggleCollapsed, onOpen, onClose },
  closeRef,
) {
  const conversations = useChat((s) => s.conversations);
  const projects = useProjects((s) => s.projects);
  const location = useLocation();
  const [query, setQuery] = useState("");
  const [archivedCollapsed, setArchivedCollapsed] = useUiState("chat:projects:archived:collapsed", true);
  const onChatRoute = location.pathname.startsWith("/chat");
  const current = onChatRoute ? currentId : null;
  const counts = useResultCounts(conversations.map((c) => c.id));

  if (collapsed || forcedCollapsed) {
    return (
      <div className="flex h-full w-12 flex-col items-center border-r border-border py-2">
        <button
          type="button"
          disabled={forcedCollapsed && !collapsed}
          title={forcedCollapsed && !collapsed ? "窗口太窄，收起右侧工作区后可展开" : "展开会话列表"}
          aria-label="展开会话列表"
          onClick={onToggleCollapsed}
          className="flex size-8 items-center justify-center rounded hover:bg-muted disabled:opacity-40"
        >
          <PanelLeftOpen className="size-4" />
        </button>
      </div>
    );
  }

  const active = projects.filter((p) => p.status === "active");
  const archived = projects.filter((p) => p.status === "archived");
  const known = new Set(projects.map((p) => p.id));
  const of = (id: string) => conversations.filter((c) => c.projectId === id);
  const loose = conversations.filter((c) => !c.projectId || !known.has(c.projectId));
  const q = query.trim().toLowerCase();
  const matches = q ? conversations.filter((c) => titleOf(c).toLowerCase().includes(q)) : [];

  return (
    <div className="flex h-full min-w-0 flex-col">
      <div className="flex items-center gap-1 px-3 pb-2 pt-3">
        <span className="flex-1 text-sm font-semibold">项目</span>
        {onClose && (
          <button ref={closeRef} type="button" onClick={onClose} aria-label="返回当前会话" title="返回当前会话" className="flex size-7 items-center justify-center rounded hover:bg-muted">
            <X className="size-4" />
          </button>
        )}
        <button type="button" onClick={onToggleCollapsed} aria-label="收起列表" title="收起列表" className="flex size-7 items-center justify-center rounded hover:bg-muted">
          <PanelLeftClose className="size-4" />
        </button>
      </div>
      <div className="px-3 pb-2">
        <label className="flex items-center gap-1 rounded-md border border-border px-2">
          <Search className="size-3.5 text-muted-foreground" />
          <input value={query} onChange={(e) => setQuery(e.target.value)} placeholder="搜索会话" aria-label="搜索会话" className="h-7 min-w-0 flex-1 bg-transparent text-sm outline-none" />
        </label>
      </div>
      <div className="min-h-0 flex-1 space-y-1 overflow-y-auto px-2 pb-3">
        {q ? (
          matches.length ? (
            matches.map((c) => <ConversationRow key={c.id} c={c} current={c.id === current} count={counts[c.id]} onOpen={onOpen} />)
          ) : (
            <div className="px-2 py-4 text-center text-xs text-muted-foreground">没有匹配的会话</div>
          )
        ) : (
          <>
            <div className="px-1 pb-1">
              <NewProjectControl />
            </div>
            {active.map((p) => (
              <ProjectRow key={p.id} project={p} conversations={of(p.id)} currentId={current} counts={counts} onOpen={onOpen} listEmpty={conversations.length === 0} />
            ))}
            {loose.length > 0 && (
              <div className="pt-2">
                <div className="px-2 pb-1 text-[11px] text-muted-foreground">未归属会话</div>
                {loose.map((c) => (
                  <ConversationRow key={c.id} c={c} current={c.id === current} count={counts[c.id]} onOpen={onOpen} />
                ))}
              </div>
            )}
            {archived.length > 0 && (
              <div className="pt-2">
                <button type="button" onClick={() => setArchivedCollapsed(!archivedCollapsed)} className="flex w-full items-center gap-1 px-1 text-[11px] text-muted-foreground">
                  {archivedCollapsed ? <ChevronRight className="size-3" /> : <ChevronDown className="size-3" />}
                  已归档 <span>{archived.length}</span>
                </button>
                {!archivedCollapsed &&
                  archived.map((p) => <ProjectRow key={p.id} project={p} conversations={of(p.id)} currentId={current} counts={counts} onOpen={onOpen} listEmpty={conversations.length === 0} />)}
              </div>
            )}
            {conversations.length === 0 && (
              <div className="px-2 py-6 text-center text-xs text-muted-foreground">
                <div>还没有会话</div>
                <div className="mt-1">选择一个项目，然后新建会话。</div>
              </div>
            )}
          </>
        )}
      </div>
    </div>
  );
});
