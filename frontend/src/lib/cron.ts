// Five-field cron expressions as the schedule editors see them: whether a text is valid,
// what it means in plain Chinese and when it would fire next. Local wall-clock time of
// this machine; the back-end evaluates schedules itself.

export interface CronSpec {
  minute: Set<number>;
  hour: Set<number>;
  dom: Set<number>;
  month: Set<number>;
  dow: Set<number>;
  domStar: boolean;
  dowStar: boolean;
}

const BOUNDS: ReadonlyArray<readonly [number, number]> = [
  [0, 59],
  [0, 23],
  [1, 31],
  [1, 12],
  [0, 7],
];

const ITEM = /^(\*|\d+|\d+-\d+)(?:\/(\d+))?$/;

function parseField(text: string, index: number): Set<number> | null {
  const [lo, hi] = BOUNDS[index];
  const isDow = index === 4;
  const out = new Set<number>();
  for (const item of text.split(",")) {
    const m = ITEM.exec(item);
    if (!m) return null;
    const step = m[2] === undefined ? 1 : Number(m[2]);
    if (!(step >= 1)) return null;
    let start: number;
    let end: number;
    if (m[1] === "*") {
      start = lo;
      end = hi;
    } else if (m[1].includes("-")) {
      [start, end] = m[1].split("-").map(Number);
    } else {
      start = Number(m[1]);
      end = m[2] === undefined ? start : hi;
    }
    if (start > end) return null;
    for (let v = start; v <= end; v += step) {
      const value = isDow && v === 7 ? 0 : v;
      const max = isDow ? 6 : hi;
      if (value < lo || value > max) return null;
      out.add(value);
    }
  }
  return out.size ? out : null;
}

/** The parsed expression, or null when the text is not a valid five-field expression. */
export function parseCron(text: string): CronSpec | null {
  const fields = text.trim().split(/\s+/);
  if (fields.length !== 5 || fields[0] === "") return null;
  const sets = fields.map((f, i) => parseField(f, i));
  if (sets.some((s) => s === null)) return null;
  const [minute, hour, dom, month, dow] = sets as Set<number>[];
  return { minute, hour, dom, month, dow, domStar: fields[2] === "*", dowStar: fields[4] === "*" };
}

function dayMatches(spec: CronSpec, d: Date): boolean {
  const dom = spec.dom.has(d.getDate());
  const dow = spec.dow.has(d.getDay());
  return !spec.domStar && !spec.dowStar ? dom || dow : dom && dow;
}

/** Up to `count` local times after `from` (the current minute excluded), within 370 days. */
export function nextCronRuns(text: string, count = 3, from: Date = new Date()): Date[] {
  const spec = parseCron(text);
  if (!spec) return [];
  const out: Date[] = [];
  const c = new Date(from.getTime());
  c.setSeconds(0, 0);
  c.setMinutes(c.getMinutes() + 1);
  const limit = from.getTime() + 370 * 86_400_000;
  while (out.length < count && c.getTime() <= limit) {
    if (spec.month.has(c.getMonth() + 1) && spec.hour.has(c.getHours()) && spec.minute.has(c.getMinutes()) && dayMatches(spec, c)) {
      out.push(new Date(c.getTime()));
    }
    c.setMinutes(c.getMinutes() + 1);
  }
  return out;
}

const DAY_NAMES = ["周日", "周一", "周二", "周三", "周四", "周五", "周六"];
const two = (n: number) => String(n).padStart(2, "0");
const sorted = (s: Set<number>) => [...s].sort((a, b) => a - b);

/** A short Chinese description, or the text unchanged when no rule fits. */
export function describeCron(text: string): string {
  const spec = parseCron(text);
  if (!spec || spec.month.size !== 12) return text;
  const fixed = spec.minute.size === 1 && spec.hour.size === 1;
  const time = fixed ? `${two(sorted(spec.hour)[0])}:${two(sorted(spec.minute)[0])}` : "";
  if (spec.domStar && spec.dowStar) {
    if (spec.minute.size === 60 && spec.hour.size === 24) return "每分钟";
    if (spec.hour.size === 24 && spec.minute.size > 1) {
      const mins = sorted(spec.minute);
      const k = mins[1] - mins[0];
      if (mins[0] === 0 && mins.every((m, i) => m === i * k)) return `每 ${k} 分钟`;
    }
    if (spec.hour.size === 24 && spec.minute.size === 1) return `每小时第 ${sorted(spec.minute)[0]} 分`;
    if (fixed) return `每天 ${time}`;
    return text;
  }
  if (spec.domStar && !spec.dowStar && fixed) {
    const days = sorted(spec.dow);
    if (days.join(",") === "1,2,3,4,5") return `工作日 ${time}`;
    return `每${days.map((d) => DAY_NAMES[d]).join("、")} ${time}`;
  }
  if (!spec.domStar && spec.dowStar && fixed && spec.dom.size <= 3) {
    return `每月 ${sorted(spec.dom).map((d) => `${d} 日`).join("、")} ${time}`;
  }
  return text;
}
