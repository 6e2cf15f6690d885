// Building blocks shared by the settings pages.
import type { ReactNode } from "react";
import { cn } from "@/lib/utils";

export function PageHeader({ title, description, actions }: { title: string; description?: string; actions?: ReactNode }) {
  return (
    <div className="mb-6 flex items-start justify-between gap-4">
      <div>
        <h1 className="text-xl font-semibold">{title}</h1>
        {description && <p className="mt-1 text-sm text-muted-foreground">{description}</p>}
      </div>
      {actions && <div className="flex shrink-0 items-center gap-2">{actions}</div>}
    </div>
  );
}

export function Section({ title, description, extra, children, className }: { title: string; description?: string; extra?: ReactNode; children: ReactNode; className?: string }) {
  return (
    <section className={cn("mb-6 rounded-xl border border-border bg-white p-5 shadow-sm", className)} aria-label={title}>
      <div className="mb-4 flex items-start justify-between gap-3">
        <div>
          <h2 className="font-semibold">{title}</h2>
          {description && <p className="mt-1 text-sm text-muted-foreground">{description}</p>}
        </div>
        {extra}
      </div>
      {children}
    </section>
  );
}

export type Tone = "success" | "warning" | "destructive" | "muted" | "info" | "neutral";
const TONE_CLASS: Record<Tone, string> = {
  success: "bg-success/10 text-success",
  warning: "bg-warning/10 text-warning",
  destructive: "bg-destructive/10 text-destructive",
  muted: "bg-muted text-muted-foreground",
  neutral: "bg-muted text-foreground",
  info: "bg-info/10 text-info",
};

export function Chip({ tone = "muted", title, children, className }: { tone?: Tone; title?: string; children: ReactNode; className?: string }) {
  return (
    <span title={title} className={cn("inline-flex items-center rounded px-1.5 py-0.5 text-xs font-medium", TONE_CLASS[tone], className)}>
      {children}
    </span>
  );
}

export function Figure({ label, value, hint, tone }: { label: string; value: ReactNode; hint?: ReactNode; tone?: Tone }) {
  return (
    <div className="rounded-lg border border-border p-3" role="group" aria-label={label}>
      <div className="text-xs text-muted-foreground">{label}</div>
      <div className={cn("mt-1 text-lg font-semibold", tone === "warning" && "text-warning", tone === "destructive" && "text-destructive", tone === "success" && "text-success")}>
        {value}
      </div>
      {hint && <div className="mt-0.5 text-xs text-muted-foreground">{hint}</div>}
    </div>
  );
}

/** A bar of a share in percent, at least `min` wide. */
export function Bar({ percent, min = 1.5, className }: { percent: number; min?: number; className?: string }) {
  const width = Math.min(100, Math.max(min, Number.isFinite(percent) ? percent : 0));
  return (
    <div className="h-1.5 w-full rounded-full bg-muted">
      <div className={cn("h-1.5 rounded-full bg-brand", className)} style={{ width: `${width}%` }} />
    </div>
  );
}
