// Model-written HTML, SVG and chart definitions are untrusted. HTML and SVG are only
// ever shown inside frames that are sandboxed without scripts and without the app's
// origin, whose document forbids scripts and every load from outside; chart
// definitions lose everything that could link out, load a remote picture or turn
// text into markup.

/** Policy of every preview frame: no scripts, no remote loads, inline styles and data pictures only. */
export const FRAME_CSP = "default-src 'none';style-src 'unsafe-inline';img-src data:";

const CSP_META = `<meta http-equiv="Content-Security-Policy" content="${FRAME_CSP}">`;

// A later <meta> in the source could redirect the frame (refresh) or change how it reads.
const stripMeta = (source: string) => source.replace(/<meta\b[^>]*>/gi, "");

/** The document of an `html` block's frame. */
export function htmlFrameDocument(source: string): string {
  return (
    "<!doctype html><html><head>" +
    CSP_META +
    '<meta name="viewport" content="width=device-width, initial-scale=1">' +
    "<style>body{margin:0;padding:8px;font:14px/1.6 system-ui,-apple-system,sans-serif;color:#222;background:#fff}" +
    "img{max-width:100%}</style></head><body>" +
    stripMeta(source) +
    "</body></html>"
  );
}

/** Removes scripts, foreign objects, event attributes and script links from SVG source. */
export function cleanSvg(source: string): string {
  return source
    .replace(/<script\b[\s\S]*?<\/script\s*>/gi, "")
    .replace(/<script\b[^>]*\/>/gi, "")
    .replace(/<foreignObject\b[\s\S]*?<\/foreignObject\s*>/gi, "")
    .replace(/<foreignObject\b[^>]*\/>/gi, "")
    .replace(/\s+on[a-z0-9_:-]*\s*=\s*("[^"]*"|'[^']*'|[^\s>]+)/gi, "")
    .replace(/\s+(xlink:href|href)\s*=\s*("\s*javascript:[^"]*"|'\s*javascript:[^']*'|javascript:[^\s>]+)/gi, "");
}

export interface SvgSize {
  width?: number;
  ratio?: number;
}

/** Width and aspect ratio declared by the opening svg tag; null without one. */
export function svgSize(source: string): SvgSize | null {
  const open = /<svg\b[^>]*>/i.exec(source);
  if (!open) return null;
  const tag = open[0];
  const attr = (name: string) => new RegExp(`\\s${name}\\s*=\\s*["']([^"']*)["']`, "i").exec(tag)?.[1];
  const num = (v?: string) => (v && /^\s*[\d.]+\s*(px)?\s*$/.test(v) ? parseFloat(v) : NaN);
  const w = num(attr("width"));
  const h = num(attr("height"));
  if (w > 0 && h > 0) return { width: w, ratio: w / h };
  const box = attr("viewBox")?.trim().split(/[\s,]+/).map(Number);
  if (box && box.length === 4 && box[2] > 0 && box[3] > 0) return { ratio: box[2] / box[3] };
  return {};
}

export function svgFrameDocument(svg: string): string {
  return (
    "<!doctype html><html><head>" +
    CSP_META +
    "<style>html,body{margin:0;padding:0;background:#fff}svg{display:block;width:100%;height:auto}</style></head><body>" +
    svg +
    "</body></html>"
  );
}

// ---- charts ----

const LINK_KEYS = new Set(["link", "sublink", "target", "subtarget"]);
const REMOTE = /^\s*(image:\/\/(?!data:)|https?:|\/\/|url\()/i;

function scrub(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(scrub).filter((v) => v !== undefined);
  if (value && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
      if (LINK_KEYS.has(k) || k === "toolbox") continue;
      // Pictures (symbols, backgrounds, graphic images) may only be inline data.
      if (typeof v === "string" && (k === "image" || k === "symbol" || k === "backgroundImage") && !/^\s*(image:\/\/)?data:image\//i.test(v) && !/^[a-z]+$/i.test(v) && !/^\s*path:\/\//i.test(v)) continue;
      if (typeof v === "string" && REMOTE.test(v) && k !== "name" && k !== "text") continue;
      const s = scrub(v);
      if (s !== undefined) out[k] = s;
    }
    return out;
  }
  if (typeof value === "function") return undefined;
  return value;
}

/**
 * A chart definition made safe to draw: no links, no toolbox, no remote pictures, and
 * tooltips drawn as text rather than markup.
 */
export function sanitizeChartOption(option: unknown): Record<string, unknown> {
  const clean = (scrub(option) ?? {}) as Record<string, unknown>;
  const tip = clean.tooltip;
  if (Array.isArray(tip)) clean.tooltip = tip.map((t) => ({ ...(t as object), renderMode: "richText" }));
  else clean.tooltip = { ...((tip as object) ?? {}), renderMode: "richText" };
  return clean;
}
