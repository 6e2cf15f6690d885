import type { CSSProperties } from "react";
import { cn } from "@/lib/utils";
import { Select, SelectContent, SelectGroup, SelectItem, SelectLabel, SelectTrigger, SelectValue } from "./ui/select";

export interface SimpleOption {
  value: string;
  label: string;
  disabled?: boolean;
  style?: CSSProperties;
}
export interface SimpleOptionGroup {
  group: string;
  options: SimpleOption[];
}

// The primitive refuses the empty string as a value; it stands for "" inside.
export const EMPTY_SENTINEL = "__nolva_empty__";
export const toInner = (v: string) => (v === "" ? EMPTY_SENTINEL : v);
export const fromInner = (v: string) => (v === EMPTY_SENTINEL ? "" : v);

/** Options whose label is the value. */
export const optionsFromStrings = (values: string[]): SimpleOption[] => values.map((v) => ({ value: v, label: v }));

export interface SimpleSelectProps {
  value: string;
  onValueChange: (value: string) => void;
  options: Array<SimpleOption | SimpleOptionGroup>;
  placeholder?: string;
  disabled?: boolean;
  className?: string;
  contentClassName?: string;
  /** The list takes the trigger's width unless switched off. */
  matchTriggerWidth?: boolean;
  defaultOpen?: boolean;
  /** Typed into the list once it opens, to jump to the first match. */
  initialSearch?: string;
  "aria-label"?: string;
}

const isGroup = (o: SimpleOption | SimpleOptionGroup): o is SimpleOptionGroup => "group" in o;

export function SimpleSelect(props: SimpleSelectProps) {
  const { value, onValueChange, options, placeholder, disabled, className, contentClassName } = props;
  const item = (o: SimpleOption) => (
    <SelectItem key={toInner(o.value)} value={toInner(o.value)} disabled={o.disabled} style={o.style}>
      {o.label}
    </SelectItem>
  );
  return (
    <Select value={toInner(value)} onValueChange={(v) => onValueChange(fromInner(v))} disabled={disabled} defaultOpen={props.defaultOpen}>
      <SelectTrigger className={className} aria-label={props["aria-label"]}>
        <SelectValue placeholder={placeholder} />
      </SelectTrigger>
      <SelectContent
        className={cn(props.matchTriggerWidth !== false && "w-[var(--radix-select-trigger-width)]", contentClassName)}
        ref={(el) => {
          if (!el || !props.initialSearch) return;
          for (const ch of props.initialSearch) el.dispatchEvent(new KeyboardEvent("keydown", { key: ch, bubbles: true }));
        }}
      >
        {options.map((o) =>
          isGroup(o) ? (
            <SelectGroup key={`g:${o.group}`}>
              <SelectLabel>{o.group}</SelectLabel>
              {o.options.map(item)}
            </SelectGroup>
          ) : (
            item(o)
          ),
        )}
      </SelectContent>
    </Select>
  );
}
