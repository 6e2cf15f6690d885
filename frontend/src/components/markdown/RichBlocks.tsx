// Fenced blocks that draw instead of showing code: Mermaid diagrams, HTML and SVG
// previews and charts. Each falls back to its source as a code block on any failure.
import { useEffect, useMemo, useRef, useState } from "react";
import { cleanSvg, htmlFrameDocument, sanitizeChartOption, svgFrameDocument, svgSize } from "./sandbox";

type Fallback = (lang: string, code: string) => React.ReactElement;

/** An `html` block: a frame without scripts, without the app's origin and without remote loads. */
export function HtmlBlock({ code }: { code: string }) {
  const doc = useMemo(() => htmlFrameDocument(code), [code]);
  return (
    <iframe
      title="HTML 预览"
      sandbox=""
      srcDoc={doc}
      className="nv-markdown-visual my-2 block w-full rounded-md border border-border bg-white"
      style={{ height: 260, resize: "vertical" }}
    />
  );
}

function SvgFrame({ svg, width, ratio, title }: { svg: string; width?: number; ratio?: number; title: string }) {
  const doc = useMemo(() => svgFrameDocument(svg), [svg]);
  const style: React.CSSProperties = ratio
    ? { width: width ? `${width}px` : "100%", maxWidth: "100%", aspectRatio: String(ratio), maxHeight: 1000 }
    : { width: "100%", height: 260, resize: "vertical" };
  return <iframe title={title} sandbox="" srcDoc={doc} className="nv-markdown-visual my-2 block rounded-md border border-border bg-white" style={style} />;
}

export function SvgBlock({ code, fallback }: { code: string; fallback: Fallback }) {
  const cleaned = useMemo(() => cleanSvg(code), [code]);
  const size = useMemo(() => svgSize(cleaned), [cleaned]);
  if (!size) return fallback("svg", code);
  return <SvgFrame svg={cleaned} width={size.width} ratio={size.ratio} title="SVG 预览" />;
}

let mermaidReady: Promise<typeof import("mermaid").default> | null = null;
let mermaidCounter = 0;

function loadMermaid() {
  if (!mermaidReady) {
    mermaidReady = import("mermaid").then((m) => {
      m.default.initialize({ startOnLoad: false, securityLevel: "strict", theme: "default" });
      return m.default;
    });
    mermaidReady.catch(() => {
      mermaidReady = null;
    });
  }
  return mermaidReady;
}

/** A Mermaid diagram; its SVG is shown in the same script-free frame as SVG blocks. */
export function MermaidBlock({ code, fallback }: { code: string; fallback: Fallback }) {
  const [svg, setSvg] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let cancelled = false;
    setSvg(null);
    setFailed(false);
    (async () => {
      try {
        const mermaid = await loadMermaid();
        const ok = await mermaid.parse(code, { suppressErrors: true });
        if (!ok) throw new Error("invalid diagram");
        const { svg: out } = await mermaid.render(`mmd-${++mermaidCounter}`, code);
        if (!cancelled) setSvg(out);
      } catch {
        if (!cancelled) setFailed(true);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [code]);
  const size = useMemo(() => (svg ? svgSize(svg) : null), [svg]);
  if (failed) return fallback("mermaid", code);
  if (!svg) return <div className="md-rich-mermaid nv-markdown-visual my-2 h-16 animate-pulse rounded-md bg-muted" />;
  return (
    <div className="md-rich-mermaid nv-markdown-visual">
      <SvgFrame svg={svg} ratio={size?.ratio} title="Mermaid 图" />
    </div>
  );
}

/** A chart drawn as SVG from a JSON definition, after `sanitizeChartOption`. */
export function ChartBlock({ code, fallback }: { code: string; fallback: Fallback }) {
  const option = useMemo(() => {
    try {
      const parsed = JSON.parse(code);
      return parsed && typeof parsed === "object" ? sanitizeChartOption(parsed) : null;
    } catch {
      return null;
    }
  }, [code]);
  const box = useRef<HTMLDivElement>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!option || !box.current) return;
    let cancelled = false;
    let chart: { setOption: (o: unknown) => void; resize: () => void; dispose: () => void } | null = null;
    let observer: ResizeObserver | null = null;
    import("echarts")
      .then((echarts) => {
        if (cancelled || !box.current) return;
        // A box not laid out yet (a hidden tab) still gets a drawing; the observer resizes it.
        const el = box.current;
        chart = echarts.init(el, null, { renderer: "svg", width: el.clientWidth || 600, height: el.clientHeight || 260 });
        chart.setOption(option);
        if (typeof ResizeObserver !== "undefined") {
          observer = new ResizeObserver(() => chart?.resize());
          observer.observe(box.current);
        }
      })
      .catch(() => {
        if (!cancelled) setFailed(true);
      });
    return () => {
      cancelled = true;
      observer?.disconnect();
      chart?.dispose();
    };
  }, [option]);
  if (!option || failed) return fallback("chart", code);
  return <div ref={box} className="nv-markdown-visual my-2 w-full" style={{ height: 260 }} />;
}
