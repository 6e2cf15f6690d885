import { cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FileLinkContext } from "@/components/markdown/FileLinkContext";
import { MarkdownContent } from "@/components/markdown/MarkdownContent";
import { preprocessMarkdown } from "@/components/markdown/preprocess";
import { cleanSvg, FRAME_CSP, htmlFrameDocument, sanitizeChartOption } from "@/components/markdown/sandbox";
import { resetApiConfigForTests, withToken } from "@/lib/baseUrl";
import { fakeFetch, installBridge, json, removeBridge } from "../helpers";

let calls: ReturnType<typeof fakeFetch>;
beforeEach(() => {
  resetApiConfigForTests(7, "secret");
  calls = fakeFetch(() => json(200, {}));
});
afterEach(() => {
  cleanup();
  removeBridge();
});

const show = (content: string) => render(<MarkdownContent content={content} />).container;

describe("untrusted markup", () => {
  it("never turns raw HTML into elements", () => {
    const box = show('hello <img src="x" onerror="window.__pwned=1"> <script>window.__pwned=2</script>');
    expect(box.querySelector("img")).toBeNull();
    expect(box.querySelector("script")).toBeNull();
    expect(box.querySelectorAll("[onerror]")).toHaveLength(0);
    expect(box.textContent).toContain('<img src="x" onerror=');
    expect((window as any).__pwned).toBeUndefined();
  });

  it("shows an html block only in a script-free, origin-free frame that forbids remote loads", () => {
    const box = show('```html\n<p>hi</p><script>parent.__pwned=1</script><meta http-equiv="refresh" content="0;url=https://evil.example">\n```');
    const frame = box.querySelector("iframe")!;
    expect(frame.getAttribute("sandbox")).toBe("");
    const doc = frame.getAttribute("srcdoc")!;
    expect(doc.indexOf(FRAME_CSP)).toBeGreaterThan(0);
    expect(doc.indexOf(FRAME_CSP)).toBeLessThan(doc.indexOf("<p>hi</p>"));
    expect(doc).not.toContain("evil.example");
    expect(box.querySelector("script")).toBeNull();
    expect(htmlFrameDocument("x")).toContain(`content="${FRAME_CSP}"`);
  });

  it("cleans svg of scripts, handlers and script links before framing it", () => {
    const svg = cleanSvg(
      '<svg width="100" height="50" onload="x()"><script>a()</script><foreignObject><div/></foreignObject><a xlink:href="javascript:b()"><rect onclick=\'c()\'/></a></svg>',
    );
    expect(svg).toBe('<svg width="100" height="50"><a><rect/></a></svg>');
    const box = show('```svg\n<svg viewBox="0 0 10 5" onload="x()"><script>a()</script></svg>\n```');
    const frame = box.querySelector("iframe")!;
    expect(frame.getAttribute("sandbox")).toBe("");
    expect(frame.getAttribute("srcdoc")).not.toMatch(/onload|<script/);
    expect(frame.style.aspectRatio.replace(/\s/g, "")).toMatch(/^2(\/1)?$/);
  });

  it("draws a chart with an HTML formatter as text only, with no link, toolbox or remote picture", async () => {
    const option = {
      title: { text: "t", link: "https://evil.example/t" },
      toolbox: { feature: { saveAsImage: {} } },
      tooltip: { formatter: '<img src=x onerror="parent.__pwned=1">' },
      graphic: [{ type: "image", style: { image: "https://evil.example/p.png" } }],
      series: [{ type: "bar", data: [1, 2], symbol: "image://https://evil.example/s.png", label: { show: true, formatter: '<img src=x onerror="parent.__pwned=1">{c}' } }],
      xAxis: { data: ["a", "b"] },
      yAxis: {},
    };
    const clean = sanitizeChartOption(option) as any;
    expect(clean.tooltip.renderMode).toBe("richText");
    expect(clean.toolbox).toBeUndefined();
    expect(clean.title.link).toBeUndefined();
    expect(JSON.stringify(clean)).not.toContain("evil.example");
    const box = show("```chart\n" + JSON.stringify(option) + "\n```");
    // Drawn, with the formatter's markup as plain text.
    await waitFor(() => expect(box.querySelector("svg")).not.toBeNull(), { timeout: 5000 });
    expect(box.textContent).toContain("<img src=x");
    expect(box.querySelector("script, img, image, a")).toBeNull();
    expect(box.querySelectorAll("[onerror]")).toHaveLength(0);
    expect(box.innerHTML).not.toContain("evil.example");
    expect(calls).toHaveLength(0);
    expect((window as any).__pwned).toBeUndefined();
  });

  it("falls back to code for a chart that is not JSON", () => {
    const box = show("```chart\nnot json\n```");
    expect(box.textContent).toContain("CHART");
    expect(box.textContent).toContain("not json");
  });
});

