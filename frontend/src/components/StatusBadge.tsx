import { cn } from "@/lib/utils";

type Tone = "neutral" | "info" | "success" | "warning" | "destructive";

const TONES: Record<Tone, string> = {
  neutral: "bg-muted text-muted-foreground",
  info: "bg-info/10 text-info",
  success: "bg-success/10 text-success",
  warning: "bg-warning/10 text-warning",
  destructive: "bg-destructive/10 text-destructive",
};

export const DOC_STATUS: Record<string, [string, Tone]> = {
  uploaded: ["待索引", "neutral"],
  ingesting: ["索引中", "info"],
  ready: ["已索引", "success"],
  failed: ["失败", "destructive"],
};

export const JOB_STATUS: Record<string, [string, Tone]> = {
  queued: ["排队", "neutral"],
  running: ["处理中", "info"],
  completed: ["已完成", "success"],
  failed: ["失败", "destructive"],
  cancelled: ["已取消", "neutral"],
  blocked: ["等待子任务", "warning"],
};

/** The word of a vault-file index state or an ingest-job state; unknown states show as they are named. */
export function StatusBadge({ kind, status, className }: { kind: "doc" | "job"; status: string; className?: string }) {
  const [label, tone] = (kind === "doc" ? DOC_STATUS : JOB_STATUS)[status] ?? [status, "neutral" as Tone];
  return <span className={cn("inline-flex items-center rounded px-1.5 py-0.5 text-xs font-medium", TONES[tone], className)}>{label}</span>;
}
