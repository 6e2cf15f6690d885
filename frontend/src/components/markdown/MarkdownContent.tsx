// Model-written Markdown as a safe, styled view. Raw HTML in the text is never turned
// into elements (it stays text); pictures from outside the app load only when the user
// asks; links that leave the app open in the system browser and never carry the token.
import { FileText, ImageOff } from "lucide-react";
import { memo, type ReactNode, useContext, useMemo, useState } from "react";
import ReactMarkdown, { type Components, defaultUrlTransform } from "react-markdown";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { toast } from "sonner";
import { invokeCommand, isApiUrl, resolveApiAssetUrl } from "@/lib/baseUrl";
import { cn } from "@/lib/utils";
import { CopyButton } from "./CopyButton";
import { DatasetRefBadge } from "./DatasetRefBadge";
import { FileLinkContext, type FileLinkContextValue } from "./FileLinkContext";
import { useHighlighted } from "./highlight";
import { lazyLibrary, useLazyLibrary } from "./lazyLibrary";
import { DATA_SCHEME, FILE_SCHEME, hasMath, preprocessMarkdown } from "./preprocess";
import { ChartBlock, HtmlBlock, MermaidBlock, SvgBlock } from "./RichBlocks";

const KEPT_SCHEMES = ["data:image/", "vault://", FILE_SCHEME, DATA_SCHEME];
const NAME_LIMIT = 200;

/**
 * Picture sources may be stored asset links made loadable with the token; link
 * targets never get the token, since a click can hand them to the system browser.
 */
export function markdownUrlTransform(url: string, key: string): string {
  if (KEPT_SCHEMES.some((p) => url.startsWith(p))) return url;
  if (key === "src") {
    const resolved = resolveApiAssetUrl(url);
    if (resolved !== url) return resolved;
  }
  return defaultUrlTransform(url);
}

// ---- file-name linking (a remark pass over the syntax tree) ----

type MdNode = { type: string; value?: string; url?: string; children?: MdNode[] };
const SKIP = new Set(["link", "linkReference", "code", "image", "imageReference", "definition", "html", "inlineMath", "math"]);
const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

function remarkFileLinks(options: { textNames: string[]; codeNames: string[] }) {
  const names = [...new Set(options.textNames.slice(0, NAME_LIMIT).filter(Boolean))].sort((a, b) => b.length - a.length);
  const codeNames = new Set(options.codeNames.slice(0, NAME_LIMIT));
  const re = names.length ? new RegExp(`(?<![\\p{L}\\p{N}_.-])(${names.map(escapeRe).join("|")})(?![\\p{L}\\p{N}_.-])`, "gu") : null;
  const split = (text: string): MdNode[] | null => {
    if (!re) return null;
    const out: MdNode[] = [];
    let last = 0;
    for (const m of text.matchAll(re)) {
      const at = m.index ?? 0;
      if (at > last) out.push({ type: "text", value: text.slice(last, at) });
      out.push({ type: "link", url: FILE_SCHEME + encodeURIComponent(m[1]), children: [{ type: "text", value: m[1] }] });
      last = at + m[1].length;
    }
    if (!out.length) return null;
    if (last < text.length) out.push({ type: "text", value: text.slice(last) });
    return out;
  };
  const walk = (node: MdNode) => {
    if (!node.children) return;
    const next: MdNode[] = [];
    for (const child of node.children) {
      if (child.type === "text" && child.value) {
        next.push(...(split(child.value) ?? [child]));
      } else if (child.type === "inlineCode" && child.value && codeNames.has(child.value.trim())) {
        const name = child.value.trim();
        next.push({ type: "link", url: FILE_SCHEME + encodeURIComponent(name), children: [{ type: "inlineCode", value: child.value }] });
      } else {
        if (!SKIP.has(child.type)) walk(child);
        next.push(child);
      }
    }
    node.children = next;
  };
  return () => (tree: MdNode) => walk(tree);
}

// ---- pieces ----

function hastText(node: any): string {
  if (!node) return "";
  if (node.type === "text") return node.value ?? "";
  return Array.isArray(node.children) ? node.children.map(hastText).join("") : "";
}

