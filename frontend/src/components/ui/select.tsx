import { CheckIcon, ChevronDownIcon } from "lucide-react";
import { Select as S } from "radix-ui";
import type { ComponentProps } from "react";
import { cn } from "@/lib/utils";

export const Select = S.Root;
export const SelectGroup = S.Group;
export const SelectValue = S.Value;

export function SelectTrigger({ className, children, ...props }: ComponentProps<typeof S.Trigger>) {
  return (
    <S.Trigger
      className={cn("flex h-9 w-full items-center justify-between gap-2 rounded-md border border-border bg-white px-3 text-sm", className)}
      {...props}
    >
      {children}
      <S.Icon asChild>
        <ChevronDownIcon className="size-4 opacity-50" />
      </S.Icon>
    </S.Trigger>
  );
}

export function SelectContent({ className, children, position = "popper", ...props }: ComponentProps<typeof S.Content>) {
  return (
    <S.Portal>
      <S.Content
        data-select-content=""
        position={position}
        className={cn("z-50 max-h-80 min-w-[8rem] overflow-hidden rounded-md border border-border bg-white shadow-md", className)}
        {...props}
      >
        <S.Viewport className="p-1">{children}</S.Viewport>
      </S.Content>
    </S.Portal>
  );
}

export function SelectLabel({ className, ...props }: ComponentProps<typeof S.Label>) {
  return <S.Label className={cn("px-2 py-1 text-xs text-muted-foreground", className)} {...props} />;
}

export function SelectItem({ className, children, ...props }: ComponentProps<typeof S.Item>) {
  return (
    <S.Item
      className={cn("relative flex cursor-default select-none items-center rounded py-1.5 pl-2 pr-8 text-sm outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-muted", className)}
      {...props}
    >
      <S.ItemText>
        <span className="line-clamp-2">{children}</span>
      </S.ItemText>
      <S.ItemIndicator className="absolute right-2">
        <CheckIcon className="size-4" />
      </S.ItemIndicator>
    </S.Item>
  );
}
