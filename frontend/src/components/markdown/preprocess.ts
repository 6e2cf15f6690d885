// Text passes run on model-written Markdown before parsing: reference tokens become
// links with internal schemes, and box-drawing pictures are fenced so that their
// columns survive. Both leave fenced code alone.

export const DATA_SCHEME = "nvdata:";
export const FILE_SCHEME = "nvfile:";

/** URI-component encoding that also escapes round brackets, so the Markdown link stays intact. */
export function encodeRef(text: string): string {
  return encodeURIComponent(text).replace(/\(/g, "%28").replace(/\)/g, "%29");
}

const FENCE = /^\s*(```|~~~)/;
const TOKEN = /\[\[(data|file):([^\]]*)\]\]/g;
const BOX = /[\u2500-\u257F]/;

function escapeLinkText(text: string): string {
  return text.replace(/[[\]]/g, (c) => `\\${c}`);
}

function replaceTokens(text: string): string {
  const lines = text.split("\n");
  let inFence = false;
  return lines
    .map((line) => {
      if (FENCE.test(line)) {
        inFence = !inFence;
        return line;
      }
      if (inFence) return line;
      return line.replace(TOKEN, (_m, kind: string, body: string) => {
        const target = kind === "data" ? DATA_SCHEME + encodeRef(body) : FILE_SCHEME + encodeRef(body.replace(/@v\d+$/, ""));
        return `[${escapeLinkText(body)}](${target})`;
      });
    })
    .join("\n");
}

const STRUCTURE = /^\s*(#|>|\||[-*+]\s|\d+\.\s)/;

function fenceBoxDrawings(text: string): string {
  const lines = text.split("\n");
  const out: string[] = [];
  let inFence = false;
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (FENCE.test(line)) {
      inFence = !inFence;
      out.push(line);
      i++;
      continue;
    }
    if (inFence || !BOX.test(line)) {
      out.push(line);
      i++;
      continue;
    }
    const run: string[] = [];
    while (i < lines.length && BOX.test(lines[i]) && !FENCE.test(lines[i])) run.push(lines[i++]);
    const prev = out[out.length - 1];
    // The line just above a drawing is usually its caption or first row.
    if (prev !== undefined && prev.trim() !== "" && !BOX.test(prev) && !FENCE.test(prev) && !STRUCTURE.test(prev)) {
      run.unshift(out.pop()!);
    }
    out.push("```text", ...run, "```");
  }
  return out.join("\n");
}

export function preprocessMarkdown(text: string): string {
  let out = text;
  if (out.includes("[[")) out = replaceTokens(out);
  if (BOX.test(out)) out = fenceBoxDrawings(out);
  return out;
}