function PlainCode({ lang, code }: { lang: string; code: string }) {
  const highlighted = useHighlighted(lang, code);
  const label = !lang || lang === "text" ? "代码" : lang.toUpperCase();
  return (
    <div className="nv-markdown-code my-2 overflow-hidden rounded-md border border-border bg-muted/40">
      <div className="flex items-center justify-between border-b border-border px-3 py-1 text-[11px] text-muted-foreground">
        <span>{label}</span>
        <CopyButton text={code} variant="icon" alwaysVisible title="复制代码" />
      </div>
      <pre className="overflow-x-auto p-3 text-[12.5px] leading-relaxed">
        <code className={cn(lang && `language-${lang}`, highlighted && "hljs")}>{highlighted ?? code}</code>
      </pre>
    </div>
  );
}

const fallback = (lang: string, code: string) => <PlainCode lang={lang} code={code} />;

function CodeBlock({ lang, code }: { lang: string; code: string }) {
  switch (lang) {
    case "mermaid":
      return <MermaidBlock code={code} fallback={fallback} />;
    case "html":
      return <HtmlBlock code={code} />;
    case "svg":
      return <SvgBlock code={code} fallback={fallback} />;
    case "chart":
      return <ChartBlock code={code} fallback={fallback} />;
    default:
      return <PlainCode lang={lang} code={code} />;
  }
}

const isRemote = (src: string) => /^(https?:)?\/\//i.test(src) && !isApiUrl(src);

/** A picture from outside the app loads only after a click, so a reply cannot call home by itself. */
function MarkdownImage({ src, alt }: { src?: string; alt?: string }) {
  const [allowed, setAllowed] = useState(false);
  if (!src) return null;
  if (isRemote(src) && !allowed) {
    return (
      <button
        type="button"
        onClick={() => setAllowed(true)}
        title={src}
        className="nv-markdown-image-blocked inline-flex max-w-full items-center gap-1.5 rounded-md border border-dashed border-border px-2 py-1 text-xs text-muted-foreground hover:bg-muted"
      >
        <ImageOff className="size-3.5 shrink-0" aria-hidden />
        <span className="truncate">点击加载外部图片{alt ? `：${alt}` : ""}</span>
      </button>
    );
  }
  return <img className="nv-markdown-image max-w-full rounded" src={src} alt={alt ?? ""} loading="lazy" referrerPolicy="no-referrer" />;
}

function FileChip({ name, children }: { name: string; children: ReactNode }) {
  const ctx = useContext(FileLinkContext);
  const target = ctx?.resolve(name);
  if (!ctx || !target) return <code className="nv-markdown-inline-code">{children}</code>;
  return (
    <button
      type="button"
      onClick={() => ctx.onPreview(target)}
      title={`点击在右侧预览 ${target.title}`}
      className="mx-0.5 inline-flex items-center gap-1 rounded border border-brand/30 bg-brand/5 px-1.5 py-px align-baseline text-[0.92em] text-brand hover:bg-brand/10"
    >
      <FileText className="size-3.5" aria-hidden />
      {children}
    </button>
  );
}

function decodeRef(url: string, scheme: string): string {
  try {
    return decodeURIComponent(url.slice(scheme.length));
  } catch {
    return url.slice(scheme.length);
  }
}

async function openExternal(url: string) {
  try {
    await invokeCommand("open_external_url", { url });
  } catch (err) {
    toast.error("无法打开链接", { description: err instanceof Error ? err.message : String(err) });
  }
}

