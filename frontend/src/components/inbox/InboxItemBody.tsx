// The body of an inbox item: the widget of its event type's channel when there is one,
// else one of the built-in renderers named by the item's renderer hint.
import { useEffect, useMemo, useState } from "react";
import { useNavigate } from "react-router";
import { invokeCommand } from "@/lib/baseUrl";
import { cn } from "@/lib/utils";
import { openExternal } from "@/pages/settings/externalLinks";
import { WidgetRenderer } from "@/components/widgets/WidgetRenderer";
import { makeInboxHost, widgetRoot, type InboxItemLike } from "./inboxHost";

// Widget definitions by event type, for the rest of the run; a failed look-up is "no widget".
const widgetCache = new Map<string, Promise<unknown>>();

export function loadWidgetDefinition(eventType: string): Promise<unknown> {
  let p = widgetCache.get(eventType);
  if (!p) {
    p = invokeCommand<any>("entity_get_channel", { channelId: eventType })
      .then((ch) => (ch && typeof ch === "object" ? (ch.inbox_widget ?? null) : null))
      .catch(() => null);
    widgetCache.set(eventType, p);
  }
  return p;
}

export function clearWidgetCacheForTests() {
  widgetCache.clear();
}

function useWidgetDefinition(eventType: string): unknown {
  const [def, setDef] = useState<{ type: string; def: unknown } | null>(null);
  useEffect(() => {
    let current = true;
    void loadWidgetDefinition(eventType).then((d) => current && setDef({ type: eventType, def: d }));
    return () => {
      current = false;
    };
  }, [eventType]);
  return def?.type === eventType ? def.def : null;
}

export const BUILTIN_RENDERERS = ["json-fallback", "kv-table", "price-alert", "link-preview", "text-note"] as const;

export function builtinRendererOf(hint: unknown): (typeof BUILTIN_RENDERERS)[number] {
  return (BUILTIN_RENDERERS as readonly string[]).includes(hint as string) ? (hint as (typeof BUILTIN_RENDERERS)[number]) : "json-fallback";
}

/** A kv-table value: "—" for null, texts as they are, compact JSON cut after 197 characters past 200. */
export function kvValueText(v: unknown): { text: string; json: boolean } {
  if (v === null || v === undefined) return { text: "—", json: false };
  if (typeof v === "string") return { text: v, json: false };
  if (typeof v === "number" || typeof v === "boolean") return { text: String(v), json: false };
  let s: string;
  try {
    s = JSON.stringify(v) ?? "[unserialisable]";
  } catch {
    s = "[unserialisable]";
  }
  return { text: s.length > 200 ? `${s.slice(0, 197)}…` : s, json: true };
}

