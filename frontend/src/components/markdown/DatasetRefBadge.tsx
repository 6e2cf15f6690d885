// A live dataset reference in a reply: a badge that opens the dataset with the same
// filter, and an optional snapshot of its first rows read through the shell.
import { Database } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { invokeCommand } from "@/lib/baseUrl";

interface ParsedRef {
  name: string;
  filter: unknown;
  suffix: string;
}

export function parseDatasetRef(payload: string): ParsedRef {
  try {
    const v = JSON.parse(payload);
    if (v && typeof v === "object" && typeof v.dataset === "string") {
      const parts: string[] = [];
      if (v.filter !== undefined && v.filter !== null) parts.push("筛选");
      if (v.group_by !== undefined && v.group_by !== null) parts.push(`按 ${String(v.group_by)}`);
      if (v.sort !== undefined && v.sort !== null) parts.push("排序");
      return { name: v.dataset, filter: v.filter ?? undefined, suffix: parts.length ? ` · ${parts.join("/")}` : "" };
    }
  } catch {
    // A bare dataset name.
  }
  return { name: payload.trim(), filter: undefined, suffix: "" };
}

export function datasetRefAddress(ref: ParsedRef): string {
  const base = `/data/${encodeURIComponent(ref.name)}`;
  return ref.filter === undefined ? base : `${base}?filter=${encodeURIComponent(JSON.stringify(ref.filter))}`;
}

interface Field {
  key: string;
  name: string;
  type?: string;
  source?: string;
}
interface Snapshot {
  fields: Field[];
  rows: Array<{ id: string; payload_json?: unknown; human_json?: unknown }>;
  total: number;
}

const asObject = (v: unknown): Record<string, unknown> => {
  if (typeof v === "string") {
    try {
      const p = JSON.parse(v);
      return p && typeof p === "object" ? p : {};
    } catch {
      return {};
    }
  }
  return v && typeof v === "object" ? (v as Record<string, unknown>) : {};
};

function cellText(field: Field, row: Snapshot["rows"][number]): string {
  const agent = asObject(row.payload_json)[field.key];
  const human = asObject(row.human_json)[field.key];
  const value = field.source === "agent" ? agent : field.source === "human" ? human : (human ?? agent);
  if (value === undefined || value === null) return "";
  if (field.type === "checkbox") return value ? "☑" : "☐";
  return typeof value === "object" ? JSON.stringify(value) : String(value);
}

function SnapshotBox({ ref_, onOpen }: { ref_: ParsedRef; onOpen: () => void }) {
  const [snap, setSnap] = useState<Snapshot | null>(null);
  const [error, setError] = useState<string | null>(null);
  const filterKey = JSON.stringify(ref_.filter ?? null);
  useEffect(() => {
    let cancelled = false;
    setSnap(null);
    setError(null);
    (async () => {
      try {
        const got = await invokeCommand<any>("dataset_get", { name: ref_.name });
        const datasetId = got?.dataset?.id;
        const spec = ref_.filter === undefined ? {} : { filter: ref_.filter };
        const q = await invokeCommand<any>("dataset_query", { datasetId, spec: { ...spec, limit: 10 } });
        const rows = Array.isArray(q?.rows) ? q.rows : [];
        let total = Number(got?.dataset?.row_count ?? rows.length);
        if (ref_.filter !== undefined) {
          const stats = await invokeCommand<any>("dataset_stats", { datasetId, spec });
          const count = stats?.groups?.[0]?.metrics?.count;
          total = typeof count === "number" ? count : rows.length;
        }
        if (!cancelled) setSnap({ fields: (Array.isArray(got?.fields) ? got.fields : []).slice(0, 6), rows, total });
      } catch (err) {
        if (!cancelled) setError(err instanceof Error ? err.message : String(err));
      }
    })();
    return () => {
      cancelled = true;
    };
    // The filter is compared by its text.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ref_.name, filterKey]);
  if (error) return <div className="mt-1 text-xs text-destructive">数据快照加载失败:{error}</div>;
  if (!snap) return <div className="mt-1 text-xs text-muted-foreground">加载数据快照…</div>;
  return (
    <div className="mt-1 overflow-x-auto rounded-md border border-border text-xs">
      {snap.rows.length === 0 ? (
        <div className="p-2 text-muted-foreground">没有匹配的行</div>
      ) : (
        <table>
          <thead>
            <tr>
              {snap.fields.map((f) => (
                <th key={f.key} className="px-2 py-1 text-left font-medium">{f.name}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {snap.rows.map((r) => (
              <tr key={r.id} className="border-t border-border">
                {snap.fields.map((f) => (
                  <td key={f.key} className="max-w-[180px] truncate px-2 py-1">{cellText(f, r)}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <button type="button" onClick={onOpen} title="活值引用:打开数据集并应用同一筛选(实时值)" className="w-full border-t border-border px-2 py-1 text-left text-brand hover:bg-muted">
        共 {snap.total} 行 · 在数据集中查看全部 →
      </button>
    </div>
  );
}

export function DatasetRefBadge({ payload }: { payload: string }) {
  const ref_ = useMemo(() => parseDatasetRef(payload), [payload]);
  const [open, setOpen] = useState(false);
  // Hash navigation works wherever a reply is shown, inside a router or not.
  const go = () => {
    window.location.hash = `#${datasetRefAddress(ref_)}`;
  };
  return (
    <span className="inline-block align-baseline">
      <button
        type="button"
        onClick={go}
        title="活值引用:显示的是数据集当前真相(实时值),点击打开并应用同一筛选"
        className="inline-flex items-center gap-1 rounded border border-brand/30 bg-brand/5 px-1.5 py-px text-[0.92em] text-brand hover:bg-brand/10"
      >
        <Database className="size-3.5" aria-hidden />
        {ref_.name}
        {ref_.suffix}
      </button>
      <button type="button" onClick={() => setOpen((v) => !v)} aria-label={open ? "收起数据快照" : "展开数据快照"} className="ml-0.5 px-1 text-xs text-muted-foreground">
        {open ? "▴" : "▾"}
      </button>
      {open && <SnapshotBox ref_={ref_} onOpen={go} />}
    </span>
  );
}
