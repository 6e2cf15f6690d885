// Syntax highlighting of fenced code with the common set of languages, loaded on the
// first code block. The highlighter hands back a tree of spans with class names, drawn
// here as elements: no markup string is ever injected.
import type { ReactNode } from "react";
import { lazyLibrary, useLazyLibrary } from "./lazyLibrary";

type HastNode = { type: string; value?: string; tagName?: string; properties?: { className?: unknown }; children?: HastNode[] };
type Highlighter = { registered: (lang: string) => boolean; highlight: (lang: string, code: string) => { children: HastNode[] } };

export const highlighter = lazyLibrary<Highlighter>(async () => {
  const { createLowlight, common } = await import("lowlight");
  return createLowlight(common) as unknown as Highlighter;
});

function draw(nodes: HastNode[] | undefined, key: string): ReactNode[] {
  return (nodes ?? []).map((n, i) => {
    if (n.type === "text") return n.value ?? "";
    if (n.type !== "element") return null;
    const cls = n.properties?.className;
    const className = Array.isArray(cls) ? cls.map(String).join(" ") : typeof cls === "string" ? cls : undefined;
    return (
      <span key={`${key}.${i}`} className={className}>
        {draw(n.children, `${key}.${i}`)}
      </span>
    );
  });
}

/** The code as highlighted elements, or null while the highlighter loads or knows no such language. */
export function useHighlighted(lang: string, code: string): ReactNode[] | null {
  const hl = useLazyLibrary(highlighter, lang !== "" && lang !== "text" && lang !== "math");
  if (!hl || !hl.registered(lang)) return null;
  try {
    return draw(hl.highlight(lang, code).children, "h");
  } catch {
    return null;
  }
}
