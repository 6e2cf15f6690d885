// The widget host of an inbox item: the data a widget sees, its mode and the rules on
// which actions it may take. The widget and its action list are written by agents, so
// they are untrusted: a whitelist entry "*" only opens the fixed set of read operations
// below, and every other action the list admits runs only after the user confirms it.
import { invokeCommand } from "@/lib/baseUrl";
import { confirmDanger } from "@/lib/confirmDanger";
import { dispatchAgentTool, type DispatchResult, type WidgetAction, type WidgetHost } from "@/components/widgets/agentToolDispatch";
import type { WidgetNode } from "@/components/widgets/WidgetRenderer";

export interface InboxItemLike {
  id: string;
  state?: string;
  payload_json?: unknown;
  [k: string]: unknown;
}

/** Operations of agent tools that only read. */
export const READ_OPS: ReadonlySet<string> = new Set(["get", "list", "query", "search", "read", "count", "stats", "describe", "status", "preview"]);
/** Desktop commands that only read. */
export const READ_COMMANDS: ReadonlySet<string> = new Set(["entity_get_channel", "dataset_get", "dataset_query", "dataset_stats"]);

/** The root node of a widget definition, following `root` as deep as it goes; null when there is none. */
export function widgetRoot(def: unknown): WidgetNode | null {
  let cur = def;
  for (let depth = 0; depth < 32; depth++) {
    if (!cur || typeof cur !== "object" || Array.isArray(cur)) return null;
    const o = cur as Record<string, unknown>;
    if (typeof o.kind === "string") return o as WidgetNode;
    if (!("root" in o)) return null;
    cur = o.root;
  }
  return null;
}

/** The whitelist of a widget definition (its texts), or null when it has none. */
export function widgetWhitelist(def: unknown): string[] | null {
  if (!def || typeof def !== "object") return null;
  const list = (def as Record<string, unknown>).action_whitelist;
  return Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : null;
}

/** What a widget sees: the item's fields, `payload`, then the payload's keys on top. */
export function hostData(item: InboxItemLike): Record<string, unknown> {
  const payload = item.payload_json;
  const top = payload && typeof payload === "object" && !Array.isArray(payload) ? (payload as Record<string, unknown>) : {};
  return { ...item, payload, ...top };
}

export const hostMode = (item: InboxItemLike) => (item.state === "acted" || item.state === "archived" ? "readonly" : "interactive");

const isReadAction = (a: WidgetAction) =>
  a.call === "agent_tool" ? READ_OPS.has(a.op ?? "") : a.call === "desktop_command" ? READ_COMMANDS.has(a.command ?? "") : true;

/** Whether an action is admitted by the whitelist (null: none given, only nav and dismiss). */
export function isAllowedBy(whitelist: string[] | null, a: WidgetAction): boolean {
  if (a.call === "nav" || a.call === "dismiss") return true;
  const set = new Set(whitelist ?? []);
  if (a.call === "agent_tool") {
    if (!a.tool || !a.op) return false;
    if (set.has(`${a.tool}.${a.op}`) || set.has(a.tool)) return true;
    return set.has("*") && READ_OPS.has(a.op);
  }
  if (a.call === "desktop_command") {
    if (!a.command) return false;
    if (set.has(a.command)) return true;
    return set.has("*") && READ_COMMANDS.has(a.command);
  }
  return false;
}

export interface HostDeps {
  navigate: (path: string) => void;
  runAgentTool?: (a: WidgetAction, args: Record<string, unknown>) => Promise<DispatchResult>;
  runCommand?: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  confirm?: (a: WidgetAction) => Promise<boolean>;
}

const confirmAction = (a: WidgetAction) =>
  confirmDanger({
    title: a.call === "agent_tool" ? `允许此卡片执行 ${a.tool}.${a.op}？` : `允许此卡片执行 ${a.command}？`,
    description: "该操作由 Agent 定义的卡片发起，可能修改数据。请确认后再继续。",
    confirmText: "继续",
  });

export function makeInboxHost(item: InboxItemLike, def: unknown, deps: HostDeps): WidgetHost {
  const whitelist = widgetWhitelist(def);
  const isAllowed = (a: WidgetAction) => isAllowedBy(whitelist, a);
  const runAgentTool = deps.runAgentTool ?? ((a, args) => dispatchAgentTool(a, args));
  const runCommand = deps.runCommand ?? ((command, args) => invokeCommand(command, args));
  const confirm = deps.confirm ?? confirmAction;
  const dispatch = async (a: WidgetAction, args: Record<string, unknown>): Promise<DispatchResult> => {
    switch (a.call) {
      case "nav": {
        const to = typeof a.to === "string" && a.to ? a.to : typeof args.to === "string" && args.to ? args.to : "";
        if (!to) return { ok: false, message: "nav: no `to`" };
        deps.navigate(to.startsWith("/") ? to : `/${to}`);
        return { ok: true };
      }
      case "dismiss":
        return { ok: true };
      case "agent_tool":
        if (!isAllowed(a)) return { ok: false, message: `agent_tool 越权: ${a.tool}.${a.op}` };
        if (!isReadAction(a) && !(await confirm(a))) return { ok: false, message: "已取消" };
        return runAgentTool(a, args);
      case "desktop_command":
        if (a.command) {
          if (!isAllowed(a)) return { ok: false, message: `desktop_command 越权: ${a.command}` };
          if (!isReadAction(a) && !(await confirm(a))) return { ok: false, message: "已取消" };
          try {
            return { ok: true, data: await runCommand(a.command, args) };
          } catch (err) {
            return { ok: false, message: err instanceof Error ? err.message : String(err) };
          }
        }
        return { ok: false, message: `unsupported call: ${a.call}` };
      default:
        return { ok: false, message: `unsupported call: ${a.call}` };
    }
  };
  return { data: hostData(item), mode: hostMode(item), isAllowed, dispatch };
}
