import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetApiConfigForTests } from "@/lib/baseUrl";
import DispatchStreamPage, { durationText } from "@/pages/center/DispatchStreamPage";
import { TaskTimeline, TraceTree } from "@/pages/center/TraceView";
import { groupActivities, traceTree, triggerSource, type DispatchEvent } from "@/pages/center/traceLogic";
import { filterLatest, useDispatchStream } from "@/stores/useDispatchStream";
import { fakeFetch, json } from "./helpers";

const ev = (dispatch_id: string, state: string, ts_ms: number, extra: Partial<DispatchEvent> = {}): DispatchEvent => ({
  id: ts_ms,
  dispatch_id,
  trace_id: "t1",
  ts_ms,
  state,
  lane: "user",
  domain: "core",
  task_kind: "user.message",
  ...extra,
});

const realFetch = globalThis.fetch;
beforeEach(() => {
  resetApiConfigForTests(7100, "t");
  useDispatchStream.setState({ latest: {}, selectedDispatchId: null, trace: [], loading: false, loadError: false });
});
afterEach(() => {
  cleanup();
  globalThis.fetch = realFetch;
});

describe("dispatch trace logic", () => {
  it("nests a trace by causation, unknown causes as roots", () => {
    const tree = traceTree([
      ev("C", "created", 30, { causation_id: "A" }),
      ev("A", "created", 10),
      ev("B", "created", 20, { causation_id: "A" }),
      ev("X", "created", 5, { causation_id: "elsewhere" }),
    ]);
    expect(tree.map((n) => n.dispatchId)).toEqual(["X", "A"]);
    expect(tree[1].children.map((n) => n.dispatchId)).toEqual(["B", "C"]);
  });

  it("groups activities by trace with the root named by the trace id", () => {
    const groups = groupActivities([
      ev("t1", "routed", 10),
      ev("c1", "done", 50, { causation_id: "t1" }),
      ev("solo", "queued", 20, { trace_id: "" }),
    ]);
    expect(groups.map((g) => g.key)).toEqual(["t1", "solo"]);
    expect(groups[0].root.dispatch_id).toBe("t1");
    expect(groups[0].latest.dispatch_id).toBe("c1");
  });

  it("reads trigger sources", () => {
    expect(triggerSource({ _trigger_source: { source: "agent_schedule", by: "a1", spec_label: "Daily" } })).toMatchObject({
      label: "定时",
      actor: "a1",
      specLabel: "Daily",
    });
    expect(triggerSource({ _trigger_source: { source: "" } })).toBeNull();
    expect(triggerSource({ _trigger_source: "x" })).toBeNull();
  });

  it("filters by lane and exact domain", () => {
    const latest = { a: ev("a", "done", 1, { lane: "sys", domain: "erp" }), b: ev("b", "done", 2, { lane: "sys", domain: "erpnext" }) };
    expect(filterLatest(latest, "sys", " erp ").map((e) => e.dispatch_id)).toEqual(["a"]);
  });

  it("draws detail lines only for known or extra fields", () => {
    render(
      <TaskTimeline
        events={[
          ev("a", "queued", 1, { detail: { persisted: true, max_attempts: 3 } }),
          ev("a", "claimed", 2, { detail: { attempt: 2, max_attempts: 3, reason: "Bearer abc" } }),
        ]}
      />,
    );
    expect(screen.getByText("尝试次数 2/3")).toBeTruthy();
    expect(screen.getByText("原因：Bearer ••••••")).toBeTruthy();
    expect(screen.queryByText(/persisted/)).toBeNull();
    cleanup();
    render(<TraceTree events={[ev("A", "created", 1), ev("B", "created", 2, { causation_id: "A" })]} />);
    expect(screen.getAllByTestId("trace-node")).toHaveLength(2);
  });

  it("writes durations", () => {
    expect(durationText(999)).toBe("999ms");
    expect(durationText(1500)).toBe("1.5s");
  });
});

describe("dispatch stream page", () => {
  it("lists activities and shows the selected dispatch's timeline", async () => {
    const events = [
      ev("t1", "no_subscriber", 100, { detail: { _trigger_source: { source: "user", channel: "rest" } } }),
    ];
    fakeFetch((url) => {
      if (url.includes("/api/dispatches/in-flight") || url.includes("/api/dispatches/recent")) return json(200, events);
      if (url.includes("/cost")) return json(200, { llm_calls: 0, llm_input_tokens: 0, llm_output_tokens: 0, llm_sum_tokens: 0, tool_calls: 0, tool_completed: 0, tool_failed: 0, total_duration_ms: 0 });
      if (url.includes("/api/dispatches/t1/trace")) return json(200, [ev("t1", "created", 90), ev("t1", "queued", 95), events[0]]);
      return json(404, {});
    });
    render(
      <MemoryRouter>
        <DispatchStreamPage />
      </MemoryRouter>,
    );
    const activity = await screen.findByTestId("activity");
    expect(within(activity).getByText("用户发起")).toBeTruthy();
    expect(within(activity).getByText("暂时无人处理")).toBeTruthy();
    fireEvent.click(within(activity).getByText("处理用户消息"));
    await waitFor(() => expect(screen.getAllByTestId("timeline-event")).toHaveLength(3));
    expect(await screen.findByText(/（暂无记录）/)).toBeTruthy();
  });
});
