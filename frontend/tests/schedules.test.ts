import { describe, expect, it } from "vitest";
import { agoWords, countdown, initialRhythm, stateWord, visibleRows } from "@/pages/automation/schedulesLogic";
import { rowOfEntry, type ScheduleRow } from "@/stores/useSchedules";

const row = (over: Partial<ScheduleRow>): ScheduleRow => ({
  ...rowOfEntry({ id: "sch_x", source: "agent_schedule", owner: "a", target: "agent.chat_turn", kind: "interval" }),
  ...over,
});

describe("schedules page logic", () => {
  it("counts down and marks passed and paused rows", () => {
    const now = 1_000_000;
    expect(stateWord({ enabled: true, next_fire_at_ms: now + 90_000 }, now).text).toBe("1m30s 后");
    expect(stateWord({ enabled: true, next_fire_at_ms: now + 7_200_000 }, now).text).toBe("2h 后");
    expect(stateWord({ enabled: true, next_fire_at_ms: now - 5 }, now)).toEqual({ text: "已过期", overdue: true });
    expect(stateWord({ enabled: true, next_fire_at_ms: null }, now).text).toBe("事件触发");
    expect(stateWord({ enabled: false, next_fire_at_ms: now - 5 }, now).text).toBe("已暂停");
    expect([59_000, 60_000, 3_660_000, 90_000_000].map(countdown)).toEqual(["59s", "1m", "1h1m", "1d"]);
    expect(agoWords(now - 125_000, now)).toBe("2m ago");
  });

  it("lists a category's rows by next fire time, untimed last", () => {
    const rows = [
      row({ id: "a", next_fire_at_ms: null }),
      row({ id: "b", next_fire_at_ms: 50 }),
      row({ id: "c", source: "task_plan", next_fire_at_ms: 10 }),
      row({ id: "d", source: "js_pipeline", next_fire_at_ms: 1 }),
    ];
    expect(visibleRows(rows, "all").map((r) => r.id)).toEqual(["c", "b", "a"]);
    expect(visibleRows(rows, "agent").map((r) => r.id)).toEqual(["b", "a"]);
    expect(visibleRows(rows, "workspace").map((r) => r.id)).toEqual(["c"]);
  });

  it("starts the rhythm editor from the row's timing", () => {
    const now = 0;
    expect(initialRhythm(row({ spec_kind: "interval", spec_detail: { every_ms: 7_200_000 } }), now)).toMatchObject({ mode: "interval", unit: "hour", amount: 2 });
    expect(initialRhythm(row({ spec_kind: "interval", spec_detail: { every_ms: 90_000 } }), now)).toMatchObject({ unit: "minute", amount: 2 });
    expect(initialRhythm(row({ spec_kind: "cron", spec_detail: { expr: "0 8 * * *" } }), now)).toMatchObject({ mode: "cron", cron: "0 8 * * *" });
    expect(initialRhythm(row({ spec_kind: "once", next_fire_at_ms: 42 }), now)).toMatchObject({ mode: "once", at: 42 });
  });

  it("reads unified entries with their defaults", () => {
    const r = rowOfEntry({ id: "s1", detail: { payload: { message: "x" } }, enabled: false });
    expect(r).toMatchObject({ source: "agent_schedule", task_kind: "?", spec_kind: "delay", enabled: false, run_count: 0, payload: { message: "x" } });
  });
});