export interface PriceFacts {
  currency: string;
  drop?: number;
  dropPct?: number;
  oldPrice?: number;
  newPrice?: number;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

export function priceFacts(p: Record<string, unknown>): PriceFacts {
  const oldPrice = num(p.old_price);
  const newPrice = num(p.new_price);
  const drop = num(p.drop) ?? (oldPrice !== undefined && newPrice !== undefined ? oldPrice - newPrice : undefined);
  const dropPct =
    num(p.drop_pct) ?? (oldPrice !== undefined && newPrice !== undefined && oldPrice > 0 ? (oldPrice - newPrice) / oldPrice : undefined);
  return { currency: typeof p.currency === "string" && p.currency ? p.currency : "CNY", drop, dropPct, oldPrice, newPrice };
}

export function priceChipText(f: PriceFacts): string | null {
  if (f.drop === undefined) return null;
  const arrow = f.drop > 0 ? "↓" : "↑";
  const pct = f.dropPct !== undefined ? ` (${(f.dropPct * 100).toFixed(1)}%)` : "";
  return `${arrow} ${f.currency} ${Math.abs(f.drop).toFixed(2)}${pct}`;
}

const payloadObject = (item: InboxItemLike): Record<string, unknown> =>
  item.payload_json && typeof item.payload_json === "object" && !Array.isArray(item.payload_json) ? (item.payload_json as Record<string, unknown>) : {};
const str = (v: unknown) => (typeof v === "string" && v ? v : undefined);
// Payload addresses are agent-written: only web addresses become links or pictures.
const webUrl = (v: unknown) => (typeof v === "string" && /^https?:\/\//i.test(v) ? v : undefined);

function ExternalLink({ url, children, className }: { url: string; children: React.ReactNode; className?: string }) {
  return (
    <a href={url} className={className} onClick={(e) => {
      e.preventDefault();
      openExternal(url);
    }}>
      {children}
    </a>
  );
}

function Builtin({ item }: { item: InboxItemLike }) {
  const renderer = builtinRendererOf(item.renderer_hint);
  const title = String(item.title ?? "");
  const summary = str(item.summary);
  const p = payloadObject(item);
  const card = "rounded-lg border border-border bg-white p-4";
  switch (renderer) {
    case "kv-table": {
      const isObj = item.payload_json && typeof item.payload_json === "object" && !Array.isArray(item.payload_json);
      return (
        <div className={card} data-renderer="kv-table">
          <h3 className="font-semibold">{title}</h3>
          {summary && <p className="mt-1 text-sm text-muted-foreground">{summary}</p>}
          {isObj ? (
            <table className="mt-2 w-full text-sm">
              <tbody>
                {Object.entries(p).map(([k, v]) => {
                  const t = kvValueText(v);
                  return (
                    <tr key={k} className="border-t border-border">
                      <td className="w-[160px] py-1 pr-2 align-top text-muted-foreground">{k}</td>
                      <td className={cn("break-all py-1", t.json && "font-mono text-xs")}>{t.text}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          ) : (
            <div className="mt-2 text-sm text-muted-foreground">无附加数据</div>
          )}
        </div>
      );
    }
    case "price-alert": {
      const f = priceFacts(p);
      const chip = priceChipText(f);
      const url = webUrl(p.url);
      const source = str(p.source);
      return (
        <div className={card} data-renderer="price-alert">
          <div className="flex items-start gap-2">
            <div className="min-w-0 flex-1">
              <h3 className="font-semibold">{str(p.product_name) ?? title}</h3>
              {p.product_id !== undefined && p.product_id !== null && <div className="text-xs text-muted-foreground">ID: {String(p.product_id)}</div>}
            </div>
            {chip && (
              <span className={cn("rounded px-2 py-0.5 text-xs font-medium", (f.drop ?? 0) > 0 ? "bg-success/15 text-success" : "bg-destructive/10 text-destructive")}>
                {chip}
              </span>
            )}
          </div>
          <div className="mt-2 flex items-baseline gap-4 text-sm">
            {f.oldPrice !== undefined && (
              <span>
                原价 <s>{f.currency} {f.oldPrice.toFixed(2)}</s>
              </span>
            )}
            {f.newPrice !== undefined && (
              <span>
                当前 <span className="text-lg font-semibold text-destructive">{f.currency} {f.newPrice.toFixed(2)}</span>
              </span>
            )}
          </div>
          {summary && <p className="mt-1 text-sm text-muted-foreground">{summary}</p>}
          {url && (
            <ExternalLink url={url} className="mt-1 block truncate text-xs text-brand">
              {source ? `${source} · ` : ""}
              {url}
            </ExternalLink>
          )}
        </div>
      );
    }
    case "link-preview": {
      const url = webUrl(p.url);
      const thumb = webUrl(p.thumbnail_url);
      const site = str(p.site_name);
      const body = (
        <div className={cn(card, "flex gap-3")} data-renderer="link-preview">
          {thumb && <img src={thumb} alt="" className="size-24 shrink-0 rounded object-cover" />}
          <div className="min-w-0">
            <h3 className="font-semibold">{str(p.title) ?? title}</h3>
            <p className="line-clamp-3 text-sm text-muted-foreground">{str(p.description) ?? summary}</p>
            <div className="mt-1 truncate text-xs text-muted-foreground">
              {site ? `${site} · ` : ""}
              {url}
            </div>
          </div>
        </div>
      );
      return url ? <ExternalLink url={url}>{body}</ExternalLink> : body;
    }
    case "text-note": {
      const text = str(p.body) ?? str(p.text) ?? str(p.content) ?? summary;
      return (
        <div className={card} data-renderer="text-note">
          <h3 className="font-semibold">{title}</h3>
          <p className="mt-2 whitespace-pre-wrap text-sm">{text ?? "（无正文）"}</p>
        </div>
      );
    }
    default:
      return (
        <div className={card} data-renderer="json-fallback">
          <div className="flex items-center gap-2">
            <h3 className="font-semibold">{title}</h3>
            <span className="rounded bg-warning/15 px-1.5 text-xs text-warning" title="该 event_type 尚未注册自定义渲染器">
              fallback
            </span>
          </div>
          {summary && <p className="mt-1 text-sm text-muted-foreground">{summary}</p>}
          <pre className="mt-2 max-h-[360px] overflow-auto rounded bg-muted p-2 text-xs">{JSON.stringify(item.payload_json ?? {}, null, 2)}</pre>
        </div>
      );
  }
}

export function InboxItemBody({ item }: { item: InboxItemLike }) {
  const navigate = useNavigate();
  const def = useWidgetDefinition(String(item.event_type ?? ""));
  const root = widgetRoot(def);
  const host = useMemo(() => (root ? makeInboxHost(item, def, { navigate: (to) => navigate(to) }) : null), [item, def, root, navigate]);
  if (root && host)
    return (
      <div data-testid="inbox-widget">
        <WidgetRenderer node={root} host={host} />
      </div>
    );
  return <Builtin item={item} />;
}
