// Pieces shared by the three screens: the frame with the brand, the error line, fields.
import { AlertTriangle, Loader2 } from "lucide-react";
import type { ComponentProps, ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";

export function AuthFrame({ kicker, title, line, children }: { kicker: string; title: string; line: ReactNode; children: ReactNode }) {
  return (
    <div className="flex min-h-screen items-center justify-center bg-background p-6" data-role="merchant">
      <div className="w-full max-w-[420px] rounded-2xl border border-border bg-white p-8 shadow-sm">
        <div className="mb-6 flex items-center gap-3">
          <img src="/logo.png" alt="" width={36} height={36} />
          <div>
            <div className="font-semibold">NolvaAI</div>
            <div className="text-xs text-muted-foreground">账户中心</div>
          </div>
        </div>
        <div className="mb-1 text-xs font-medium text-brand">{kicker}</div>
        <h1 className="mb-2 text-xl font-semibold">{title}</h1>
        <p className="mb-6 text-sm text-muted-foreground">{line}</p>
        {children}
      </div>
    </div>
  );
}

export function ErrorLine({ id, text }: { id: string; text: string }) {
  if (!text) return null;
  return (
    <div id={id} role="alert" className="flex items-center gap-2 rounded-md bg-destructive/10 px-3 py-2 text-sm text-destructive">
      <AlertTriangle className="size-4 shrink-0" aria-hidden />
      <span>{text}</span>
    </div>
  );
}

export function Field({
  id,
  label,
  hint,
  invalid,
  className,
  ...input
}: ComponentProps<"input"> & { id: string; label: string; hint?: string; invalid?: boolean }) {
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className="text-sm font-medium">
        {label}
      </label>
      <input
        id={id}
        aria-invalid={invalid || undefined}
        className={cn(
          "h-10 w-full rounded-md border border-border bg-white px-3 text-sm outline-none focus-visible:ring-2 focus-visible:ring-brand/40",
          invalid && "border-destructive",
          className,
        )}
        {...input}
      />
      {hint && <div className="text-xs text-muted-foreground">{hint}</div>}
    </div>
  );
}

export function SubmitButton({ busy, busyText, children, ...props }: ComponentProps<typeof Button> & { busy: boolean; busyText: string }) {
  return (
    <Button type="submit" size="lg" className="w-full" {...props}>
      {busy ? (
        <>
          <Loader2 className="size-4 animate-spin" aria-hidden />
          {busyText}
        </>
      ) : (
        children
      )}
    </Button>
  );
}
