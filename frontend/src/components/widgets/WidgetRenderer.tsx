// The renderer of declarative widget trees. It reads the host's data, form and mode and
// never calls the back-end itself: every effect goes through the host's `dispatch`.
// Agent-written trees are untrusted: everything is rendered as text, never as markup.
import { AlertTriangle, CheckCircle2, Info, Loader2, X, XCircle } from "lucide-react";
import { Component, useState, type ErrorInfo, type ReactNode } from "react";
import { toast } from "sonner";
import { confirmDanger } from "@/lib/confirmDanger";
import { cn } from "@/lib/utils";
import type { WidgetAction, WidgetHost } from "./agentToolDispatch";
import { applyFormat, displayValue, formatNumber, readPath, resolveFlag, resolveText, resolveValue } from "./bindings";
import { ImageField, ImageGallery, PathInput, RelationInput, VideoField } from "./WidgetMedia";

export type WidgetNode = Record<string, any>;

type Tone = "primary" | "secondary" | "danger" | "warning" | "success";
const TONE_PILL: Record<Tone, string> = {
  primary: "bg-brand/10 text-brand",
  secondary: "bg-muted text-foreground",
  danger: "bg-destructive/10 text-destructive",
  warning: "bg-warning/15 text-warning",
  success: "bg-success/15 text-success",
};
const TONE_BOX: Record<Tone, string> = {
  primary: "border-brand/30 bg-brand/5",
  secondary: "border-border bg-muted/50",
  danger: "border-destructive/30 bg-destructive/5",
  warning: "border-warning/30 bg-warning/10",
  success: "border-success/30 bg-success/10",
};
const TONE_BUTTON: Record<Tone, string> = {
  primary: "bg-brand text-white hover:bg-brand/90",
  secondary: "border border-border bg-white hover:bg-muted",
  danger: "bg-destructive text-white hover:bg-destructive/90",
  warning: "bg-warning text-white hover:bg-warning/90",
  success: "bg-success text-white hover:bg-success/90",
};
const toneOf = (v: unknown, fallback: Tone = "secondary"): Tone =>
  typeof v === "string" && v in TONE_PILL ? (v as Tone) : fallback;

export function FailureBox({ label, message }: { label?: string; message?: string }) {
  return (
    <div className="rounded-md border border-dashed border-destructive p-2 text-xs text-destructive" role="alert">
      渲染失败{label ? `（${label}）` : ""}
      {message && <div className="mt-1 font-mono">{message}</div>}
    </div>
  );
}

class NodeBoundary extends Component<{ kind: string; children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("[WidgetRenderer]", error, info.componentStack);
  }
  render() {
    if (this.state.error) return <FailureBox label={this.props.kind} message={this.state.error.message} />;
    return this.props.children;
  }
}

const MOBILE_ONLY = new Set(["list_item", "input.rows"]);

/** Renders a widget tree; every node sits in its own error boundary. */
export function WidgetRenderer({ node, host }: { node: WidgetNode | null | undefined; host: WidgetHost }) {
  if (!node || typeof node !== "object") return <FailureBox label="missing node" message="widget spec has no root node" />;
  return <FormScope host={host} node={node} />;
}

// The host's form state when it has one, else the renderer's own.
function FormScope({ host, node }: { host: WidgetHost; node: WidgetNode }) {
  const [own, setOwn] = useState<Record<string, unknown>>({});
  const h = host.setForm || host.form ? host : { ...host, form: own, setForm: setOwn };
  return <NodeView node={node} host={h} />;
}

function Children({ nodes, host }: { nodes: unknown; host: WidgetHost }) {
  if (!Array.isArray(nodes)) return null;
  return (
    <>
      {nodes.map((c, i) =>
        c && typeof c === "object" ? <NodeView key={i} node={c as WidgetNode} host={host} /> : <FailureBox key={i} label="missing child" />,
      )}
    </>
  );
}

export function NodeView({ node, host }: { node: WidgetNode; host: WidgetHost }) {
  const kind = typeof node.kind === "string" ? node.kind : "?";
  return (
    <NodeBoundary kind={kind}>
      <NodeBody node={node} host={host} kind={kind} />
    </NodeBoundary>
  );
}

