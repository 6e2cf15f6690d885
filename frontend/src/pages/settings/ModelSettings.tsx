// Which language models the agents may use: entries, their health, and the model of each use.
import { ArrowDown, ArrowUp, Filter, MoreHorizontal, Plus, RefreshCw, Search, X } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { toast } from "sonner";
import { SimpleSelect } from "@/components/SimpleSelect";
import { Button } from "@/components/ui/button";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuLabel, DropdownMenuSeparator, DropdownMenuTrigger } from "@/components/ui/dropdown-menu";
import { Input } from "@/components/ui/misc";
import { confirmDanger } from "@/lib/confirmDanger";
import { cn } from "@/lib/utils";
import { ModelDialog } from "./ModelDialog";
import {
  allowedForRole,
  avatarLetter,
  CAPABILITY_CHIPS,
  isDisabled,
  healthOf,
  isHealthy,
  isRateCustomised,
  KIND_LABELS,
  maskBaseUrl,
  type ModelEntry,
  modelKind,
  needsAttention,
  providerName,
  rateOf,
  ROLES,
  roleChip,
} from "./modelLogic";
import { Chip, Figure, PageHeader, Section } from "./parts";
import { useModelStore } from "./useModelStore";

const TOOLBAR_FROM = 5;

function ModelCard({ model, onEdit }: { model: ModelEntry; onEdit: () => void }) {
  const catalog = useModelStore((s) => s.catalog);
  const [testing, setTesting] = useState(false);
  const name = providerName(model.provider, catalog);
  const h = healthOf(model);
  const chips = CAPABILITY_CHIPS.filter(([bit]) => ((model.capabilitiesBits ?? 0) & bit) !== 0).map(([, label]) => label);
  const role = roleChip(model.roles);
  const rate = rateOf(model);

  const test = async () => {
    setTesting(true);
    try {
      const answer = await useModelStore.getState().testModel(model.id);
      if (answer.ok) toast.success(`连接正常，用时 ${answer.latencyMs ?? 0} 毫秒`);
      else toast.error("连接失败", { description: "请检查 API 密钥和服务地址。" });
    } catch (err) {
      console.warn("[ModelSettings] test failed:", err);
      toast.error("暂时无法测试连接，请稍后重试。");
    } finally {
      setTesting(false);
    }
  };

  const remove = async () => {
    const ok = await confirmDanger({
      title: `删除模型「${model.name}」？`,
      description: "删除后无法恢复。如果该模型正在被 Agent 使用，相关功能将受到影响。",
      confirmText: "确认删除",
      cancelText: "取消",
    });
    if (!ok) return;
    try {
      await useModelStore.getState().deleteModel(model.id);
      toast.success(`已删除「${model.name}」`);
    } catch (err) {
      console.warn("[ModelSettings] delete failed:", err);
      toast.error("删除模型失败", { description: "请稍后重试；如果模型仍被使用，请先调整角色分配。" });
    }
  };

  return (
    <li className="flex items-start gap-3 rounded-lg border border-border p-3" aria-label={model.name} data-model-id={model.id}>
      <div className="flex size-9 shrink-0 items-center justify-center rounded-md bg-muted font-semibold">{avatarLetter(name)}</div>
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-2">
          <span className="font-medium">{model.name}</span>
          <Chip tone={h.tone} className="model-health">
            {h.label}
          </Chip>
          {model.mode === "gateway" ? (
            <Chip tone="info" title="由 NolvaAI 在线服务提供">
              NOLVA
            </Chip>
          ) : (
            <Chip title="使用你配置的 API 密钥直接连接">本地</Chip>
          )}
          {typeof model.latencyMs === "number" && <span className="text-xs text-muted-foreground">{model.latencyMs} 毫秒</span>}
        </div>
        <div className="mt-1 truncate text-xs text-muted-foreground">
          {[name, model.modelId, model.apiKey ? "密钥已配置" : "", maskBaseUrl(model.apiBase)].filter(Boolean).join(" · ")}
        </div>
        <div className="mt-1.5 flex flex-wrap gap-1.5">
          {chips.slice(0, 2).map((c) => (
            <Chip key={c}>{c}</Chip>
          ))}
          {chips.length > 2 && <Chip title={chips.slice(2).join("、")}>+{chips.length - 2}</Chip>}
          {role && (
            <Chip tone="info" title={role.tooltip}>
              {role.text}
            </Chip>
          )}
          {isRateCustomised(model) && (
            <Chip title={`最多同时处理 ${rate.maxConcurrent} 个请求，每分钟最多 ${rate.rpm} 次`}>{rate.rpm}/分钟</Chip>
          )}
        </div>
      </div>
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <Button variant="ghost" size="icon-sm" aria-label="模型操作">
            <MoreHorizontal className="size-4" />
          </Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent align="end">
          <DropdownMenuItem onSelect={onEdit}>编辑</DropdownMenuItem>
          <DropdownMenuItem disabled={testing} onSelect={() => void test()}>
            {testing ? "测试中…" : "测试连接"}
          </DropdownMenuItem>
          <DropdownMenuSeparator />
          <DropdownMenuItem variant="destructive" onSelect={() => void remove()}>
            删除
          </DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>
    </li>
  );
}

