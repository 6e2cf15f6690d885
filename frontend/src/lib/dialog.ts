// The shell's native file and message dialogs.
import { invokeCommand } from "./baseUrl";

export interface FileFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: FileFilter[];
}
export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}
export type MessageKind = "info" | "warning" | "error";
export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
  cancelLabel?: string;
  noLabel?: string;
}

export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invokeCommand<string | string[] | null>("plugin:dialog|open", { options }).then((r) => r ?? null);
}

export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invokeCommand<string | null>("plugin:dialog|save", { options }).then((r) => r ?? null);
}

function show(text: string, options: MessageOptions, buttons: unknown): Promise<unknown> {
  return invokeCommand("plugin:dialog|message", {
    message: text,
    title: options.title,
    kind: options.kind,
    buttons,
  });
}

const asOptions = (o?: string | MessageOptions): MessageOptions => (typeof o === "string" ? { title: o } : (o ?? {}));

// The shell answers the label of the chosen button, or a standard word.
const chosenFirst = (answer: unknown, first: string) =>
  answer === true || answer === first || answer === "Yes" || answer === "Ok";

export async function message(text: string, titleOrOptions?: string | MessageOptions): Promise<void> {
  const o = asOptions(titleOrOptions);
  await show(text, o, o.okLabel ? { OkCustom: o.okLabel } : "Ok");
}

export async function ask(text: string, titleOrOptions?: string | MessageOptions): Promise<boolean> {
  const o = asOptions(titleOrOptions);
  const yes = o.okLabel ?? "Yes";
  const buttons = o.okLabel || o.noLabel || o.cancelLabel
    ? { YesNoCancelCustom: [yes, o.noLabel ?? "No", o.cancelLabel ?? "Cancel"] }
    : "YesNo";
  return chosenFirst(await show(text, o, buttons), yes);
}

export async function confirm(text: string, titleOrOptions?: string | MessageOptions): Promise<boolean> {
  const o = asOptions(titleOrOptions);
  const ok = o.okLabel ?? "Ok";
  const buttons = o.okLabel || o.cancelLabel ? { OkCancelCustom: [ok, o.cancelLabel ?? "Cancel"] } : "OkCancel";
  return chosenFirst(await show(text, o, buttons), ok);
}
