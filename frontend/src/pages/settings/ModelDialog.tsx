// The add and edit dialog of a model entry.
import { Eye, EyeOff } from "lucide-react";
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { Input } from "@/components/ui/misc";
import { cn } from "@/lib/utils";
import {
  addBody,
  clampTyped,
  CUSTOM_PRESET,
  editPatch,
  formError,
  type ModelEntry,
  type ModelForm,
  presetOf,
  RATE_DEFAULT,
  RATE_PRESETS,
  rateOf,
} from "./modelLogic";
import { useModelStore } from "./useModelStore";

function initialForm(entry: ModelEntry | null): ModelForm {
  if (!entry) return { name: "", provider: "", modelId: "", apiBase: "", apiKey: "", ...RATE_DEFAULT, rateTouched: false };
  return {
    name: entry.name,
    provider: entry.provider,
    modelId: entry.modelId,
    apiBase: entry.apiBase ?? "",
    apiKey: "",
    ...rateOf(entry),
    rateTouched: false,
  };
}

/** A menu whose empty value shows the placeholder. */
function PickList(props: { label: string; value: string; placeholder: string; disabled?: boolean; options: Array<{ value: string; label: string }>; onChange: (v: string) => void }) {
  return (
    <div className="flex flex-col gap-1.5">
      <span className="text-sm font-medium">{props.label}</span>
      <Select value={props.value} onValueChange={props.onChange} disabled={props.disabled}>
        <SelectTrigger aria-label={props.label}>
          <SelectValue placeholder={props.placeholder} />
        </SelectTrigger>
        <SelectContent className="w-[var(--radix-select-trigger-width)]">
          {props.options.map((o) => (
            <SelectItem key={o.value} value={o.value}>
              {o.label}
            </SelectItem>
          ))}
        </SelectContent>
      </Select>
    </div>
  );
}

function LabelledInput({ id, label, ...props }: { id: string; label: string } & React.ComponentProps<typeof Input>) {
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className="text-sm font-medium">
        {label}
      </label>
      <Input id={id} {...props} />
    </div>
  );
}

