import { Check, Copy } from "lucide-react";
import { type CSSProperties, useEffect, useRef, useState } from "react";
import { cn } from "@/lib/utils";

export interface CopyButtonProps {
  text: string;
  variant?: "text" | "icon";
  alwaysVisible?: boolean;
  title?: string;
  className?: string;
  style?: CSSProperties;
}

/** Copies `text` to the clipboard; shows a check mark for two seconds afterwards. */
export function CopyButton({ text, variant = "text", alwaysVisible = false, title = "复制", className, style }: CopyButtonProps) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const onClick = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 2000);
    } catch (err) {
      console.warn("[CopyButton] clipboard write failed:", err);
    }
  };
  const Icon = copied ? Check : Copy;
  return (
    <button
      type="button"
      onClick={onClick}
      title={variant === "icon" ? (copied ? "已复制" : title) : title}
      aria-label={copied ? "已复制" : title}
      style={style}
      className={cn(
        "inline-flex items-center gap-1 rounded px-1.5 py-0.5 text-xs text-muted-foreground transition-opacity hover:bg-muted hover:text-foreground focus-visible:opacity-100",
        !alwaysVisible && "opacity-0 group-hover:opacity-100",
        className,
      )}
    >
      <Icon className="size-3.5" aria-hidden />
      {variant === "text" && <span>{copied ? "已复制" : "复制"}</span>}
    </button>
  );
}
