// Media nodes of widget trees (picture, gallery, video) and the inputs that ask the shell
// or the host for their value (file, folder, related record). Media come from the vault
// once downloaded, else from the record's raw address; only web, vault and inline image
// addresses are ever loaded.
import { useEffect, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { open as openDialog } from "@/lib/dialog";
import { cn } from "@/lib/utils";
import { openExternal } from "@/pages/settings/externalLinks";
import type { RelationOption, WidgetHost } from "./agentToolDispatch";
import { displayValue, readPath, resolveText } from "./bindings";

type Node = Record<string, any>;

export interface MediaRecord {
  id?: string;
  field_path?: string;
  status?: string;
  vault_path?: string | null;
}

const SAFE_SRC = /^(https?:\/\/|vault:\/\/|data:image\/)/i;
export const safeSrc = (v: unknown): string | undefined => (typeof v === "string" && SAFE_SRC.test(v) ? v : undefined);
export const vaultUri = (path: string) => `vault://localhost/${path.replace(/^\/+/, "")}`;

const mediaOf = (data: unknown): MediaRecord[] => {
  const m = readPath(data, "media");
  return Array.isArray(m) ? (m.filter((r) => r && typeof r === "object") as MediaRecord[]) : [];
};
const rawOf = (data: unknown, field: string) => readPath(readPath(data, "payload_json"), field);

/** Media records of a field or its elements ("{field}[i]…"), in natural order of their paths. */
export function fieldMedia(data: unknown, field: string): MediaRecord[] {
  return mediaOf(data)
    .filter((r) => r.field_path === field || (typeof r.field_path === "string" && r.field_path.startsWith(`${field}[`)))
    .sort((a, b) => String(a.field_path).localeCompare(String(b.field_path), undefined, { numeric: true }));
}

const doneUri = (r: MediaRecord | undefined) => (r && r.status === "done" && r.vault_path ? vaultUri(r.vault_path) : undefined);

function RetryButton({ host, mediaId, label, busyLabel }: { host: WidgetHost; mediaId?: string; label: string; busyLabel: string }) {
  const [busy, setBusy] = useState(false);
  if (!mediaId) return null;
  const run = async () => {
    setBusy(true);
    try {
      const r = await host.dispatch({ call: "desktop_command", command: "dataset_media_retry" }, { mediaId });
      if (!r.ok) toast.error(r.message || "操作失败");
    } catch {
      // Nothing to show; the button is usable again.
    } finally {
      setBusy(false);
    }
  };
  return (
    <button type="button" disabled={busy} className="rounded border border-border px-2 py-0.5 text-xs hover:bg-muted disabled:opacity-50" onClick={() => void run()}>
      {busy ? busyLabel : label}
    </button>
  );
}

export function ImageField({ node, host }: { node: Node; host: WidgetHost }) {
  const field = typeof node.field === "string" ? node.field : "";
  const record = mediaOf(host.data).find((r) => r.field_path === field);
  const raw = safeSrc(rawOf(host.data, field));
  const vault = doneUri(record);
  const [failed, setFailed] = useState(false);
  const src = vault && !failed ? vault : raw;
  const label = resolveText(node.label, { data: host.data });
  if (!src) {
    if (node.hideWhenMissing) return null;
    return (
      <div className="text-sm">
        {label && <div className="text-xs text-muted-foreground">{label}</div>}
        <div className="flex size-20 items-center justify-center rounded bg-muted text-xs text-muted-foreground">无图</div>
      </div>
    );
  }
  return (
    <div className="text-sm">
      {label && <div className="text-xs text-muted-foreground">{label}</div>}
      <img src={src} alt={label ?? ""} style={{ maxWidth: node.maxWidth ?? 280, maxHeight: node.maxHeight ?? 280 }} className="rounded object-contain"
        onError={() => src === vault && setFailed(true)} />
      {record && record.status !== "done" && (
        <div className="mt-1 flex items-center gap-2 text-xs text-muted-foreground">
          状态：{record.status}
          {record.status === "failed" && <RetryButton host={host} mediaId={record.id} label="触发下载" busyLabel="下载中…" />}
        </div>
      )}
    </div>
  );
}

interface Slot {
  src?: string;
  record?: MediaRecord;
}

/** Gallery slots: slot i is done media i, else raw address i, else media record i alone. */
export function gallerySlots(data: unknown, field: string): Slot[] {
  const records = fieldMedia(data, field);
  const rawValue = rawOf(data, field);
  const rawList: unknown[] = Array.isArray(rawValue)
    ? rawValue
    : rawValue && typeof rawValue === "object" && Array.isArray((rawValue as any).items)
      ? (rawValue as any).items
      : [];
  const raws = rawList.filter((x) => typeof x === "string") as string[];
  const n = Math.max(records.length, raws.length);
  const slots: Slot[] = [];
  for (let i = 0; i < n; i++) {
    const done = doneUri(records[i]);
    if (done) slots.push({ src: done, record: records[i] });
    else if (safeSrc(raws[i])) slots.push({ src: raws[i], record: records[i] });
    else if (records[i]) slots.push({ record: records[i] });
  }
  return slots;
}

function Tile({ slot, host, size }: { slot: Slot; host: WidgetHost; size: number }) {
  const [failed, setFailed] = useState(false);
  const status = slot.record?.status;
  const word = failed || status === "failed" ? "加载失败" : status === "pending" || status === "downloading" || !status ? "加载中" : status;
  return (
    <div className="flex aspect-square items-center justify-center overflow-hidden rounded bg-muted text-xs text-muted-foreground" style={{ maxWidth: size }}>
      {slot.src && !failed ? (
        <img src={slot.src} alt="" className="size-full object-cover" onError={() => setFailed(true)} />
      ) : (
        <div className="flex flex-col items-center gap-1">
          {word}
          {status === "failed" && <RetryButton host={host} mediaId={slot.record?.id} label="重试" busyLabel="重试中…" />}
        </div>
      )}
    </div>
  );
}

export function ImageGallery({ node, host }: { node: Node; host: WidgetHost }) {
  const field = typeof node.field === "string" ? node.field : "";
  const slots = gallerySlots(host.data, field);
  const label = resolveText(node.label, { data: host.data });
  if (slots.length === 0) return node.hideWhenMissing ? null : <div className="text-xs text-muted-foreground">无图集</div>;
  const limit = typeof node.limit === "number" && node.limit >= 0 ? node.limit : 12;
  const size = typeof node.thumbMaxWidth === "number" ? node.thumbMaxWidth : 200;
  const cols = typeof node.columns === "number" && node.columns > 0 ? `repeat(${node.columns}, minmax(0, 1fr))` : `repeat(auto-fill, minmax(min(${size}px, 100%), 1fr))`;
  return (
    <div className="text-sm">
      <div className="text-xs text-muted-foreground">
        {label} ({slots.length} 张)
      </div>
      <div className="mt-1 grid gap-1" style={{ gridTemplateColumns: cols }}>
        {slots.slice(0, limit).map((s, i) => (
          <Tile key={i} slot={s} host={host} size={size} />
        ))}
        {slots.length > limit && <div className="flex aspect-square items-center justify-center rounded bg-muted text-sm">+{slots.length - limit} 张</div>}
      </div>
    </div>
  );
}

const pathPart = (src: string) => src.split("?")[0].toLowerCase();
export const isStream = (src: string) => /\.(m3u8|mpd)$/.test(pathPart(src));
export const isAudio = (src: string) => /\.(mp3|wav|ogg|m4a|aac|flac)$/.test(pathPart(src));

function MediaPlayer({ src, poster, maxHeight }: { src: string; poster?: string; maxHeight: number }) {
  const [failed, setFailed] = useState(false);
  if (isStream(src))
    return (
      <a href={src} className="block rounded border border-border p-3 text-sm" style={poster ? { backgroundImage: `url("${poster}")`, backgroundSize: "cover" } : undefined}
        onClick={(e) => {
          e.preventDefault();
          openExternal(src);
        }}>
        <div>🎬 流媒体视频 (m3u8 / dash)</div>
        <div className="text-xs text-muted-foreground">点击在新标签页打开</div>
      </a>
    );
  if (failed) return <div className="text-xs text-destructive">{isAudio(src) ? "音频加载失败" : "视频加载失败"}</div>;
  return isAudio(src) ? (
    <audio controls src={src} onError={() => setFailed(true)} />
  ) : (
    <video controls src={src} poster={poster} style={{ maxHeight }} onError={() => setFailed(true)} />
  );
}

export function VideoField({ node, host }: { node: Node; host: WidgetHost }) {
  const field = typeof node.field === "string" ? node.field : "";
  const done = fieldMedia(host.data, field).map(doneUri).filter((s): s is string => !!s);
  const raw = rawOf(host.data, field);
  const rawList = Array.isArray(raw) ? raw : [raw];
  const sources = done.length > 0 ? done : (rawList.map(safeSrc).filter(Boolean) as string[]);
  const label = resolveText(node.label, { data: host.data });
  const poster = safeSrc(typeof node.poster === "string" && node.poster.startsWith("$.") ? readPath(host.data, node.poster.slice(2)) : node.poster);
  if (sources.length === 0) return node.hideWhenMissing ? null : <div className="text-xs text-muted-foreground">无视频</div>;
  return (
    <div className="flex flex-col gap-2 text-sm">
      {label && <div className="text-xs text-muted-foreground">{label}</div>}
      {sources.map((s, i) => (
        <MediaPlayer key={i} src={s} poster={poster} maxHeight={typeof node.maxHeight === "number" ? node.maxHeight : 360} />
      ))}
    </div>
  );
}

/** A button that fills the field from the shell's file or folder dialog. */
export function PathInput({ node, value, write, disabled, directory }: {
  node: Node;
  value: unknown;
  write: (v: unknown) => void;
  disabled: boolean;
  directory: boolean;
}) {
  const pick = async () => {
    const accept = Array.isArray(node.accept) ? node.accept.filter((x: unknown) => typeof x === "string").map((x: string) => x.replace(/^\./, "")) : [];
    try {
      const got = await openDialog({
        directory,
        multiple: !directory && node.multiple === true,
        ...(accept.length ? { filters: [{ name: "accepted", extensions: accept }] } : {}),
      });
      if (got !== null) write(got);
    } catch (err) {
      toast.error(err instanceof Error ? err.message : String(err));
    }
  };
  const shown = Array.isArray(value) ? value.join(", ") : displayValue(value ?? "");
  return (
    <button type="button" disabled={disabled} className="h-8 w-full truncate rounded-md border border-border bg-white px-2 text-left text-sm disabled:opacity-60" onClick={() => void pick()}>
      {shown || (directory ? "选择目录..." : "选择文件...")}
    </button>
  );
}

/** A choice among related records fetched through the host, or a plain text input without it. */
export function RelationInput({ node, host, value, write, disabled, field }: {
  node: Node;
  host: WidgetHost;
  value: unknown;
  write: (v: unknown) => void;
  disabled: boolean;
  field: string;
}): ReactNode {
  const doctype = displayValue(node.doctype);
  const [q, setQ] = useState("");
  const [options, setOptions] = useState<RelationOption[]>([]);
  const [loading, setLoading] = useState(false);
  const fetcher = host.fetchRelationOptions;
  useEffect(() => {
    if (!fetcher) return;
    let current = true;
    setLoading(true);
    fetcher({ doctype, q, display: typeof node.display === "string" ? node.display : undefined })
      .then((list) => current && setOptions(Array.isArray(list) ? list : []))
      .catch(() => current && setOptions([]))
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, [fetcher, doctype, q, node.display]);
  if (!fetcher)
    return <input className={field} disabled={disabled} placeholder={`关联 ${doctype}(手填)`} value={displayValue(value ?? "")} onChange={(e) => write(e.target.value)} />;
  return (
    <div className="flex flex-col gap-1">
      {node.searchable && <input className={field} disabled={disabled} placeholder="搜索…" value={q} onChange={(e) => setQ(e.target.value)} />}
      <select className={cn(field)} disabled={disabled} value={displayValue(value ?? "")} onChange={(e) => write(e.target.value)}>
        <option value="">{loading ? "加载中…" : `请选择 ${doctype}`}</option>
        {options.map((o, i) => (
          <option key={i} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}
