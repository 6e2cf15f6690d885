import { Eye, EyeOff } from "lucide-react";
import { type KeyboardEventHandler, useState } from "react";
import { cn } from "@/lib/utils";

export interface PasswordFieldProps {
  id: string;
  label: string;
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  autoComplete?: string;
  maxLength?: number;
  onKeyDown?: KeyboardEventHandler<HTMLInputElement>;
  autoFocus?: boolean;
  describedBy?: string;
  invalid?: boolean;
  showLabel?: string;
  hideLabel?: string;
}

/** A password input with a button that shows or hides what was typed. */
export function PasswordField(props: PasswordFieldProps) {
  const [visible, setVisible] = useState(false);
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={props.id} className="text-sm font-medium">
        {props.label}
      </label>
      <div className="relative">
        <input
          id={props.id}
          type={visible ? "text" : "password"}
          value={props.value}
          onChange={(e) => props.onChange(e.target.value)}
          placeholder={props.placeholder}
          autoComplete={props.autoComplete}
          maxLength={props.maxLength}
          onKeyDown={props.onKeyDown}
          autoFocus={props.autoFocus}
          aria-describedby={props.describedBy}
          aria-invalid={props.invalid || undefined}
          className={cn(
            "h-10 w-full rounded-md border border-border bg-white px-3 pr-10 text-sm outline-none focus-visible:ring-2 focus-visible:ring-brand/40",
            props.invalid && "border-destructive",
          )}
        />
        <button
          type="button"
          aria-label={visible ? (props.hideLabel ?? "隐藏密码") : (props.showLabel ?? "显示密码")}
          aria-pressed={visible}
          onClick={() => setVisible((v) => !v)}
          className="absolute inset-y-0 right-0 flex w-10 items-center justify-center text-muted-foreground hover:text-foreground"
        >
          {visible ? <EyeOff className="size-4" /> : <Eye className="size-4" />}
        </button>
      </div>
    </div>
  );
}