export function ModelDialog({ open, entry, onOpenChange }: { open: boolean; entry: ModelEntry | null; onOpenChange: (open: boolean) => void }) {
  const catalog = useModelStore((s) => s.catalog);
  const adding = !entry;
  const [form, setForm] = useState<ModelForm>(() => initialForm(entry));
  const [mode, setMode] = useState<"list" | "manual">(adding ? "list" : "manual");
  const [showKey, setShowKey] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");

  // Every opening starts from the entry (or empty).
  useEffect(() => {
    if (!open) return;
    const fresh = initialForm(entry);
    setForm(fresh);
    setPreset(presetOf(fresh.maxConcurrent, fresh.rpm));
    setMode(entry ? "manual" : "list");
    setShowKey(false);
    setError("");
    const { catalog: loaded, loadCatalog } = useModelStore.getState();
    if (!loaded.length) void loadCatalog();
  }, [open, entry]);

  const update = (patch: Partial<ModelForm>) => setForm((f) => ({ ...f, ...patch }));
  const provider = catalog.find((p) => p.id === form.provider);
  const [preset, setPreset] = useState(() => presetOf(form.maxConcurrent, form.rpm));
  const typeRate = (patch: { maxConcurrent?: number; rpm?: number }) => {
    const next = { ...form, ...patch, rateTouched: true };
    setForm(next);
    setPreset(presetOf(next.maxConcurrent, next.rpm));
  };

  const save = async () => {
    const broken = formError(form, adding);
    if (broken) return setError(broken);
    setError("");
    setSaving(true);
    try {
      const store = useModelStore.getState();
      if (entry) {
        await store.updateModel(entry.id, editPatch(entry, form));
        toast.success("模型已更新");
      } else {
        await store.addModel(addBody(form));
        toast.success("模型已添加");
      }
      onOpenChange(false);
    } catch (err) {
      console.warn("[ModelSettings] saving a model failed:", err);
      setError("模型配置未能保存，请检查密钥和服务地址后重试。");
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-h-[90vh] overflow-y-auto">
        <DialogHeader>
          <DialogTitle>{adding ? "添加模型" : "编辑模型"}</DialogTitle>
          <DialogDescription>{adding ? "从列表选择模型，或手动填写连接信息。" : "修改模型配置；API 密钥留空会保留原有密钥。"}</DialogDescription>
        </DialogHeader>
        {adding && (
          <div role="tablist" className="grid grid-cols-2 rounded-lg bg-muted p-1">
            {(
              [
                ["list", "从列表选择"],
                ["manual", "手动输入"],
              ] as const
            ).map(([value, label]) => (
              <button
                key={value}
                type="button"
                role="tab"
                aria-selected={mode === value}
                className={cn("rounded-md py-1 text-sm", mode === value && "bg-white shadow-sm")}
                onClick={() => setMode(value)}
              >
                {label}
              </button>
            ))}
          </div>
        )}
        {adding && mode === "list" ? (
          <div className="flex flex-col gap-3">
            <PickList
              label="提供商"
              value={form.provider}
              placeholder="选择提供商…"
              options={catalog.map((p) => ({ value: p.id, label: `${p.name}（${p.models.length} 个模型）` }))}
              onChange={(id) => {
                const p = catalog.find((c) => c.id === id);
                update({ provider: id, modelId: "", name: "", apiBase: p?.default_api_base ?? "" });
              }}
            />
            <PickList
              label="模型"
              value={form.modelId}
              disabled={!provider}
              placeholder={provider ? "请选择模型…" : "请先选择提供商"}
              options={(provider?.models ?? []).map((m) => ({
                value: m.id,
                label: m.context_window ? `${m.name} · ${Math.round(m.context_window / 1000)}K 上下文` : m.name,
              }))}
              onChange={(id) => {
                const m = provider?.models.find((x) => x.id === id);
                update({ modelId: id, name: m?.name ?? id, apiBase: provider?.default_api_base || form.apiBase });
              }}
            />
            {form.modelId && (
              <div className="text-xs text-muted-foreground">
                已选择：{form.modelId} · {form.apiBase}
              </div>
            )}
            {form.apiBase && (
              <LabelledInput id="model-base-list" label="服务地址（可修改）" value={form.apiBase} onChange={(e) => update({ apiBase: e.target.value })} />
            )}
          </div>
        ) : (
          <div className="flex flex-col gap-3">
            <LabelledInput id="model-name" label="名称" value={form.name} onChange={(e) => update({ name: e.target.value })} />
            <LabelledInput id="model-id" label="模型 ID" value={form.modelId} onChange={(e) => update({ modelId: e.target.value })} />
            <LabelledInput id="model-provider" label="提供商" value={form.provider} disabled={!adding} onChange={(e) => update({ provider: e.target.value })} />
            <LabelledInput id="model-base" label="服务地址（API Base URL）" value={form.apiBase} onChange={(e) => update({ apiBase: e.target.value })} />
          </div>
        )}
        <div className="flex flex-col gap-1.5">
          <label htmlFor="model-key" className="text-sm font-medium">
            {adding ? "API 密钥" : "API 密钥（留空则保持不变）"}
          </label>
          <div className="relative">
            <Input
              id="model-key"
              type={showKey ? "text" : "password"}
              autoComplete="off"
              value={form.apiKey}
              onChange={(e) => update({ apiKey: e.target.value })}
              className="pr-10"
            />
            <button
              type="button"
              aria-label={showKey ? "隐藏 API 密钥" : "显示 API 密钥"}
              aria-pressed={showKey}
              onClick={() => setShowKey((v) => !v)}
              className="absolute inset-y-0 right-0 flex w-10 items-center justify-center text-muted-foreground"
            >
              {showKey ? <EyeOff className="size-4" /> : <Eye className="size-4" />}
            </button>
          </div>
        </div>
        <details className="rounded-md border border-border p-3">
          <summary className="cursor-pointer text-sm">
            速率限制 · 并发 {form.maxConcurrent} · 每分钟 {form.rpm} 次
            {form.maxConcurrent !== RATE_DEFAULT.maxConcurrent || form.rpm !== RATE_DEFAULT.rpm ? "·已自定义" : ""}
          </summary>
          <div className="mt-3 flex flex-col gap-2" role="radiogroup" aria-label="速率预设">
            {[...RATE_PRESETS, CUSTOM_PRESET].map((p) => (
              <label key={p.key} className="flex items-start gap-2 text-sm">
                <input
                  type="radio"
                  name="rate-preset"
                  checked={preset === p.key}
                  onChange={() => {
                    setPreset(p.key);
                    if ("rpm" in p) update({ maxConcurrent: p.maxConcurrent, rpm: p.rpm, rateTouched: true });
                    else update({ rateTouched: true });
                  }}
                />
                <span>
                  {p.label}
                  <span className="ml-2 text-xs text-muted-foreground">{p.hint}</span>
                </span>
              </label>
            ))}
            <div className="grid grid-cols-2 gap-3">
              <LabelledInput
                id="model-concurrency"
                label="最大并发数（1–64）"
                inputMode="numeric"
                disabled={preset !== "custom"}
                value={String(form.maxConcurrent)}
                onChange={(e) => typeRate({ maxConcurrent: clampTyped(e.target.value, 64) })}
              />
              <LabelledInput
                id="model-rpm"
                label="每分钟请求数（RPM）"
                inputMode="numeric"
                disabled={preset !== "custom"}
                value={String(form.rpm)}
                onChange={(e) => typeRate({ rpm: clampTyped(e.target.value, 100000) })}
              />
            </div>
            <p className="text-xs text-muted-foreground">保存后立即生效，正在处理的请求不会受到影响。最大并发建议不超过 64。</p>
            <p className="text-xs text-muted-foreground">达到每分钟请求上限后，新请求会自动排队等待。</p>
          </div>
        </details>
        {error && (
          <div role="alert" className="text-sm text-destructive">
            {error}
          </div>
        )}
        <DialogFooter>
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            取消
          </Button>
          <Button onClick={save} disabled={saving}>
            {saving ? "保存中…" : "保存"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