const components: Components = {
  p: ({ children }) => <p className="nv-markdown-paragraph">{children}</p>,
  strong: ({ children }) => <strong className="nv-markdown-strong">{children}</strong>,
  ul: ({ children }) => <ul className="nv-markdown-list nv-markdown-list-unordered list-disc pl-5">{children}</ul>,
  ol: ({ children, start }) => (
    <ol start={start} className="nv-markdown-list nv-markdown-list-ordered list-decimal pl-5">
      {children}
    </ol>
  ),
  blockquote: ({ children }) => <blockquote className="nv-markdown-quote border-l-2 border-border pl-3 text-muted-foreground">{children}</blockquote>,
  h1: ({ children }) => <h1 className="nv-markdown-heading text-lg font-semibold" data-level="1">{children}</h1>,
  h2: ({ children }) => <h2 className="nv-markdown-heading text-base font-semibold" data-level="2">{children}</h2>,
  h3: ({ children }) => <h3 className="nv-markdown-heading font-semibold" data-level="3">{children}</h3>,
  hr: () => <hr className="nv-markdown-rule my-3 border-border" />,
  img: ({ src, alt }) => <MarkdownImage src={typeof src === "string" ? src : undefined} alt={alt} />,
  table: ({ children }) => (
    <div className="nv-markdown-table-wrap my-2 overflow-x-auto">
      <table className="nv-markdown-table text-sm">{children}</table>
    </div>
  ),
  a: ({ href, children }) => {
    const url = href ?? "";
    if (url.startsWith(DATA_SCHEME)) return <DatasetRefBadge payload={decodeRef(url, DATA_SCHEME)} />;
    if (url.startsWith(FILE_SCHEME)) return <FileChip name={decodeRef(url, FILE_SCHEME)}>{children}</FileChip>;
    return (
      <a
        className="nv-markdown-link text-brand underline-offset-2 hover:underline"
        href={url || undefined}
        rel="noopener noreferrer"
        onClick={(e) => {
          if (/^https?:\/\//i.test(url)) {
            e.preventDefault();
            void openExternal(url);
          }
        }}
      >
        {children}
      </a>
    );
  },
  pre: ({ node }) => {
    const code = (node as any)?.children?.find((c: any) => c.type === "element" && c.tagName === "code");
    const classes: unknown = code?.properties?.className;
    const list = Array.isArray(classes) ? classes.map(String) : typeof classes === "string" ? classes.split(" ") : [];
    const lang = (list.find((c) => c.startsWith("language-")) ?? "").slice("language-".length).toLowerCase();
    return <CodeBlock lang={lang} code={hastText(code).replace(/\n$/, "")} />;
  },
  code: ({ children }) => <code className="nv-markdown-inline-code rounded bg-muted px-1 py-px text-[0.9em]">{children}</code>,
};

// Single dollars are read by the pre-processing pass (prices stay text), which writes the
// math it finds with double dollars.
const REMARK_BASE = [remarkGfm, [remarkMath, { singleDollarTextMath: false }]] as const;

/** The TeX renderer with its style sheet and fonts, loaded with the first formula. */
export const mathRenderer = lazyLibrary(async () => {
  const [plugin] = await Promise.all([import("rehype-katex"), import("katex/dist/katex.min.css")]);
  return [[plugin.default, { errorColor: "#cc0000" }]] as any[];
});
const NO_REHYPE: any[] = [];

function MarkdownView({ content, fileLinks }: { content: string; fileLinks: FileLinkContextValue | null }) {
  const text = useMemo(() => preprocessMarkdown(content ?? ""), [content]);
  const rehype = useLazyLibrary(mathRenderer, hasMath(text)) ?? NO_REHYPE;
  const remarkPlugins = useMemo(() => {
    const base: any[] = [...REMARK_BASE];
    if (fileLinks && (fileLinks.textNames.length || fileLinks.codeNames.length)) {
      base.push(remarkFileLinks({ textNames: fileLinks.textNames, codeNames: fileLinks.codeNames }));
    }
    return base;
  }, [fileLinks]);
  return (
    <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={rehype} urlTransform={markdownUrlTransform} components={components}>
      {text}
    </ReactMarkdown>
  );
}

const MemoView = memo(MarkdownView);

/** Renders model-written Markdown; memoised on the text and the file-link context. */
export function MarkdownContent({ content, className }: { content: string; className?: string }) {
  const fileLinks = useContext(FileLinkContext);
  return (
    <div className={cn("nv-markdown space-y-2 break-words text-sm leading-relaxed", className)}>
      <MemoView content={content} fileLinks={fileLinks} />
    </div>
  );
}

export default MarkdownContent;