const scopeOf = (host: WidgetHost) => ({ data: host.data, form: host.form, nowMs: host.nowMs });
const dash = (s: string | undefined) => (s === undefined || s === "" ? "—" : s);

function NodeBody({ node, host, kind }: { node: WidgetNode; host: WidgetHost; kind: string }): ReactNode {
  const scope = scopeOf(host);
  const text = (b: unknown) => resolveText(b, scope);
  switch (kind) {
    case "card":
      return (
        <div className="rounded-lg border border-border bg-white p-3">
          {text(node.title) && <div className="font-semibold">{text(node.title)}</div>}
          {text(node.description) && <div className="text-sm text-muted-foreground">{text(node.description)}</div>}
          <div className="mt-2 flex flex-col gap-2">
            <Children nodes={node.children} host={host} />
          </div>
        </div>
      );
    case "section":
      return <Section node={node} host={host} />;
    case "form":
      return (
        <form className="flex flex-col gap-2 rounded-lg border border-border p-3" onSubmit={(e) => e.preventDefault()}>
          {text(node.title) && <div className="font-semibold">{text(node.title)}</div>}
          {text(node.description) && <div className="text-sm text-muted-foreground">{text(node.description)}</div>}
          <Children nodes={node.children} host={host} />
        </form>
      );
    case "button_row":
      return (
        <div className="flex flex-wrap gap-2">
          <Children nodes={node.children} host={host} />
        </div>
      );
    case "conditional": {
      const next = resolveFlag(node.when, scope) ? node.then : node.else;
      return next && typeof next === "object" ? <NodeView node={next} host={host} /> : null;
    }
    case "field": {
      const label = text(node.label);
      const value = text(node.value);
      return label ? (
        <div className="flex gap-2 text-sm">
          <span className="max-w-[110px] shrink-0 text-muted-foreground">{label}</span>
          <span className="min-w-0 break-words">{dash(value)}</span>
        </div>
      ) : (
        <div className="text-sm font-semibold">{dash(value)}</div>
      );
    }
    case "badge":
      return <span className={cn("inline-flex w-fit rounded-full px-2 py-0.5 text-xs", TONE_PILL[toneOf(node.variant)])}>{text(node.text)}</span>;
    case "table":
      return <Table node={node} host={host} />;
    case "input.text":
    case "input.textarea":
    case "input.number":
    case "input.boolean":
    case "input.select":
    case "input.date":
    case "input.relation":
    case "input.file":
    case "input.directory":
      return <Input node={node} host={host} kind={kind} />;
    case "image_field":
      return <ImageField node={node} host={host} />;
    case "image_gallery":
      return <ImageGallery node={node} host={host} />;
    case "video_field":
      return <VideoField node={node} host={host} />;
    case "button":
    case "submit":
      return <ActionButton node={node} host={host} submit={kind === "submit"} />;
    case "time_chart":
      return <Sparkline node={node} host={host} />;
    case "tag_list": {
      const tags = resolveValue(node.tags, scope);
      const list = Array.isArray(tags) ? tags.filter((t) => typeof t === "string") : [];
      if (list.length === 0) return <span className="text-xs text-muted-foreground">{text(node.emptyText) ?? "无标签"}</span>;
      return (
        <div className="flex flex-wrap gap-1">
          {list.map((t, i) => (
            <span key={i} className="rounded-full bg-muted px-2 py-0.5 text-xs">
              {t}
            </span>
          ))}
        </div>
      );
    }
    case "link_to_channel": {
      const channel = typeof node.channelId === "string" ? node.channelId : text(node.channelId);
      const key = typeof node.identityKey === "string" ? node.identityKey : text(node.identityKey);
      if (!channel || !key) return null;
      const action: WidgetAction = { call: "nav", to: `/knowledge/data/${encodeURIComponent(channel)}/${encodeURIComponent(key)}` };
      return (
        <button type="button" className="w-fit rounded-md border border-border px-2 py-1 text-left text-sm hover:bg-muted"
          onClick={() => void host.dispatch(action, {}).catch(() => {})}>
          <div>{text(node.label) ?? key}</div>
          <div className="text-xs text-muted-foreground">{text(node.hint) ?? channel}</div>
        </button>
      );
    }
    case "stack": {
      const gap = { sm: "gap-1", md: "gap-2", lg: "gap-4" }[node.gap as string] ?? "gap-2";
      const align = { start: "items-start", center: "items-center", end: "items-end" }[node.align as string] ?? "items-stretch";
      return (
        <div className={cn("flex", node.direction === "horizontal" ? "flex-row" : "flex-col", gap, align, node.wrap && "flex-wrap")}>
          <Children nodes={node.children} host={host} />
        </div>
      );
    }
    case "grid": {
      const cols = typeof node.columns === "number" && node.columns > 0 ? node.columns : 0;
      const min = typeof node.minColWidth === "number" ? node.minColWidth : 160;
      return (
        <div className="grid gap-2" style={{ gridTemplateColumns: cols ? `repeat(${cols}, minmax(0, 1fr))` : `repeat(auto-fill, minmax(${min}px, 1fr))` }}>
          <Children nodes={node.children} host={host} />
        </div>
      );
    }
    case "key_value": {
      const pairs = Array.isArray(node.pairs) ? node.pairs : [];
      const cols = typeof node.columns === "number" && node.columns > 0 ? node.columns : 1;
      return (
        <dl className="grid gap-x-4 gap-y-1 text-sm" style={{ gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))` }}>
          {pairs.map((p: any, i: number) => {
            const value = text(p?.value);
            return (
              <div key={i} className="flex gap-2">
                <dt className="shrink-0 text-muted-foreground">{text(p?.label)}</dt>
                <dd className="min-w-0 break-words">
                  {p?.link === "tel" && value ? <a href={`tel:${value}`} className="text-brand">{value}</a> : dash(value)}
                </dd>
              </div>
            );
          })}
        </dl>
      );
    }
    case "status": {
      const value = text(node.value) ?? "";
      const map = node.map && typeof node.map === "object" ? node.map : {};
      const labels = node.labels && typeof node.labels === "object" ? node.labels : {};
      const tone = toneOf(map[value], toneOf(node.tone));
      const word = typeof labels[value] === "string" ? labels[value] : value;
      const label = text(node.label);
      return (
        <span className={cn("inline-flex w-fit items-center gap-1 rounded-full px-2 py-0.5 text-xs", TONE_PILL[tone])}>
          <span className="size-1.5 rounded-full bg-current" />
          {label ? `${label}：${word}` : word}
        </span>
      );
    }
    case "empty": {
      const title = text(node.title);
      const hint = text(node.hint);
      return (
        <div className="flex flex-col items-center py-6 text-center text-sm text-muted-foreground">
          {title && <div className="font-medium text-foreground">{title}</div>}
          {(hint || !title) && <div>{hint ?? "暂无数据"}</div>}
        </div>
      );
    }
    case "loading": {
      const rows = typeof node.rows === "number" && node.rows > 0 ? Math.min(node.rows, 20) : 3;
      return (
        <div className="flex flex-col gap-2" aria-busy="true">
          {Array.from({ length: rows }, (_, i) => (
            <div key={i} className="h-3 animate-pulse rounded bg-muted" />
          ))}
        </div>
      );
    }
    case "list":
      return <ListNode node={node} host={host} />;
    case "banner":
      return <Banner node={node} host={host} />;
    case "tabs":
      return <Tabs node={node} host={host} />;
    case "action_bar": {
      const justify = { start: "justify-start", between: "justify-between" }[node.align as string] ?? "justify-end";
      return (
        <div className={cn("flex flex-wrap gap-2", justify, node.sticky && "sticky bottom-0 bg-white py-2")}>
          <Children nodes={node.children} host={host} />
        </div>
      );
    }
    case "filter_bar":
      return null;
    default:
      if (MOBILE_ONLY.has(kind)) return <FailureBox label={`${kind} 仅用于移动网页端`} />;
      return <FailureBox label={`unknown kind ${kind}`} />;
  }
}

function Section({ node, host }: { node: WidgetNode; host: WidgetHost }) {
  const [open, setOpen] = useState(node.defaultOpen !== false);
  const title = resolveText(node.title, scopeOf(host));
  const collapsible = node.collapsible === true;
  return (
    <section className="flex flex-col gap-2">
      {collapsible ? (
        <button type="button" aria-expanded={open} className="text-left font-medium" onClick={() => setOpen(!open)}>
          {open ? "▾" : "▸"} {title}
        </button>
      ) : (
        title && <h3 className="font-medium">{title}</h3>
      )}
      {(!collapsible || open) && <Children nodes={node.children} host={host} />}
    </section>
  );
}

function Table({ node, host }: { node: WidgetNode; host: WidgetHost }) {
  const scope = scopeOf(host);
  const rows = resolveValue(node.rows, scope);
  const columns: any[] = Array.isArray(node.columns) ? node.columns : [];
  if (!Array.isArray(rows) || rows.length === 0)
    return <div className="py-2 text-sm text-muted-foreground">{resolveText(node.emptyText, scope) ?? "无数据"}</div>;
  const cell = (row: unknown, col: any) => {
    let v = typeof col?.key === "string" ? readPath(row, col.key) : undefined;
    if (typeof v === "string" && col?.map && typeof col.map === "object" && Object.prototype.hasOwnProperty.call(col.map, v)) v = col.map[v];
    return displayValue(typeof col?.format === "string" ? applyFormat(v, col.format, host.nowMs) : v);
  };
  return (
    <table className="w-full text-sm">
      <thead>
        <tr className="text-left text-xs text-muted-foreground">
          {columns.map((c, i) => (
            <th key={i} className="px-2 py-1 font-medium">
              {typeof c?.label === "string" ? c.label : (c?.key ?? "")}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((r, i) => (
          <tr key={i} className="border-t border-border">
            {columns.map((c, j) => (
              <td key={j} className="px-2 py-1">
                {cell(r, c)}
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Input({ node, host, kind }: { node: WidgetNode; host: WidgetHost; kind: string }) {
  const name = typeof node.name === "string" ? node.name : "";
  const form = host.form ?? {};
  const value = Object.prototype.hasOwnProperty.call(form, name) ? form[name] : node.default;
  const disabled = host.mode !== "interactive" || !host.setForm;
  const write = (v: unknown) => {
    if (!host.setForm) return;
    const next = { ...form };
    if (v === undefined) delete next[name];
    else next[name] = v;
    host.setForm(next);
  };
  const label = resolveText(node.label, scopeOf(host));
  const labelText = label ? `${label}${node.required ? " *" : ""}` : undefined;
  const field = "h-8 w-full rounded-md border border-border bg-white px-2 text-sm disabled:opacity-60";
  let control: ReactNode;
  switch (kind) {
    case "input.textarea":
      control = (
        <textarea className="w-full rounded-md border border-border bg-white p-2 text-sm disabled:opacity-60" rows={typeof node.rows === "number" ? node.rows : 4}
          disabled={disabled} placeholder={node.placeholder} maxLength={node.maxLength} value={displayValue(value ?? "")}
          onChange={(e) => write(e.target.value)} />
      );
      break;
    case "input.number":
      control = (
        <input type="number" className={field} disabled={disabled} min={node.min} max={node.max} step={node.step ?? 1}
          value={typeof value === "number" ? value : ""}
          onChange={(e) => {
            if (e.target.value === "") return write(undefined);
            const n = Number(e.target.value);
            if (Number.isFinite(n)) write(n);
          }} />
      );
      break;
    case "input.boolean":
      return (
        <label className="flex items-center gap-2 text-sm">
          <input type="checkbox" role="switch" disabled={disabled} checked={Boolean(value ?? false)} onChange={(e) => write(e.target.checked)} />
          {labelText}
        </label>
      );
    case "input.select": {
      const options: any[] = Array.isArray(node.options) ? node.options : [];
      control = (
        <select className={field} disabled={disabled} value={displayValue(value ?? "")} onChange={(e) => write(e.target.value)}>
          <option value="">请选择</option>
          {options.map((o, i) => (
            <option key={i} value={displayValue(o?.value)}>
              {displayValue(o?.label ?? o?.value)}
            </option>
          ))}
        </select>
      );
      break;
    }
    case "input.date":
      control = <input type="date" className={field} disabled={disabled} min={node.min} max={node.max} value={displayValue(value ?? "")} onChange={(e) => write(e.target.value)} />;
      break;
    case "input.relation":
      control = <RelationInput node={node} host={host} value={value} write={write} disabled={disabled} field={field} />;
      break;
    case "input.file":
    case "input.directory":
      control = <PathInput node={node} value={value} write={write} disabled={disabled} directory={kind === "input.directory"} />;
      break;
    default:
      control = (
        <input className={field} disabled={disabled} placeholder={node.placeholder} maxLength={node.maxLength} value={displayValue(value ?? "")}
          onChange={(e) => write(e.target.value)} />
      );
  }
  return (
    <label className="flex flex-col gap-1 text-xs">
      {labelText}
      {control}
    </label>
  );
}

function ActionButton({ node, host, submit }: { node: WidgetNode; host: WidgetHost; submit: boolean }) {
  const [running, setRunning] = useState(false);
  const scope = scopeOf(host);
  const action: WidgetAction | null = node.action && typeof node.action === "object" ? node.action : null;
  const allowed = action ? host.isAllowed(action) : false;
  const disabled = running || host.mode !== "interactive" || (!submit && resolveFlag(node.disabledWhen, scope)) || !allowed;
  const tone = toneOf(node.variant, submit ? "primary" : "secondary");
  const label = resolveText(node.label, scope) ?? (submit ? "提交" : "按钮");
  const run = async () => {
    if (!action) return;
    if (typeof action.confirm === "string" && action.confirm) {
      const ok = await confirmDanger({ title: action.confirm, confirmText: "继续" });
      if (!ok) return;
    }
    const raw = action.with ?? action.args ?? {};
    const args = (resolveValue(raw, scope) ?? {}) as Record<string, unknown>;
    setRunning(true);
    try {
      const r = await host.dispatch(action, args);
      if (r.ok) {
        if (r.message) toast.success(r.message);
        if (action.on_success?.call) await host.dispatch({ call: action.on_success.call, to: action.on_success.to }, {});
      } else {
        toast.error(r.message || "操作失败");
      }
    } catch {
      // A throwing host shows nothing; the button is usable again.
    } finally {
      setRunning(false);
    }
  };
  return (
    <button type={submit ? "submit" : "button"} disabled={disabled} title={action && !allowed ? "操作目标不在白名单内" : undefined}
      className={cn("inline-flex w-fit items-center gap-1 rounded-md px-3 py-1 text-sm disabled:cursor-not-allowed disabled:opacity-50", TONE_BUTTON[tone])}
      onClick={() => void run()}>
      {running && <Loader2 className="size-3.5 animate-spin" />}
      {submit && running ? "提交中…" : label}
    </button>
  );
}

function Sparkline({ node, host }: { node: WidgetNode; host: WidgetHost }) {
  const scope = scopeOf(host);
  const series = resolveValue(node.series, scope);
  const tsKey = typeof node.tsKey === "string" ? node.tsKey : "ts";
  const valueKey = typeof node.valueKey === "string" ? node.valueKey : "value";
  const height = typeof node.height === "number" ? node.height : 60;
  const points = (Array.isArray(series) ? series : [])
    .map((p: any) => ({ t: Number(p?.[tsKey]), v: Number(p?.[valueKey]) }))
    .filter((p) => Number.isFinite(p.t) && Number.isFinite(p.v))
    .sort((a, b) => a.t - b.t);
  const label = resolveText(node.label, scope);
  if (points.length < 2) return <div className="text-xs text-muted-foreground">{resolveText(node.emptyText, scope) ?? "数据不足"}</div>;
  const width = 320;
  const pad = 4;
  const t0 = points[0].t;
  const t1 = points[points.length - 1].t;
  const min = Math.min(...points.map((p) => p.v));
  const max = Math.max(...points.map((p) => p.v));
  const tr = t1 - t0 || 1;
  const vr = max - min || 1;
  const coords = points
    .map((p) => `${(pad + ((p.t - t0) / tr) * (width - 2 * pad)).toFixed(1)},${(height - pad - ((p.v - min) / vr) * (height - 2 * pad)).toFixed(1)}`)
    .join(" ");
  const color = { success: "var(--color-success)", danger: "var(--color-destructive)", warning: "var(--color-warning)" }[node.variant as string] ?? "var(--color-brand)";
  return (
    <div>
      {label && <div className="text-xs text-muted-foreground">{label}</div>}
      <svg width={width} height={height} role="img">
        <polyline points={coords} fill="none" stroke={color} strokeWidth={1.5} />
      </svg>
      <div className="text-xs text-muted-foreground">
        {points.length} 个点 · {formatNumber(min).toFixed(2)} → {formatNumber(max).toFixed(2)}
      </div>
    </div>
  );
}

function ListNode({ node, host }: { node: WidgetNode; host: WidgetHost }) {
  const scope = scopeOf(host);
  const items = resolveValue(node.items, scope);
  const list = Array.isArray(items) ? items : [];
  if (list.length === 0)
    return <div className="py-4 text-center text-sm text-muted-foreground">{resolveText(node.emptyText, scope) ?? "暂无数据"}</div>;
  const limit = typeof node.limit === "number" && node.limit >= 0 ? node.limit : list.length;
  const shown = list.slice(0, limit);
  const item = node.item && typeof node.item === "object" ? node.item : null;
  return (
    <div className="flex flex-col gap-2">
      {shown.map((el, i) => (item ? <NodeView key={i} node={item} host={{ ...host, data: el }} /> : <FailureBox key={i} label="missing child" />))}
      {list.length > shown.length && <div className="text-xs text-muted-foreground">+{list.length - shown.length} 条更多</div>}
    </div>
  );
}

function Banner({ node, host }: { node: WidgetNode; host: WidgetHost }) {
  const [hidden, setHidden] = useState(false);
  if (hidden) return null;
  const scope = scopeOf(host);
  const tone = toneOf(node.tone);
  const Icon = { primary: Info, secondary: Info, danger: XCircle, warning: AlertTriangle, success: CheckCircle2 }[tone];
  return (
    <div className={cn("flex gap-2 rounded-md border p-3 text-sm", TONE_BOX[tone])} role="status">
      {node.icon !== false && <Icon className="mt-0.5 size-4 shrink-0" />}
      <div className="min-w-0 flex-1">
        {resolveText(node.title, scope) && <div className="font-medium">{resolveText(node.title, scope)}</div>}
        {resolveText(node.body, scope) && <div className="whitespace-pre-wrap">{resolveText(node.body, scope)}</div>}
      </div>
      {node.dismissible && (
        <button type="button" aria-label="关闭" onClick={() => setHidden(true)}>
          <X className="size-4" />
        </button>
      )}
    </div>
  );
}

function Tabs({ node, host }: { node: WidgetNode; host: WidgetHost }) {
  const tabs: any[] = Array.isArray(node.tabs) ? node.tabs : [];
  const valueOf = (t: any, i: number) => (typeof t?.value === "string" ? t.value : String(i));
  const [current, setCurrent] = useState<string>(typeof node.defaultValue === "string" ? node.defaultValue : tabs.length ? valueOf(tabs[0], 0) : "0");
  const active = tabs.findIndex((t, i) => valueOf(t, i) === current);
  return (
    <div>
      <div className="flex gap-1 border-b border-border" role="tablist">
        {tabs.map((t, i) => (
          <button key={i} type="button" role="tab" aria-selected={i === active} onClick={() => setCurrent(valueOf(t, i))}
            className={cn("px-3 py-1 text-sm", i === active ? "border-b-2 border-brand font-semibold text-brand" : "text-muted-foreground")}>
            {resolveText(t?.label, scopeOf(host))}
          </button>
        ))}
      </div>
      <div className="flex flex-col gap-2 pt-2">{active >= 0 && <Children nodes={tabs[active]?.children} host={host} />}</div>
    </div>
  );
}
