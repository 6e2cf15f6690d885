import { describe, expect, it } from "vitest";
import { describeCron, nextCronRuns, parseCron } from "@/lib/cron";

describe("cron helper", () => {
  it("describes the common forms and leaves the rest as written", () => {
    const cases: Array<[string, string]> = [
      ["0 9 * * 1-5", "工作日 09:00"],
      ["0 9 * * 1", "每周一 09:00"],
      ["0 9 * * 1,3", "每周一、周三 09:00"],
      ["0 9 1 * *", "每月 1 日 09:00"],
      ["30 8 1,15 * *", "每月 1 日、15 日 08:30"],
      ["0 * * * *", "每小时第 0 分"],
      ["* * * * *", "每分钟"],
      ["*/5 * * * *", "每 5 分钟"],
      ["0,7,14,21,28,35,42,49,56 * * * *", "每 7 分钟"],
      ["0 9 * * *", "每天 09:00"],
      ["0 9 * * 7", "每周日 09:00"],
      ["0 9 * * 0", "每周日 09:00"],
      ["0 9 1,15 * 1", "0 9 1,15 * 1"],
      ["0 9 * 1 *", "0 9 * 1 *"],
      ["0 9 * * MON", "0 9 * * MON"],
    ];
    for (const [expr, want] of cases) expect(describeCron(expr), expr).toBe(want);
  });

  it("refuses malformed expressions", () => {
    for (const bad of ["0 9 * *", "0 0 9 * * *", "61 * * * *", "0 9 * * 8", "5-1 * * * *", "*/0 * * * *", "0 9 * * MON", ""]) {
      expect(parseCron(bad), bad).toBeNull();
      expect(nextCronRuns(bad)).toEqual([]);
    }
    expect(parseCron("0 9 * * 0-7")?.dow.size).toBe(7);
  });

  it("finds the next local runs", () => {
    const friday = new Date(2026, 2, 13, 10, 0, 0);
    expect(nextCronRuns("0 9 * * 1-5", 3, friday).map((d) => [d.getDate(), d.getHours()])).toEqual([
      [16, 9],
      [17, 9],
      [18, 9],
    ]);
    expect(nextCronRuns("0 9 * * *", 1, new Date(2026, 2, 13, 8, 59, 30))[0].getDate()).toBe(13);
    expect(nextCronRuns("0 9 * * *", 1, new Date(2026, 2, 13, 9, 0, 10))[0].getDate()).toBe(14);
    expect(nextCronRuns("0 9 31 2 *", 3, friday)).toEqual([]);
    const both = nextCronRuns("0 9 1,15 * 1", 3, new Date(2026, 2, 13, 10, 0));
    expect(both.map((d) => d.getDate())).toEqual([15, 16, 23]);
  });
});
