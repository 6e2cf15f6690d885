// A file's text shown inline: Markdown, a table, pretty-printed JSON or plain text,
// at most `maxHeight` high unless expanded.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { MarkdownContent } from "@/components/markdown/MarkdownContent";
import { cn } from "@/lib/utils";

const lower = (s?: string) => (s ?? "").toLowerCase();
const endsWithAny = (name: string | undefined, exts: string[]) => {
  const n = lower(name);
  return exts.some((e) => n.endsWith(e));
};

const TEXT_EXTS =
  ".md .markdown .txt .text .json .jsonl .csv .tsv .log .yml .yaml .xml .htm .html .ini .toml .conf .env .ts .tsx .js .jsx .mjs .cjs .py .rs .go .java .kt .c .h .cc .cpp .hpp .cs .rb .php .sh .bash .zsh .sql .css .scss".split(" ");

export function isTextFile(name?: string, mime?: string): boolean {
  const m = lower(mime);
  if (m.startsWith("text/") || ["json", "markdown", "xml", "yaml"].some((k) => m.includes(k))) return true;
  return endsWithAny(name, TEXT_EXTS);
}

export function isMarkdownFile(name?: string, mime?: string): boolean {
  return lower(mime).includes("markdown") || endsWithAny(name, [".md", ".markdown"]);
}

export function isTableFile(name?: string, mime?: string): boolean {
  const m = lower(mime);
  if (["csv", "tab-separated", "ms-excel", "spreadsheet"].some((k) => m.includes(k))) return true;
  return endsWithAny(name, [".csv", ".tsv", ".xls", ".xlsx", ".xlsb", ".ods"]);
}

const ROW_LIMIT = 200;

/** A CSV or TSV text as a Markdown table of its first 200 rows; null when it has no content. */
export function tableToMarkdown(text: string, name?: string, mime?: string): string | null {
  const delim = endsWithAny(name, [".tsv"]) || lower(mime).includes("tab-separated") ? "\t" : ",";
  const src = text.replace(/^\uFEFF/, "");
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  let atFieldStart = true;
  let i = 0;
  for (; i < src.length && rows.length <= ROW_LIMIT; i++) {
    const c = src[i];
    if (quoted) {
      if (c === '"') {
        if (src[i + 1] === '"') {
          field += '"';
          i++;
        } else quoted = false;
      } else field += c;
      continue;
    }
    if (c === '"' && atFieldStart) {
      quoted = true;
      atFieldStart = false;
      continue;
    }
    if (c === delim) {
      row.push(field);
      field = "";
      atFieldStart = true;
    } else if (c === "\n") {
      row.push(field);
      rows.push(row);
      row = [];
      field = "";
      atFieldStart = true;
    } else if (c !== "\r") {
      field += c;
      atFieldStart = false;
    }
  }
  if (rows.length <= ROW_LIMIT && (field !== "" || row.length > 0)) {
    row.push(field);
    rows.push(row);
  }
  const kept = rows.filter((r) => r.some((f) => f.trim() !== ""));
  if (kept.length === 0) return null;
  const more = kept.length > ROW_LIMIT;
  const shown = kept.slice(0, ROW_LIMIT);
  const cols = Math.max(...shown.map((r) => r.length));
  const cell = (v: string | undefined) => (v ?? "").replace(/\|/g, "\\|").replace(/\r?\n/g, "<br>");
  const line = (r: string[]) => `| ${Array.from({ length: cols }, (_, k) => cell(r[k])).join(" | ")} |`;
  const out = [line(shown[0]), `| ${Array.from({ length: cols }, () => "---").join(" | ")} |`, ...shown.slice(1).map(line)];
  if (more) out.push("", `*(预览仅显示前 ${ROW_LIMIT} 行)*`);
  return out.join("\n");
}

export function prettyJson(text: string): string {
  const t = text.trim();
  try {
    return JSON.stringify(JSON.parse(t), null, 2);
  } catch {
    // Maybe JSON Lines.
  }
  const lines = t.split("\n").filter((l) => l.trim() !== "");
  if (lines.length > 1) {
    try {
      return lines.map((l) => JSON.stringify(JSON.parse(l), null, 2)).join("\n");
    } catch {
      // Not JSON at all.
    }
  }
  return text;
}

export interface FileContentViewProps {
  name: string;
  mime?: string;
  content?: string;
  fileUrl?: string;
  maxHeight?: number;
  className?: string;
}

export function FileContentView({ name, mime, content, fileUrl, maxHeight = 280, className }: FileContentViewProps) {
  const [fetched, setFetched] = useState<{ url: string; text?: string; error?: string } | null>(null);
  const [expanded, setExpanded] = useState(false);
  const [overflows, setOverflows] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (content !== undefined || !fileUrl) return;
    let cancelled = false;
    setFetched(null);
    fetch(fileUrl)
      .then(async (res) => {
        if (!res.ok) throw new Error(`加载失败 (${res.status})`);
        const text = await res.text();
        if (!cancelled) setFetched({ url: fileUrl, text });
      })
      .catch((err) => {
        if (!cancelled) setFetched({ url: fileUrl, error: err instanceof Error ? err.message : String(err) });
      });
    return () => {
      cancelled = true;
    };
  }, [content, fileUrl]);

  const text = content ?? (fetched && fetched.url === fileUrl ? fetched.text : undefined);
  const view = useMemo(() => {
    if (text === undefined) return null;
    if (isMarkdownFile(name, mime)) return { kind: "md" as const, text };
    if (isTableFile(name, mime)) {
      const table = tableToMarkdown(text, name, mime);
      if (table !== null) return { kind: "md" as const, text: table };
    }
    if (lower(mime).includes("json") || endsWithAny(name, [".json", ".jsonl"])) return { kind: "pre" as const, text: prettyJson(text) };
    return { kind: "pre" as const, text };
  }, [text, name, mime]);

  useLayoutEffect(() => {
    const el = box.current;
    if (el) setOverflows(el.scrollHeight > maxHeight + 1);
  }, [view, maxHeight]);

  if (content === undefined && !fileUrl) return null;
  if (fetched?.error && fetched.url === fileUrl) return <div className="text-xs text-destructive">{fetched.error}</div>;
  if (!view) return <div className="text-xs text-muted-foreground">加载文件内容…</div>;
  return (
    <div className={cn("overflow-hidden rounded-md border border-border", className)}>
      <div ref={box} className="overflow-auto" style={{ maxHeight: expanded ? undefined : maxHeight }}>
        {view.kind === "md" ? (
          <MarkdownContent content={view.text} className="bg-white p-3 text-[13px]" />
        ) : (
          <pre className="whitespace-pre-wrap break-words bg-muted/40 p-3 font-mono text-[11px] leading-[1.6]">{view.text}</pre>
        )}
      </div>
      {overflows && (
        <button type="button" onClick={() => setExpanded((v) => !v)} className="w-full border-t border-border py-1 text-xs text-brand hover:bg-muted">
          {expanded ? "收起" : "展开全部"}
        </button>
      )}
    </div>
  );
}
