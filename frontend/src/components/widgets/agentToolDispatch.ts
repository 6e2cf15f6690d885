// Actions of widget trees and the one call that runs an agent tool's operation for them.
import { invokeCommand } from "@/lib/baseUrl";

export interface WidgetAction {
  call?: string;
  tool?: string;
  op?: string;
  command?: string;
  to?: string;
  with?: Record<string, unknown>;
  args?: Record<string, unknown>;
  confirm?: string;
  on_success?: { call?: string; to?: string };
}

export interface DispatchResult {
  ok: boolean;
  message?: string;
  data?: unknown;
}

export interface RelationOption {
  value: string;
  label: string;
}

/** What a caller gives the renderer: the record, the form state, the mode and the rules on actions. */
export interface WidgetHost {
  data: unknown;
  form?: Record<string, unknown>;
  setForm?: (next: Record<string, unknown>) => void;
  mode: string;
  nowMs?: number;
  isAllowed: (action: WidgetAction) => boolean;
  dispatch: (action: WidgetAction, args: Record<string, unknown>) => Promise<DispatchResult>;
  fetchRelationOptions?: (q: { doctype: string; q: string; display?: string }) => Promise<RelationOption[]>;
}

const errorText = (err: unknown) =>
  err instanceof Error ? err.message : typeof err === "string" ? err : (() => {
    try {
      return JSON.stringify(err);
    } catch {
      return String(err);
    }
  })();

/** Runs one agent-tool operation through the shell's pipeline command. */
export async function dispatchAgentTool(
  action: WidgetAction,
  args: Record<string, unknown>,
  conversationId?: string | null,
): Promise<DispatchResult> {
  const name = `${action.tool ?? ""}.${action.op ?? ""}`;
  if (!action.tool || !action.op) return { ok: false, message: `agent_tool 缺 tool/op(${name})` };
  try {
    const answer = await invokeCommand<unknown>("run_json_pipeline", {
      spec: [{ op: name, args, out: "result" }],
      conversationId: conversationId ?? null,
    });
    const data =
      typeof answer === "object" && answer !== null && !Array.isArray(answer) && "result" in answer
        ? (answer as { result: unknown }).result
        : answer;
    return { ok: true, data, message: `${action.op} 完成` };
  } catch (err) {
    return { ok: false, message: errorText(err) };
  }
}
