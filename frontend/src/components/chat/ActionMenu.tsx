// The one drop-down menu of row actions and choices.
import type { LucideIcon } from "lucide-react";
import { Check, MoreHorizontal } from "lucide-react";
import { DropdownMenu as M } from "radix-ui";
import { Fragment, type ReactNode } from "react";
import { cn } from "@/lib/utils";

export interface ActionMenuItem {
  key: string;
  label: string;
  description?: string;
  icon?: LucideIcon;
  onSelect?: () => void;
  disabled?: boolean;
  /** Present: the item is a radio item, checked when true. */
  active?: boolean;
  variant?: "destructive";
  separatorBefore?: boolean;
  count?: number;
}

export interface ActionMenuProps {
  items: ActionMenuItem[];
  label?: string;
  trigger?: ReactNode;
  align?: "start" | "center" | "end";
  side?: "top" | "right" | "bottom" | "left";
  sideOffset?: number;
  triggerLabel?: string;
  triggerClassName?: string;
  contentClassName?: string;
  size?: "sm" | "md";
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  /** Called when the closing menu is about to give focus back to its trigger; may prevent it. */
  onCloseAutoFocus?: (event: Event) => void;
}

const SIZES = {
  sm: { min: "min-w-[204px]", item: "px-[7px] py-[6px]", label: "text-[13px]", desc: "text-[11px]", hi: "data-[highlighted]:bg-brand/10" },
  md: { min: "min-w-[216px]", item: "px-[6px] py-[5px]", label: "text-[12.5px]", desc: "text-[11.5px]", hi: "data-[highlighted]:bg-muted" },
};

export function ActionMenu({
  items,
  label,
  trigger,
  align = "end",
  side,
  sideOffset = 6,
  triggerLabel = "更多操作",
  triggerClassName,
  contentClassName,
  size = "sm",
  open,
  onOpenChange,
  onCloseAutoFocus,
}: ActionMenuProps) {
  const z = SIZES[size];
  return (
    <M.Root open={open} onOpenChange={onOpenChange}>
      <M.Trigger asChild>
        {trigger ?? (
          <button
            type="button"
            title={triggerLabel}
            aria-label={triggerLabel}
            className={cn(
              "inline-flex size-7 items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-muted hover:text-brand focus-visible:bg-muted focus-visible:text-brand",
              triggerClassName,
            )}
          >
            <MoreHorizontal className="size-4" />
          </button>
        )}
      </M.Trigger>
      <M.Portal>
        <M.Content
          align={align}
          side={side}
          sideOffset={sideOffset}
          onCloseAutoFocus={onCloseAutoFocus}
          className={cn("z-50 max-w-[calc(100vw-16px)] rounded-[10px] border border-border bg-white p-1 shadow-lg", z.min, contentClassName)}
        >
          {label && <M.Label className="px-2 py-1 text-[11.5px] font-semibold text-muted-foreground">{label}</M.Label>}
          {items.map((item) => {
            const Icon = item.icon;
            const destructive = item.variant === "destructive";
            const body = (
              <>
                {Icon && (
                  <span className="flex size-7 shrink-0 items-center justify-center rounded-md bg-muted">
                    <Icon className="size-4" aria-hidden />
                  </span>
                )}
                <span className="min-w-0 flex-1">
                  <span className={cn("block truncate", z.label)}>{item.label}</span>
                  {item.description && <span className={cn("block truncate text-muted-foreground", z.desc)}>{item.description}</span>}
                </span>
                {item.count !== undefined && item.count > 0 && (
                  <span className="rounded-full bg-muted px-1.5 text-[11px] text-muted-foreground">{item.count}</span>
                )}
                {item.active && <Check className="size-4 text-brand" aria-hidden />}
              </>
            );
            const cls = cn(
              "flex cursor-default select-none items-center gap-2 rounded-md outline-none",
              z.item,
              destructive ? "text-destructive data-[highlighted]:bg-destructive/10" : z.hi,
              item.active && "bg-brand/5",
              "data-[disabled]:cursor-not-allowed data-[disabled]:opacity-50 data-[disabled]:bg-transparent",
            );
            return (
              <Fragment key={item.key}>
                {item.separatorBefore && <M.Separator className="-mx-1 my-1 h-px bg-border" />}
                <M.Item
                  disabled={item.disabled}
                  onSelect={() => item.onSelect?.()}
                  className={cls}
                  {...(item.active !== undefined ? { role: "menuitemradio", "aria-checked": item.active } : {})}
                >
                  {body}
                </M.Item>
              </Fragment>
            );
          })}
        </M.Content>
      </M.Portal>
    </M.Root>
  );
}
