// Attachments waiting in the composer. Only finished ("done") entries are sent.
import { toast } from "sonner";
import { create } from "zustand";
import { apiClient } from "@/lib/apiClient";
import { randomUuid } from "@/lib/ids";
import type { PendingAttachment, PendingMediaType } from "./useChatTypes";

export const MAX_PENDING_FILES = 10;
export const PASTE_AS_ATTACHMENT_CHARS = 500;
export const ALLOWED_EXTENSIONS =
  "pdf doc docx xls xlsx csv txt md json xml html htm py js ts jsx tsx java go rs rb php c cpp h hpp css scss less yaml yml toml ini conf cfg log sh bash sql graphql proto png jpg jpeg gif webp bmp svg".split(" ");

export interface VaultFilePick {
  id: string;
  display_path?: string;
  original_filename?: string;
  mime_type?: string;
  size_bytes?: number;
}

interface PendingStore {
  pending: PendingAttachment[];
  setPending: (list: PendingAttachment[]) => void;
  addLocalFile: (path: string) => Promise<void>;
  addVaultFile: (file: VaultFilePick) => Promise<boolean>;
  addPasted: (p: { id: string; text: string; addedAt?: number }) => void;
  remove: (id: string) => void;
  clear: () => void;
}

const localUrl = (path: string) => apiClient.files.localUrl(path);
const lastSegment = (p: string) => p.split("/").pop() ?? "";
export const fileCount = (list: PendingAttachment[]) => list.filter((a) => a.mediaType !== "pasted").length;

function mediaOf(name: string): PendingMediaType {
  const ext = name.includes(".") ? name.split(".").pop()!.toLowerCase() : "";
  if (["png", "jpg", "jpeg", "gif", "webp", "bmp"].includes(ext)) return "image";
  if (["mp4", "webm", "mov", "mkv"].includes(ext)) return "video";
  if (["mp3", "wav", "m4a", "flac", "ogg"].includes(ext)) return "audio";
  return "document";
}

export const usePendingAttachments = create<PendingStore>()((set, get) => {
  const patch = (id: string, fields: Partial<PendingAttachment>) =>
    set((s) => ({ pending: s.pending.map((a) => (a.id === id ? { ...a, ...fields } : a)) }));
  return {
    pending: [],
    setPending: (list) => set({ pending: list }),
    addLocalFile: async (path) => {
      if (fileCount(get().pending) >= MAX_PENDING_FILES) return;
      const id = randomUuid();
      set((s) => ({
        pending: [
          ...s.pending,
          { id, fileName: lastSegment(path) || "unnamed", mimeType: "application/octet-stream", mediaType: "document", status: "registering", addedAt: Date.now(), localPath: path },
        ],
      }));
      try {
        const r = await apiClient.files.register(path);
        const mediaType = (r?.mediaType ?? "document") as PendingMediaType;
        const local = typeof r?.localPath === "string" ? r.localPath : path;
        patch(id, {
          localPath: local,
          fileName: r?.fileName || lastSegment(local) || "unnamed",
          mimeType: r?.mimeType || "application/octet-stream",
          mediaType,
          size: typeof r?.size === "number" ? r.size : undefined,
          status: "done",
          ...(mediaType === "image" ? { dataUrl: localUrl(local) } : {}),
        });
      } catch (err) {
        patch(id, { status: "error", error: err instanceof Error ? err.message : String(err) });
      }
    },
    addVaultFile: async (file) => {
      const list = get().pending;
      if (fileCount(list) >= MAX_PENDING_FILES || list.some((a) => a.vaultFileId === file.id)) return false;
      const name = file.original_filename || lastSegment(file.display_path ?? "") || "unnamed";
      const id = randomUuid();
      set((s) => ({
        pending: [
          ...s.pending,
          {
            id,
            fileName: name,
            mimeType: file.mime_type || "application/octet-stream",
            mediaType: mediaOf(name),
            status: "done",
            addedAt: Date.now(),
            size: file.size_bytes,
            vaultFileId: file.id,
            vaultDisplayPath: file.display_path,
          },
        ],
      }));
      try {
        const r = await apiClient.vault.resolve(file.id);
        const cur = get().pending.find((a) => a.id === id);
        if (cur && !cur.dataUrl && typeof r?.absolute_path === "string") patch(id, { dataUrl: localUrl(r.absolute_path) });
      } catch {
        // The tile stays without a picture.
      }
      return true;
    },
    addPasted: ({ id, text, addedAt }) =>
      set((s) => ({
        pending: [
          ...s.pending,
          { id, fileName: "Pasted content", mimeType: "text/plain", mediaType: "pasted", status: "done", text, preview: text.slice(0, 500), addedAt: addedAt ?? Date.now() },
        ],
      })),
    remove: (id) => set((s) => ({ pending: s.pending.filter((a) => a.id !== id) })),
    clear: () => set({ pending: [] }),
  };
});

/** The page's intake of local paths (file dialog and drops). */
export function intakeLocalPaths(paths: string[]) {
  const store = usePendingAttachments.getState();
  if (fileCount(store.pending) + paths.length > MAX_PENDING_FILES) {
    toast.error(`最多同时处理 ${MAX_PENDING_FILES} 个文件`);
    return;
  }
  for (const path of paths) {
    const name = lastSegment(path);
    const ext = name.includes(".") ? name.split(".").pop()!.toLowerCase() : "";
    if (!ALLOWED_EXTENSIONS.includes(ext)) {
      toast.error(`不支持 .${ext} 格式`);
      continue;
    }
    void store.addLocalFile(path);
  }
}