function RoleCard({ role, label, description, models }: { role: string; label: string; description: string; models: ModelEntry[] }) {
  const assignment = useModelStore((s) => s.roles[role]) ?? { primary: "", fallbacks: [] };
  const byId = new Map(models.map((m) => [m.id, m]));
  const candidates = models.filter((m) => m.enabled && modelKind(m.capabilitiesBits) === "chat" && allowedForRole(m, role));
  const primaryOptions = [...candidates];
  const current = assignment.primary ? byId.get(assignment.primary) : undefined;
  if (current && !primaryOptions.includes(current)) primaryOptions.push(current);
  const fallbackCandidates = candidates.filter((m) => m.id !== assignment.primary && !assignment.fallbacks.includes(m.id));

  const save = async (primary: string, fallbacks: string[]) => {
    try {
      await useModelStore.getState().setRole(role, primary, fallbacks);
      toast.success(`“${label}”默认模型已更新`);
    } catch (err) {
      console.warn("[ModelSettings] role assignment failed:", err);
      toast.error("模型分配保存失败", { description: "请稍后重试。" });
    }
  };
  const move = (i: number, delta: number) => {
    const next = [...assignment.fallbacks];
    [next[i], next[i + delta]] = [next[i + delta], next[i]];
    void save(assignment.primary, next);
  };

  return (
    <div className="rounded-lg border border-border p-3" role="group" aria-label={label}>
      <div className="flex items-center gap-2">
        <span className="font-medium">{label}</span>
        {role === "vision" && <Chip title="该角色只能选择支持图像理解的模型；列表已自动筛选。">需视觉</Chip>}
        {!assignment.primary && <Chip tone="warning">未配置</Chip>}
      </div>
      <div className="mt-0.5 text-xs text-muted-foreground">{description}</div>
      <SimpleSelect
        className="mt-2"
        aria-label={`${label}主模型`}
        value={assignment.primary}
        options={[{ value: "", label: "未指定" }, ...primaryOptions.map((m) => ({ value: m.id, label: m.name }))]}
        onValueChange={(id) => void save(id, assignment.fallbacks.filter((f) => f !== id))}
      />
      {assignment.primary && (
        <div className="mt-2 flex flex-wrap items-center gap-1.5">
          {assignment.fallbacks.map((id, i) => (
            <span key={id} title={`第 ${i + 1} 个备用`} className="inline-flex items-center gap-1 rounded border border-border px-1.5 py-0.5 text-xs">
              {i + 1}. {byId.get(id)?.name ?? "已删除"}
              <button type="button" aria-label="上移" disabled={i === 0} onClick={() => move(i, -1)} className="disabled:opacity-30">
                <ArrowUp className="size-3" />
              </button>
              <button type="button" aria-label="下移" disabled={i === assignment.fallbacks.length - 1} onClick={() => move(i, 1)} className="disabled:opacity-30">
                <ArrowDown className="size-3" />
              </button>
              <button type="button" aria-label="移除" onClick={() => void save(assignment.primary, assignment.fallbacks.filter((f) => f !== id))}>
                <X className="size-3" />
              </button>
            </span>
          ))}
          {fallbackCandidates.length > 0 ? (
            <DropdownMenu>
              <DropdownMenuTrigger asChild>
                <Button variant="outline" size="xs">
                  <Plus className="size-3" />
                  {assignment.fallbacks.length ? "添加" : "添加备用模型"}
                </Button>
              </DropdownMenuTrigger>
              <DropdownMenuContent>
                {fallbackCandidates.map((m) => (
                  <DropdownMenuItem key={m.id} onSelect={() => void save(assignment.primary, [...assignment.fallbacks, m.id])}>
                    {m.name}
                  </DropdownMenuItem>
                ))}
              </DropdownMenuContent>
            </DropdownMenu>
          ) : (
            !assignment.fallbacks.length && <span className="text-xs text-muted-foreground">暂无可用的备用模型，请先添加其他模型。</span>
          )}
        </div>
      )}
    </div>
  );
}