describe("pictures and links", () => {
  it("loads a remote picture only after a click", () => {
    const box = show("![cat](https://images.example/cat.png)");
    expect(box.querySelector("img")).toBeNull();
    fireEvent.click(box.querySelector("button")!);
    expect(box.querySelector("img")!.getAttribute("src")).toBe("https://images.example/cat.png");
  });

  it("gives the token to stored asset pictures but never to links", () => {
    const box = show("![p](/api/vault/files/v1/blob)\n\n[doc](/api/vault/files/v1/blob) [out](https://site.example/?a=1)");
    expect(box.querySelector("img")!.getAttribute("src")).toBe("http://localhost:7/api/vault/files/v1/blob?token=secret");
    for (const a of Array.from(box.querySelectorAll("a"))) expect(a.getAttribute("href")).not.toContain("secret");
  });

  it("recognises only the exact token parameter as present", () => {
    expect(withToken("http://localhost:7/api/x?mytoken=1")).toBe("http://localhost:7/api/x?mytoken=1&token=secret");
    expect(withToken("http://localhost:7/api/x?token=old")).toBe("http://localhost:7/api/x?token=old");
    expect(withToken("http://localhost:7.evil.example/api/x")).toBe("http://localhost:7.evil.example/api/x");
  });

  it("opens web links in the system browser", async () => {
    const seen: Array<[string, unknown]> = [];
    installBridge((cmd, args) => {
      seen.push([cmd, args]);
    });
    const box = show("[site](https://site.example/x)");
    fireEvent.click(box.querySelector("a")!);
    await waitFor(() => expect(seen).toEqual([["open_external_url", { url: "https://site.example/x" }]]));
  });

  it("drops unsafe link schemes", () => {
    const box = show("[x](javascript:alert(1))");
    expect(box.querySelector("a")?.getAttribute("href") ?? "").not.toContain("javascript");
  });
});

describe("pre-processing", () => {
  it("fences a box drawing together with its caption line, but not inside a fence", () => {
    const text = "Summary:\n┌──┐\n│ab│\n└──┘\nafter";
    expect(preprocessMarkdown(text)).toBe("```text\nSummary:\n┌──┐\n│ab│\n└──┘\n```\nafter");
    const fenced = "```\n┌──┐\n```";
    expect(preprocessMarkdown(fenced)).toBe(fenced);
  });

  it("turns reference tokens into links outside fences only", () => {
    expect(preprocessMarkdown("see [[file:report (1).xlsx@v3]]")).toBe("see [report (1).xlsx@v3](nvfile:report%20%281%29.xlsx)");
    expect(preprocessMarkdown("```\n[[data:sales]]\n```")).toBe("```\n[[data:sales]]\n```");
  });

  it("treats single dollars as text", () => {
    const box = show("costs $5 and $6");
    expect(box.querySelector(".katex")).toBeNull();
    expect(box.textContent).toContain("$5 and $6");
  });

  it("reads inline math between single dollars but leaves prices, code and escapes alone", () => {
    const cases: [string, string][] = [
      ["Euler $e^{i\\pi}+1=0$ holds", "Euler $$e^{i\\pi}+1=0$$ holds"],
      ["a $x$, b $y$.", "a $$x$$, b $$y$$."],
      ["costs $5 and $6", "costs $5 and $6"],
      ["from $5-$10", "from $5-$10"],
      ["code `$x$` and \\$x$", "code `$x$` and \\$x$"],
      ["$$\nx\n$$\n$a$", "$$\nx\n$$\n$$a$$"],
      ["```\n$a$\n```", "```\n$a$\n```"],
    ];
    for (const [text, want] of cases) expect(preprocessMarkdown(text)).toBe(want);
  });

  it("renders inline math once the TeX renderer has loaded", async () => {
    const box = show("area $\\pi r^2$ of a circle");
    await waitFor(() => expect(box.querySelector(".katex")).not.toBeNull(), { timeout: 10_000 });
    expect(box.querySelector(".katex-display")).toBeNull();
  });

  it("highlights code of a known language once the highlighter has loaded, and leaves other code plain", async () => {
    const box = show("```python\ndef f(x):\n    return 'a'\n```\n\n```nosuchlang\nx\n```");
    await waitFor(() => expect(box.querySelector(".hljs-keyword")).not.toBeNull(), { timeout: 10_000 });
    const blocks = box.querySelectorAll("pre code");
    expect(blocks[0].textContent).toBe("def f(x):\n    return 'a'");
    expect(blocks[1].querySelector("span")).toBeNull();
  });

  it("links known file names only where they stand alone, and previews them", () => {
    const onPreview = vi.fn();
    const target = { type: "file" as const, title: "a.csv", fileUrl: "u" };
    const box = render(
      <FileLinkContext.Provider value={{ textNames: ["a.csv"], codeNames: [], resolve: (n) => (n === "a.csv" ? target : null), onPreview }}>
        <MarkdownContent content="open a.csv now, not data.a.csv" />
      </FileLinkContext.Provider>,
    ).container;
    const chips = box.querySelectorAll("button");
    expect(chips).toHaveLength(1);
    fireEvent.click(chips[0]);
    expect(onPreview).toHaveBeenCalledWith(target);
  });

  it("shows a file token as a chip labelled with its version that previews the bare name", () => {
    const onPreview = vi.fn();
    const box = render(
      <FileLinkContext.Provider value={{ textNames: [], codeNames: [], resolve: (n) => (n === "book.xlsx" ? { type: "file", title: n } : null), onPreview }}>
        <MarkdownContent content="[[file:book.xlsx@v2]]" />
      </FileLinkContext.Provider>,
    ).container;
    const chip = box.querySelector("button")!;
    expect(chip.textContent).toBe("book.xlsx@v2");
    fireEvent.click(chip);
    expect(onPreview).toHaveBeenCalledWith({ type: "file", title: "book.xlsx" });
  });
});
