import { cn } from "@/lib/utils";

export function countBadgeText(count: number, max = 99): string | null {
  if (!(count > 0)) return null;
  return count > max ? `${max}+` : String(count);
}

export function CountBadge({
  count,
  max = 99,
  tone = "brand",
  className,
}: {
  count: number;
  max?: number;
  tone?: "brand" | "destructive";
  className?: string;
}) {
  const text = countBadgeText(count, max);
  if (!text) return null;
  return (
    <span
      className={cn(
        "inline-flex h-4 min-w-4 items-center justify-center rounded-full px-1 text-[10px] font-semibold leading-none text-white",
        tone === "brand" ? "bg-brand" : "bg-destructive",
        className,
      )}
    >
      {text}
    </span>
  );
}

export function StatusDot({
  tone = "success",
  size = 8,
  pulse = false,
  className,
}: {
  tone?: "brand" | "success" | "warning" | "destructive" | "info" | "muted";
  size?: number;
  pulse?: boolean;
  className?: string;
}) {
  const bg = {
    brand: "bg-brand",
    success: "bg-success",
    warning: "bg-warning",
    destructive: "bg-destructive",
    info: "bg-info",
    muted: "bg-muted-foreground",
  }[tone];
  return (
    <span
      className={cn("inline-block shrink-0 rounded-full", bg, pulse && "animate-[nolva-pulse_1.4s_ease-in-out_infinite]", className)}
      style={{ width: size, height: size }}
    />
  );
}
