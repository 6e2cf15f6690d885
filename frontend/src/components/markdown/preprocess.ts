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

const isSpace = (c: string | undefined) => c === undefined || /\s/.test(c);
const isDigit = (c: string | undefined) => c !== undefined && c >= "0" && c <= "9";

/**
 * Inline `$…$` of one line as `$$…$$`, which the parser reads as inline math. Prices stay
 * text: a math span opens on a "$" followed by a non-blank and closes on a "$" that follows
 * a non-blank and is not followed by a digit, so "costs $5 and $6" or "$5-$10" are no
 * math. Code spans, escaped dollars and existing "$$" spans are left alone.
 */
function inlineMathLine(line: string): string {
  let out = "";
  let i = 0;
  while (i < line.length) {
    const c = line[i];
    if (c === "\\") {
      out += line.slice(i, i + 2);
      i += 2;
      continue;
    }
    if (c === "`") {
      let run = 1;
      while (line[i + run] === "`") run++;
      const fence = "`".repeat(run);
      const end = line.indexOf(fence, i + run);
      const stop = end < 0 ? i + run : end + run;
      out += line.slice(i, stop);
      i = stop;
      continue;
    }
    if (c !== "$") {
      out += c;
      i++;
      continue;
    }
    if (line[i + 1] === "$") {
      const end = line.indexOf("$$", i + 2);
      const stop = end < 0 ? line.length : end + 2;
      out += line.slice(i, stop);
      i = stop;
      continue;
    }
    let close = -1;
    if (!isSpace(line[i + 1])) {
      for (let j = i + 1; j < line.length; j++) {
        if (line[j] === "\\") {
          j++;
          continue;
        }
        if (line[j] !== "$") continue;
        if (line[j + 1] === "$") break;
        if (!isSpace(line[j - 1]) && !isDigit(line[j + 1])) close = j;
        break;
      }
    }
    if (close < 0) {
      out += c;
      i++;
      continue;
    }
    out += `$$${line.slice(i + 1, close)}$$`;
    i = close + 1;
  }
  return out;
}

function inlineMath(text: string): string {
  let inFence = false;
  let inMathBlock = false;
  return text
    .split("\n")
    .map((line) => {
      if (FENCE.test(line)) {
        inFence = !inFence;
        return line;
      }
      if (inFence) return line;
      if (line.trim().startsWith("$$") && (line.trim() === "$$" || !line.trim().slice(2).includes("$$"))) {
        inMathBlock = !inMathBlock;
        return line;
      }
      if (inMathBlock || !line.includes("$")) return line;
      return inlineMathLine(line);
    })
    .join("\n");
}

export function preprocessMarkdown(text: string): string {
  let out = text;
  if (out.includes("[[")) out = replaceTokens(out);
  if (BOX.test(out)) out = fenceBoxDrawings(out);
  if (out.includes("$")) out = inlineMath(out);
  return out;
}

/** Whether the text holds math for the TeX renderer (after pre-processing). */
export const hasMath = (text: string) => text.includes("$$");
