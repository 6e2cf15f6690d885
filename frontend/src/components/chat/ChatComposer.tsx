// The input area of the chat: a growing text field, the attachments waiting to be
// sent, the send/stop button and the status line. Unsent text and attachments are kept
// as a draft per conversation.
import { ArrowUp, BookOpen, FolderOpen, Plus, Square, X } from "lucide-react";
import { forwardRef, type ReactNode, useCallback, useEffect, useImperativeHandle, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import { apiClient } from "@/lib/apiClient";
import { open as openDialog } from "@/lib/dialog";
import { randomUuid } from "@/lib/ids";
import { cn } from "@/lib/utils";
import { deleteDraft, loadDraft, saveDraft, useChat } from "@/stores/useChat";
import { ALLOWED_EXTENSIONS, PASTE_AS_ATTACHMENT_CHARS, usePendingAttachments } from "@/stores/useChatAttachments";
import type { PendingAttachment, TurnStatus } from "@/stores/useChatTypes";
import { ActionMenu } from "./ActionMenu";
import { DATASET_REFERENCE_EVENT, takeDatasetReference } from "./agentReference";
import { ApprovalModeSelector } from "./ApprovalControls";
import { KnowledgePickerDialog } from "./KnowledgePickerDialog";
import type { PreviewTarget } from "./previewTypes";
import { FileTile, ImageTile, localFileUrl, PastedTile } from "./Tiles";

const DRAFT_SAVE_MS = 800;
const IME_GRACE_MS = 100;
const MAX_FIELD_PX = 160;

export interface ChatComposerHandle {
  insert: (text: string) => void;
}

export interface ChatComposerProps {
  conversationId?: string | null;
  status: TurnStatus;
  externalApprovalCount: number;
  onLocalPaths: (paths: string[]) => void;
  onPreview: (t: PreviewTarget) => void;
  onBeforeSend?: () => void;
  onCancel: () => void;
  narrow?: boolean;
  /** The context-window indicator, drawn at the end of the status line. */
  contextIndicator?: ReactNode;
}

function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

function appendReference(input: string, token: string): string {
  const base = input.replace(/\s+$/, "");
  return base.trim() ? `${base}\n${token}` : token;
}

function RemoveButton({ onClick }: { onClick: () => void }) {
  return (
    <button type="button" aria-label="移除附件" onClick={onClick} className="absolute right-1 top-1 hidden size-5 items-center justify-center rounded-full bg-black/60 text-white group-hover:flex">
      <X className="size-3" />
    </button>
  );
}

function PendingTiles({ list, onPreview }: { list: PendingAttachment[]; onPreview: (t: PreviewTarget) => void }) {
  const remove = usePendingAttachments((s) => s.remove);
  if (!list.length) return null;
  const sorted = [...list].sort((a, b) => a.addedAt - b.addedAt);
  return (
    <div className="flex gap-2 overflow-x-auto px-3 pt-3">
      {sorted.map((a) => {
        const x = <RemoveButton onClick={() => remove(a.id)} />;
        if (a.mediaType === "pasted") {
          const text = a.text ?? "";
          return (
            <PastedTile key={a.id} text={text} sizeBytes={text.length} lineCount={text.split("\n").length} onPreview={onPreview}>
              {x}
            </PastedTile>
          );
        }
        if (a.mediaType === "image") {
          return (
            <ImageTile key={a.id} size="sm" name={a.fileName} src={a.dataUrl || (a.localPath ? localFileUrl(a.localPath) : a.url)} busy={a.status === "registering"} onPreview={onPreview}>
              {x}
            </ImageTile>
          );
        }
        const vault = !!a.vaultFileId;
        const title = a.error ?? (vault ? `${a.fileName}\n来自知识库: ${a.vaultDisplayPath ?? ""}` : a.fileName);
        return (
          <FileTile
            key={a.id}
            size="sm"
            name={a.fileName}
            bytes={a.size}
            busy={a.status === "registering"}
            error={a.status === "error" ? a.error : undefined}
            badge={vault ? "知识库" : a.status === "error" ? "失败" : undefined}
            title={title}
            onClick={() => onPreview({ type: "file", title: a.fileName, content: a.preview, fileUrl: a.localPath ? localFileUrl(a.localPath) : a.url, mimeType: a.mimeType })}
          >
            {x}
          </FileTile>
        );
      })}
    </div>
  );
}

export const ChatComposer = forwardRef<ChatComposerHandle, ChatComposerProps>(function ChatComposer(
  { conversationId, status, externalApprovalCount, onLocalPaths, onPreview, onBeforeSend, onCancel, narrow, contextIndicator },
  ref,
) {
  const navigate = useNavigate();
  const [input, setInput] = useState("");
  const [pickerOpen, setPickerOpen] = useState(false);
  const pending = usePendingAttachments((s) => s.pending);
  const turnState = useChat((s) => (conversationId ? s.conversationStates[conversationId]?.turnState : s.conversationStates.__draft__?.turnState) ?? null);
  const field = useRef<HTMLTextAreaElement>(null);
  const composing = useRef(false);
  const compositionEndedAt = useRef(0);
  const draftLoadedFor = useRef<string | null>(null);

  const fit = () => {
    const el = field.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, MAX_FIELD_PX)}px`;
  };

  const takeReference = useCallback(() => {
    const token = takeDatasetReference();
    if (!token) return;
    setInput((cur) => appendReference(cur, token));
    requestAnimationFrame(() => field.current?.focus());
  }, []);

  useImperativeHandle(ref, () => ({
    insert: (text: string) => {
      setInput(text);
      requestAnimationFrame(() => {
        field.current?.focus();
        fit();
      });
    },
  }));

  // Drafts: read when the conversation changes, written 800 ms after the last change.
  useEffect(() => {
    draftLoadedFor.current = null;
    if (!conversationId) {
      setInput("");
      usePendingAttachments.getState().setPending([]);
      takeReference();
      return;
    }
    let cancelled = false;
    loadDraft<PendingAttachment>(conversationId)
      .then((d) => {
        if (cancelled) return;
        const token = takeDatasetReference();
        const text = d?.text ?? "";
        setInput(token ? appendReference(text, token) : text);
        usePendingAttachments.getState().setPending(d?.files ?? []);
        draftLoadedFor.current = conversationId;
      })
      .catch(() => {
        if (cancelled) return;
        setInput("");
        usePendingAttachments.getState().setPending([]);
        draftLoadedFor.current = conversationId;
      });
    return () => {
      cancelled = true;
    };
  }, [conversationId, takeReference]);

  useEffect(() => {
    if (!conversationId || draftLoadedFor.current !== conversationId) return;
    const id = conversationId;
    const timer = setTimeout(() => {
      if (draftLoadedFor.current === id) void saveDraft(id, input, pending);
    }, DRAFT_SAVE_MS);
    return () => clearTimeout(timer);
  }, [input, pending, conversationId]);

  useEffect(() => {
    window.addEventListener(DATASET_REFERENCE_EVENT, takeReference);
    return () => window.removeEventListener(DATASET_REFERENCE_EVENT, takeReference);
  }, [takeReference]);

  const busy = status === "running" || status === "waiting_approval";
  const stopMode = busy || turnState !== null || externalApprovalCount > 0;
  const done = pending.filter((a) => a.status === "done");
  const canSend = input.trim() !== "" || done.length > 0;

  const send = async () => {
    const text = input.trim();
    if ((!text && done.length === 0) || busy) return;
    if (!conversationId && !useChat.getState().draftProjectId) {
      toast.info("请先为会话选择项目。你可以在左侧新建项目，或从上方引导卡选择项目。");
      return;
    }
    setInput("");
    usePendingAttachments.getState().clear();
    onBeforeSend?.();
    if (field.current) field.current.style.height = "auto";
    if (conversationId) void deleteDraft(conversationId);
    const id = await useChat.getState().send(conversationId ?? null, text, done.length ? done : undefined);
    if (id && !conversationId) navigate(`/chat/${encodeURIComponent(id)}`, { replace: true });
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey) {
      if (composing.current || e.nativeEvent.isComposing || Date.now() - compositionEndedAt.current < IME_GRACE_MS) return;
      e.preventDefault();
      void send();
    } else if (e.key === "Escape" && input === "" && busy) {
      onCancel();
    } else if (e.key === "ArrowUp" && input === "") {
      const msgs = useChat.getState().conversationStates[conversationId ?? "__draft__"]?.messages ?? [];
      const last = [...msgs].reverse().find((m) => m.role === "user");
      if (last) {
        e.preventDefault();
        setInput(last.content);
      }
    }
  };

  const onPaste = async (e: React.ClipboardEvent<HTMLTextAreaElement>) => {
    const items = Array.from(e.clipboardData?.items ?? []);
    const image = items.find((i) => i.kind === "file" && i.type.startsWith("image/"));
    if (image) {
      e.preventDefault();
      const file = image.getAsFile();
      if (!file) return;
      try {
        const data = await readAsDataUrl(file);
        const r = await apiClient.files.saveClipboard(data, "png");
        if (typeof r?.localPath === "string") await usePendingAttachments.getState().addLocalFile(r.localPath);
      } catch {
        toast.error("粘贴图片保存失败");
      }
      return;
    }
    const text = e.clipboardData?.getData("text/plain") ?? "";
    if (text.length >= PASTE_AS_ATTACHMENT_CHARS) {
      e.preventDefault();
      usePendingAttachments.getState().addPasted({ id: randomUuid(), text, addedAt: Date.now() });
    }
  };

  const pickLocal = () => {
    setTimeout(async () => {
      try {
        const chosen = await openDialog({ multiple: true, filters: [{ name: "支持的文件", extensions: ALLOWED_EXTENSIONS }] });
        const paths = Array.isArray(chosen) ? chosen : chosen ? [chosen] : [];
        if (paths.length) onLocalPaths(paths);
      } catch (err) {
        console.error("[chat] file dialog failed:", err);
        const text = err instanceof Error ? err.message : String(err);
        toast.error("打开文件选择器失败", {
          description: text.includes("not found") || text.includes("No such") ? "系统未安装文件选择器后端 (Linux 需要 zenity / kdialog / xdg-portals 之一)" : text,
        });
      }
    }, 0);
  };

  const waiting = status === "waiting_approval" || externalApprovalCount > 0;
  let statusLine: ReactNode;
  if (status === "running") {
    statusLine = (
      <button type="button" className="text-brand hover:underline" onClick={() => useChat.getState().forceReset(conversationId ?? "__draft__")}>
        卡住了？点击重置
      </button>
    );
  } else if (status === "waiting_approval") {
    statusLine = externalApprovalCount > 0 ? `有 ${externalApprovalCount} 条待审批` : "等待你审批工具调用 · 右侧通知中心查看，或点橙色按钮放弃";
  } else if (status === "cancelled") {
    statusLine = "已停止 · 见上方「重试 / 继续对话」";
  } else {
    statusLine = narrow ? "支持附件、粘贴图片与长文本" : "Enter 发送 · Shift+Enter 换行 · ↑ 召回上条 · 可拖放或粘贴附件";
  }

  return (
    <div className="mx-auto w-full max-w-[720px] px-4 pb-4">
      <div className="rounded-2xl border border-border bg-white shadow-sm focus-within:border-brand/50">
        <PendingTiles list={pending} onPreview={onPreview} />
        <textarea
          ref={field}
          value={input}
          rows={1}
          placeholder="输入消息…"
          onChange={(e) => {
            setInput(e.target.value);
            fit();
          }}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => {
            composing.current = false;
            compositionEndedAt.current = Date.now();
          }}
          className="block max-h-40 w-full resize-none bg-transparent px-4 pt-3 text-sm outline-none"
          aria-label="消息输入框"
        />
        <div className="flex items-center gap-2 px-2 pb-2">
          <ActionMenu
            side="top"
            align="start"
            items={[
              { key: "local", label: "本地文件", description: "从电脑选取文件一起发送", icon: FolderOpen, onSelect: pickLocal },
              { key: "kb", label: "知识库文件", description: "引用已入库的文档", icon: BookOpen, onSelect: () => setPickerOpen(true) },
            ]}
            trigger={
              <button type="button" title="添加附件" aria-label="添加附件" className="flex size-8 items-center justify-center rounded-full text-muted-foreground hover:bg-muted">
                <Plus className="size-4" />
              </button>
            }
          />
          <div className="ml-auto">
            {stopMode ? (
              <button
                type="button"
                onClick={onCancel}
                title={waiting ? "取消并放弃待审批的请求" : "停止"}
                aria-label={waiting ? "取消并放弃待审批的请求" : "停止"}
                className={cn("flex size-8 items-center justify-center rounded-full text-white", waiting ? "bg-warning" : "bg-foreground")}
              >
                <Square className="size-3.5" />
              </button>
            ) : (
              <button type="button" onClick={() => void send()} disabled={!canSend} title="发送" aria-label="发送" className="flex size-8 items-center justify-center rounded-full bg-brand text-white disabled:opacity-40">
                <ArrowUp className="size-4" />
              </button>
            )}
          </div>
        </div>
      </div>
      <div className="mt-1.5 flex items-center gap-3 px-1 text-[11px] text-muted-foreground">
        <span className="min-w-0 flex-1 truncate">{statusLine}</span>
        <ApprovalModeSelector conversationId={conversationId} />
        {contextIndicator}
      </div>
      <KnowledgePickerDialog open={pickerOpen} onClose={() => setPickerOpen(false)} />
    </div>
  );
});
