// Tiles of attachments: pictures, files and pasted texts, in the message list (md)
// and above the composer (sm).
import { ExternalLink, File, FileArchive, FileCode, FileImage, FileSpreadsheet, FileText, Loader2, Presentation } from "lucide-react";
import type { ReactNode } from "react";
import { apiClient } from "@/lib/apiClient";
import { inlineProxyUrl } from "@/lib/baseUrl";
import { fileExtension, formatBytes } from "@/lib/formatters";
import { cn } from "@/lib/utils";
import type { PreviewTarget } from "./previewTypes";

export type TileSize = "sm" | "md";
const BOX: Record<TileSize, string> = { md: "h-[100px] w-[120px] rounded-[12px] p-[10px]", sm: "h-[80px] w-[100px] rounded-[10px] p-2" };

/** The loadable address of a file on this computer (the token is added for the web view's own load). */
export function localFileUrl(path: string): string {
  return apiClient.files.localUrl(path);
}

export function ImageTile({ src, name, size = "md", onPreview, busy, children }: { src?: string; name: string; size?: TileSize; onPreview?: (t: PreviewTarget) => void; busy?: boolean; children?: ReactNode }) {
  const url = src ? inlineProxyUrl(src) : "";
  return (
    <div className={cn("group relative shrink-0 overflow-hidden border border-border bg-muted", BOX[size], "p-0")}>
      {url ? (
        <button type="button" className="size-full" title={name} onClick={() => onPreview?.({ type: "image", title: name, imageUrl: url })}>
          <img src={url} alt={name} className="size-full object-cover" />
        </button>
      ) : (
        <div className="flex size-full items-center justify-center">
          <Loader2 className="size-4 animate-spin text-muted-foreground" />
        </div>
      )}
      {busy && (
        <div className="absolute inset-0 flex items-center justify-center bg-white/60">
          <Loader2 className="size-4 animate-spin" />
        </div>
      )}
      {children}
    </div>
  );
}

const KIND: Array<[string[], typeof File, string]> = [
  [["pdf"], FileText, "text-red-500"],
  [["doc", "docx", "rtf", "odt"], FileText, "text-blue-500"],
  [["xls", "xlsx", "csv", "numbers"], FileSpreadsheet, "text-green-600"],
  [["ppt", "pptx", "key"], Presentation, "text-orange-500"],
  [["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg"], FileImage, "text-purple-500"],
  [["js", "ts", "tsx", "jsx", "json", "html", "css", "py", "rs", "go", "java", "md", "yml", "yaml", "xml", "sh"], FileCode, "text-slate-600"],
  [["zip", "rar", "7z", "tar", "gz"], FileArchive, "text-amber-600"],
];

export function fileKind(name: string) {
  const ext = fileExtension(name);
  const found = KIND.find(([exts]) => exts.includes(ext));
  return { ext, Icon: found?.[1] ?? File, color: found?.[2] ?? "text-muted-foreground" };
}

export interface FileTileProps {
  name: string;
  size?: TileSize;
  bytes?: number;
  vaultFileId?: string;
  vaultDisplayPath?: string;
  vaultImportError?: string;
  error?: string;
  busy?: boolean;
  badge?: string;
  title?: string;
  onClick?: () => void;
  children?: ReactNode;
}

export function FileTile({ name, size = "md", bytes, vaultFileId, vaultDisplayPath, vaultImportError, error, busy, badge, title, onClick, children }: FileTileProps) {
  const { ext, Icon, color } = fileKind(name);
  const vault = !!vaultFileId;
  const tip = title ?? (vaultImportError ? `加入知识库失败: ${vaultImportError}` : vault ? "知识库文件" : name);
  return (
    <div className={cn("group relative flex shrink-0 flex-col border text-left", BOX[size], vault ? "border-brand/30 bg-brand/5" : "border-border bg-white", error && "border-destructive/40")}>
      <button type="button" title={tip} onClick={onClick} className="flex min-h-0 flex-1 flex-col items-start gap-1 text-left">
        <Icon className={cn("size-5 shrink-0", color)} aria-hidden />
        <span className={cn("break-all text-[11px] leading-tight", error ? "line-clamp-1 text-destructive" : "line-clamp-2")}>
          {busy && <Loader2 className="mr-1 inline size-3 animate-spin" />}
          {name}
        </span>
        {error && (
          <span className="line-clamp-2 break-all text-[10px] leading-tight text-destructive" data-testid="attachment-error">
            {error}
          </span>
        )}
        {vault && size === "md" && (
          <span className="line-clamp-1 text-[10px] text-muted-foreground" title="（点击预览，右下角图标跳转文档库）">
            vault: {vaultDisplayPath || vaultFileId}
          </span>
        )}
      </button>
      <div className="mt-auto flex items-center gap-1 text-[10px] text-muted-foreground">
        <span className="rounded bg-muted px-1">{badge ?? (ext ? ext.toUpperCase() : "FILE")}</span>
        {bytes !== undefined && <span>{formatBytes(bytes)}</span>}
        {vault && (
          <a
            href={`#/knowledge/documents?fileId=${encodeURIComponent(vaultFileId!)}`}
            title="在文档库中查看"
            aria-label="在文档库中查看"
            className="ml-auto text-brand"
            onClick={(e) => e.stopPropagation()}
          >
            <ExternalLink className="size-3" />
          </a>
        )}
      </div>
      {children}
    </div>
  );
}

export function PastedTile({ text, sizeBytes, lineCount, onPreview, children }: { text: string; sizeBytes: number; lineCount: number; onPreview?: (t: PreviewTarget) => void; children?: ReactNode }) {
  return (
    <div className="group relative h-[80px] w-[200px] shrink-0 rounded-[10px] border border-border bg-white p-2">
      <button type="button" className="flex size-full flex-col items-start text-left" onClick={() => onPreview?.({ type: "pasted", title: "Pasted content", content: text })}>
        <span className="text-xs font-medium">Pasted content</span>
        <span className="text-[11px] text-muted-foreground">
          {formatBytes(sizeBytes)} · {lineCount} lines
        </span>
        <span className="mt-auto rounded bg-muted px-1 text-[10px] text-muted-foreground">PASTED</span>
      </button>
      {children}
    </div>
  );
}