export default function ModelSettings() {
  const models = useModelStore((s) => s.models);
  const catalog = useModelStore((s) => s.catalog);
  const roles = useModelStore((s) => s.roles);
  const loading = useModelStore((s) => s.loading);
  const error = useModelStore((s) => s.error);
  const [syncing, setSyncing] = useState(false);
  const [dialog, setDialog] = useState<{ open: boolean; entry: ModelEntry | null }>({ open: false, entry: null });
  const [search, setSearch] = useState("");
  const [providers, setProviders] = useState<string[]>([]);
  const [onlyIssues, setOnlyIssues] = useState(false);

  const sync = async (quiet: boolean) => {
    setSyncing(true);
    try {
      await useModelStore.getState().syncGateway();
      if (!quiet) toast.success("在线模型已同步");
    } catch (err) {
      console.warn("[ModelSettings] online sync failed:", err);
      if (!quiet) toast.error("暂时无法同步在线模型，请稍后重试。");
    } finally {
      setSyncing(false);
    }
  };

  useEffect(() => {
    const s = useModelStore.getState();
    void s.loadModels();
    void s.loadRoles();
    if (!s.catalog.length) void s.loadCatalog();
    void sync(true);
  }, []);

  const chat = useMemo(() => models.filter((m) => modelKind(m.capabilitiesBits) === "chat"), [models]);
  const others = useMemo(() => {
    const counts = new Map<string, number>();
    for (const m of models) {
      const kind = modelKind(m.capabilitiesBits);
      if (kind !== "chat") counts.set(KIND_LABELS[kind], (counts.get(KIND_LABELS[kind]) ?? 0) + 1);
    }
    return [...counts];
  }, [models]);

  const providerList = useMemo(() => {
    const ids = catalog.map((p) => p.id);
    const extra = [...new Set(chat.map((m) => m.provider).filter((p) => !ids.includes(p)))].sort((a, b) =>
      providerName(a, catalog).localeCompare(providerName(b, catalog)),
    );
    return [...ids, ...extra];
  }, [catalog, chat]);
  useEffect(() => {
    setProviders((sel) => (sel.every((p) => providerList.includes(p)) ? sel : sel.filter((p) => providerList.includes(p))));
  }, [providerList]);

  const query = search.trim().toLowerCase();
  const shown = chat.filter(
    (m) =>
      (!query ||
        [m.name, m.modelId, m.apiBase ?? "", providerName(m.provider, catalog)].some((t) => t.toLowerCase().includes(query))) &&
      (!providers.length || providers.includes(m.provider)) &&
      (!onlyIssues || needsAttention(m)),
  );
  const filtering = chat.length >= TOOLBAR_FROM && (!!query || providers.length > 0 || onlyIssues);
  const attention = chat.filter(needsAttention).length;
  const assigned = ROLES.filter((r) => roles[r.role]?.primary).length;
  const countOf = (p: string) => chat.filter((m) => m.provider === p).length;
  const clearFilters = () => {
    setSearch("");
    setProviders([]);
    setOnlyIssues(false);
  };
  const openAdd = () => setDialog({ open: true, entry: null });

  return (
    <div>
      <PageHeader
        title="模型"
        description="管理可用模型、连接密钥和不同用途的默认选择。"
        actions={
          <>
            <Button variant="outline" size="icon" aria-label="同步在线模型" title="同步在线模型" disabled={syncing} onClick={() => void sync(false)}>
              <RefreshCw className={cn("size-4", syncing && "animate-spin")} />
            </Button>
            <Button onClick={openAdd}>
              <Plus className="size-4" />
              添加模型
            </Button>
          </>
        }
      />
      {error && (
        <div role="alert" className="mb-4 flex items-center justify-between rounded-lg border border-warning/40 bg-warning/10 p-3 text-sm">
          <div>
            <div className="font-medium">部分模型信息加载失败</div>
            <div className="text-muted-foreground">暂时无法加载完整信息，请稍后重试。</div>
          </div>
          <Button
            variant="outline"
            size="sm"
            onClick={() => {
              void useModelStore.getState().loadModels();
              void useModelStore.getState().loadRoles();
            }}
          >
            重试
          </Button>
        </div>
      )}
      {chat.length > 0 && (
        <div className="mb-6 grid grid-cols-5 gap-3">
          <Figure label="全部模型" value={chat.length} />
          <Figure label="正常" value={chat.filter((m) => !isDisabled(m) && isHealthy(m)).length} />
          <Figure label="需关注" value={attention} tone={attention > 0 ? "destructive" : undefined} />
          <Figure label="已禁用" value={chat.filter(isDisabled).length} />
          <Figure label="已设置用途" value={`${assigned} / ${ROLES.length}`} tone={assigned === ROLES.length ? "success" : "warning"} />
        </div>
      )}
      <Section title="可用模型" extra={filtering ? <span className="text-sm text-muted-foreground">显示 {shown.length} / {chat.length}</span> : undefined}>
        {chat.length >= TOOLBAR_FROM && (
          <div className="mb-3 flex flex-wrap items-center gap-2">
            <div className="relative min-w-[220px] flex-1">
              <Search className="absolute left-2.5 top-2.5 size-4 text-muted-foreground" />
              <Input className="pl-8" placeholder="搜索名称、服务地址或模型 ID" value={search} onChange={(e) => setSearch(e.target.value)} />
              {search && (
                <button type="button" aria-label="清除搜索" className="absolute right-2 top-2.5" onClick={() => setSearch("")}>
                  <X className="size-4" />
                </button>
              )}
            </div>
            <DropdownMenu>
              <DropdownMenuTrigger asChild>
                <Button variant="outline" size="sm">
                  <Filter className="size-4" />
                  {providers.length === 0
                    ? "全部提供商"
                    : providers.length === 1
                      ? providerName(providers[0], catalog)
                      : `已选 ${providers.length} 个提供商`}
                  <span className="text-muted-foreground">({providers.length ? providers.reduce((n, p) => n + countOf(p), 0) : chat.length})</span>
                </Button>
              </DropdownMenuTrigger>
              <DropdownMenuContent className="max-h-80 overflow-y-auto">
                <DropdownMenuItem onSelect={() => setProviders([])}>全部提供商</DropdownMenuItem>
                {(["已配置", "其他供应商"] as const).map((group) => {
                  const ids = providerList.filter((p) => (countOf(p) > 0) === (group === "已配置"));
                  if (!ids.length) return null;
                  return (
                    <div key={group}>
                      <DropdownMenuLabel>{group}</DropdownMenuLabel>
                      {ids.map((p) => {
                        const known = catalog.find((c) => c.id === p)?.models.length ?? 0;
                        const n = countOf(p);
                        return (
                          <DropdownMenuItem
                            key={p}
                            onSelect={(e) => {
                              e.preventDefault();
                              setProviders((sel) => (sel.includes(p) ? sel.filter((x) => x !== p) : [...sel, p]));
                            }}
                          >
                            <input type="checkbox" readOnly checked={providers.includes(p)} className="mr-1" />
                            <span className="font-medium">{avatarLetter(providerName(p, catalog))}</span>
                            <span>{providerName(p, catalog)}</span>
                            <span className="ml-auto text-xs text-muted-foreground">
                              {n ? `${n} 个已配置模型` : known ? `尚未配置 · 支持 ${known} 个模型` : "尚未配置"}
                            </span>
                          </DropdownMenuItem>
                        );
                      })}
                    </div>
                  );
                })}
              </DropdownMenuContent>
            </DropdownMenu>
            <Button variant={onlyIssues ? "default" : "outline"} size="sm" aria-pressed={onlyIssues} onClick={() => setOnlyIssues((v) => !v)}>
              仅看异常{attention > 0 ? ` (${attention})` : ""}
            </Button>
          </div>
        )}
        {loading && !models.length ? (
          <div className="py-8 text-center text-sm text-muted-foreground">正在加载模型…</div>
        ) : !chat.length ? (
          <div className="flex flex-col items-center gap-2 py-8 text-center">
            <div className="font-medium">暂无已配置的对话模型</div>
            <div className="text-sm text-muted-foreground">支持 OpenAI、Anthropic、Google、DeepSeek、阿里云等常用提供商</div>
            <Button className="mt-2" onClick={openAdd}>
              添加第一个模型
            </Button>
          </div>
        ) : !shown.length ? (
          <div className="flex flex-col items-center gap-2 py-8 text-center text-sm">
            {providers.length > 0 && providers.every((p) => countOf(p) === 0) ? (
              <>
                <div>所选供应商还没有已配置模型。</div>
                <Button size="sm" onClick={openAdd}>
                  添加模型
                </Button>
              </>
            ) : (
              <div>没有匹配的模型。</div>
            )}
            <Button variant="outline" size="sm" onClick={clearFilters}>
              清空筛选
            </Button>
          </div>
        ) : (
          <ul className="flex flex-col gap-2" aria-label="模型列表">
            {shown.map((m) => (
              <ModelCard key={m.id} model={m} onEdit={() => setDialog({ open: true, entry: m })} />
            ))}
          </ul>
        )}
        {others.length > 0 && (
          <p className="mt-3 text-xs text-muted-foreground">
            另有 {others.reduce((n, [, c]) => n + c, 0)} 个非对话模型（{others.map(([k, c]) => `${k} ${c}`).join(" · ")}）。这些模型会在相应功能中使用，暂不需要在这里配置。
          </p>
        )}
      </Section>
      <Section title="用途与默认模型" extra={<span className="text-xs text-muted-foreground" title="主模型不可用时，会按顺序尝试备用模型。">自动切换备用模型</span>}>
        <div className="grid grid-cols-1 gap-3 md:grid-cols-2">
          {ROLES.map((r) => (
            <RoleCard key={r.role} role={r.role} label={r.label} description={r.description} models={models} />
          ))}
        </div>
      </Section>
      <ModelDialog open={dialog.open} entry={dialog.entry} onOpenChange={(open) => setDialog((d) => ({ ...d, open }))} />
    </div>
  );
}
