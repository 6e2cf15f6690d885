import { AlertTriangle, ChevronDown, Database, Download, HardDrive, RefreshCw, Trash2 } from "lucide-react";
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { Input } from "@/components/ui/misc";
import { confirmDanger } from "@/lib/confirmDanger";
import { save } from "@/lib/dialog";
import { apiClient } from "@/lib/apiClient";
import { cn } from "@/lib/utils";
import { useConfig } from "@/stores/useConfig";
import { Chip, Figure, PageHeader, Section } from "./parts";
import { type Cleanup, CLEANUP_GROUPS, CONFIRM_PHRASE, exportFileName, formatSize, MIB, reclaimable, type StorageUsage, usageParts } from "./storageLogic";

const SESSION_DAYS = 30;
const DB_COLORS: Record<string, string> = { business: "bg-brand", rag: "bg-brand/70", queue: "bg-muted-foreground", site_map: "bg-foreground" };

export default function DataSettings() {
  const usage = useConfig((s) => s.storageUsage) as StorageUsage | null;
  const error = useConfig((s) => s.error);
  const [refreshing, setRefreshing] = useState(() => !useConfig.getState().storageUsage);
  const [running, setRunning] = useState<string | null>(null);
  const [exporting, setExporting] = useState<string | null>(null);
  const [reclaiming, setReclaiming] = useState(false);
  const [danger, setDanger] = useState({ open: false, step: 1, phrase: "" });

  const refresh = async () => {
    setRefreshing(true);
    try {
      await useConfig.getState().loadStorageUsage();
    } finally {
      setRefreshing(false);
    }
  };
  useEffect(() => {
    void refresh();
  }, []);

  const runCleanup = async (row: Pick<Cleanup, "key" | "cacheType" | "name">) => {
    setRunning(row.key);
    try {
      if (row.cacheType) {
        const freed = await useConfig.getState().clearCache(row.cacheType);
        toast.success(`${row.name}：已释放 ${formatSize(freed)}`);
      } else {
        const count = await useConfig.getState().clearSessions(SESSION_DAYS);
        toast.success(`已清除 ${count ?? 0} 个 ${SESSION_DAYS} 天前的会话`);
      }
    } catch (err) {
      console.warn(`[DataSettings] cleanup ${row.key} failed:`, err);
      toast.error(row.cacheType ? `${row.name}清除失败` : "会话记录清除失败", { description: "请稍后重试。" });
    } finally {
      setRunning((k) => (k === row.key ? null : k));
    }
  };

  const askCleanup = async (row: Cleanup) => {
    const ok = await confirmDanger({ title: row.title, description: row.text, confirmText: "确认清除", cancelText: "取消" });
    if (ok) await runCleanup(row);
  };

  const doExport = async (dataType: string, key: string) => {
    const format = "json";
    let target: string | null | undefined;
    try {
      target = await save({ defaultPath: exportFileName(dataType, format), filters: [{ name: format.toUpperCase(), extensions: [format] }] });
      if (target === null) return;
    } catch (err) {
      // Without a usable dialog the back-end picks the place itself.
      console.warn("[DataSettings] save dialog unavailable:", err);
      target = undefined;
    }
    setExporting(key);
    try {
      const path = await useConfig.getState().exportData(dataType, format, target ?? "");
      toast.success(`已导出到 ${path}`);
    } catch (err) {
      console.warn("[DataSettings] export failed:", err);
      toast.error("数据导出失败", { description: "请检查保存位置后重试。" });
    } finally {
      setExporting(null);
    }
  };

  const reclaim = async () => {
    setReclaiming(true);
    try {
      const a = await apiClient.storage.reclaimRag();
      toast.success(`已回收 ${formatSize(a?.freedBytes)}（${formatSize(a?.beforeBytes)} → ${formatSize(a?.afterBytes)}）`);
      await useConfig.getState().loadStorageUsage();
    } catch (err) {
      console.warn("[DataSettings] reclaim failed:", err);
      toast.error("暂时无法回收空间", { description: "请稍后重试。" });
    } finally {
      setReclaiming(false);
    }
  };

  const closeDanger = () => setDanger({ open: false, step: 1, phrase: "" });
  const clearAll = () => {
    if (danger.phrase !== CONFIRM_PHRASE) return;
    closeDanger();
    void runCleanup({ key: "all", cacheType: "all", name: "全部本地数据" });
  };

  const free = reclaimable(usage);
  const total = usage?.totalBytes ?? 0;
  return (
    <div>
      <PageHeader
        title="存储"
        description="查看本地数据占用，导出备份或清理不再需要的数据。"
        actions={
          <Button variant="outline" aria-label="刷新存储用量" onClick={() => void refresh()} disabled={refreshing}>
            <RefreshCw className={cn("size-4", refreshing && "animate-spin")} />
            {refreshing ? "刷新中" : "刷新用量"}
          </Button>
        }
      />
      <Section title="本地存储概览" description="占用数字包含数据库文件、上传文件、采集媒体与缓存。" extra={usage ? <Chip tone="success">仅存储在本机</Chip> : undefined}>
        {!usage ? (
          refreshing ? (
            <div className="py-6 text-center text-sm text-muted-foreground">正在统计本地存储…</div>
          ) : (
            <div className="flex flex-col items-center gap-2 py-6 text-center" title={error ?? undefined}>
              <div className="font-medium">暂时无法读取存储用量</div>
              <div className="text-sm text-muted-foreground">请稍后刷新重试。</div>
              <Button size="sm" variant="outline" onClick={() => void refresh()}>
                重新加载
              </Button>
            </div>
          )
        ) : (
          <>
            <div className="grid grid-cols-4 gap-3">
              <Figure label="本地总占用" value={formatSize(total)} />
              <Figure label="数据库文件" value={formatSize(usage.databaseBytes)} />
              <Figure label="文件与缓存" value={formatSize(Math.max(0, total - (usage.databaseBytes ?? 0)))} />
              <Figure label="可立即回收" value={formatSize(free)} tone={free >= MIB ? "warning" : undefined} />
            </div>
            {total > 0 ? (
              <div className="mt-4">
                <div className="flex h-2.5 overflow-hidden rounded-full bg-muted">
                  {usageParts(usage).map((p) => (
                    <div key={p.label} className={p.color} style={{ width: `${(p.bytes / total) * 100}%` }} />
                  ))}
                </div>
                <ul className="mt-3 grid grid-cols-2 gap-2 text-sm">
                  {usageParts(usage).map((p) => (
                    <li key={p.label} className="flex items-center gap-2">
                      <span className={cn("size-2.5 rounded-full", p.color)} />
                      <span>{p.label}</span>
                      <span className="text-muted-foreground">{formatSize(p.bytes)}</span>
                      <span className="text-xs text-muted-foreground">{p.hint}</span>
                    </li>
                  ))}
                </ul>
              </div>
            ) : (
              <div className="mt-4 text-sm text-muted-foreground">当前没有占用空间的本地数据。</div>
            )}
            {free >= MIB && (
              <div className="mt-4 flex items-center justify-between rounded-lg border border-warning/40 bg-warning/10 p-3 text-sm">
                <div>
                  <div className="font-medium">知识库有 {formatSize(free)} 可回收空间</div>
                  <div className="text-muted-foreground">回收后会缩小数据库文件，不会影响现有文档。</div>
                </div>
                <Button size="sm" onClick={() => void reclaim()} disabled={reclaiming}>
                  {reclaiming ? "回收中…" : "立即回收"}
                </Button>
              </div>
            )}
            <details className="mt-4 text-sm">
              <summary className="cursor-pointer text-muted-foreground">查看详细占用与本地目录</summary>
              <ul className="mt-2 flex flex-col gap-1">
                {(usage.databases ?? []).map((d) => (
                  <li key={d.name} className="flex items-center gap-2">
                    <span className={cn("size-2 rounded-full", DB_COLORS[d.name] ?? "bg-muted-foreground")} />
                    <span>{d.label}</span>
                    <span className="text-xs text-muted-foreground">{d.file}</span>
                    <span className="ml-auto">{formatSize(d.bytes)}</span>
                  </li>
                ))}
                {(
                  [
                    ["知识库原文件", "rag_vault/", usage.ragVaultBytes],
                    ["任务截图与媒体", "dataset_media/", usage.datasetMediaBytes],
                    ["导出文件", "exports", usage.exportBytes],
                    ["文件解析缓存", "file_cache", usage.fileCacheBytes],
                    ["网页快照缓存", "html_cache", usage.htmlCacheBytes],
                    ["浏览器录制", "recordings", usage.recordingsBytes],
                  ] as const
                ).map(([label, where, bytes]) => (
                  <li key={label} className="flex items-center gap-2">
                    <span>{label}</span>
                    <span className="text-xs text-muted-foreground">{where}</span>
                    <span className="ml-auto">{formatSize(bytes)}</span>
                  </li>
                ))}
                <li className="flex items-center gap-2">
                  <span>本地数据目录</span>
                  <span className="ml-auto break-all font-mono text-xs" data-testid="data-directory">
                    {usage.dataDirectory}
                  </span>
                </li>
              </ul>
            </details>
          </>
        )}
      </Section>
      <Section title="导出备份" description="导出前可选择保存位置；不会上传到云端。">
        <div className="grid grid-cols-2 gap-3">
          {[
            { key: "conversations-json", type: "conversations", title: "会话记录", line: "仅包含 AI 会话与消息，适合迁移或个人留档。", meta: "JSON · 可选择保存位置" },
            { key: "all-json", type: "all", title: "全部可导出数据", line: "包含会话与导出信息；不含知识库、任务记录和站点地图。", meta: "JSON · 不包含知识库与任务数据" },
          ].map((card) => (
            <div key={card.key} className="flex flex-col gap-2 rounded-lg border border-border p-3">
              <div className="font-medium">{card.title}</div>
              <div className="text-sm text-muted-foreground">{card.line}</div>
              <div className="text-xs text-muted-foreground">{card.meta}</div>
              <Button variant="outline" size="sm" disabled={exporting === card.key} onClick={() => void doExport(card.type, card.key)}>
                <Download className="size-4" />
                {exporting === card.key ? "导出中…" : "选择位置并导出"}
              </Button>
            </div>
          ))}
        </div>
      </Section>
      <Section title="按类别清理" description="每项操作都会先说明影响并要求确认。">
        {CLEANUP_GROUPS.map((group) => {
          const rows = (
            <ul className="flex flex-col divide-y divide-border">
              {group.rows.map((row) => (
                <li key={row.key} className="flex items-center gap-3 py-2.5">
                  <HardDrive className="size-4 text-muted-foreground" />
                  <div className="flex-1">
                    <div className="text-sm font-medium">{row.label}</div>
                    <div className="text-xs text-muted-foreground">{row.description}</div>
                  </div>
                  {row.size && <span className="text-sm text-muted-foreground">{formatSize(usage?.[row.size] as number | undefined)}</span>}
                  <Button variant="outline" size="sm" disabled={running === row.key} onClick={() => void askCleanup(row)} aria-label={`清除${row.label}`}>
                    {running === row.key ? "处理中…" : "清除"}
                  </Button>
                </li>
              ))}
            </ul>
          );
          return group.collapsed ? (
            <details key={group.title} className="mt-3">
              <summary className="flex cursor-pointer items-center gap-2 text-sm font-medium">
                <ChevronDown className="size-4" />
                {group.title} <Chip>{group.rows.length} 项</Chip>
                <span className="text-xs font-normal text-muted-foreground">{group.description}</span>
              </summary>
              {rows}
            </details>
          ) : (
            <div key={group.title} className="mt-3 first:mt-0">
              <div className="text-sm font-medium">{group.title}</div>
              <div className="text-xs text-muted-foreground">{group.description}</div>
              {rows}
            </div>
          );
        })}
      </Section>
      <Section title="危险操作" className="border-destructive/40">
        <div className="flex items-center justify-between gap-4">
          <div>
            <div className="flex items-center gap-2 font-medium">
              <Database className="size-4" />
              清除本机上的应用数据
            </div>
            <div className="text-sm text-muted-foreground">清除本机的会话、任务记录、站点地图、任务截图与媒体及导出文件。账户、应用设置、知识库内容和上传原文件会保留。</div>
          </div>
          <Button variant="destructive" disabled={running === "all"} onClick={() => setDanger({ open: true, step: 1, phrase: "" })}>
            <Trash2 className="size-4" />
            {running === "all" ? "清除中…" : "清除本地数据"}
          </Button>
        </div>
      </Section>
      <Dialog open={danger.open} onOpenChange={(open) => !open && closeDanger()}>
        <DialogContent>
          {danger.step === 1 ? (
            <>
              <DialogHeader>
                <DialogTitle className="flex items-center gap-2">
                  <AlertTriangle className="size-5 text-destructive" />
                  确认清除本机上的应用数据？
                </DialogTitle>
                <DialogDescription>此操作不可撤销。会话、任务记录、站点地图、任务截图与媒体及导出文件会被清除；账户、应用设置、知识库内容和上传原文件会保留。</DialogDescription>
              </DialogHeader>
              <DialogFooter>
                <Button variant="outline" onClick={closeDanger}>
                  取消
                </Button>
                <Button variant="destructive" onClick={() => setDanger((d) => ({ ...d, step: 2 }))}>
                  下一步
                </Button>
              </DialogFooter>
            </>
          ) : (
            <>
              <DialogHeader>
                <DialogTitle>最终确认</DialogTitle>
                <DialogDescription>
                  输入 <strong className="text-destructive">{CONFIRM_PHRASE}</strong> 后才能执行。
                </DialogDescription>
              </DialogHeader>
              <label className="flex flex-col gap-1.5 text-sm">
                确认短语
                <Input
                  autoFocus
                  placeholder={CONFIRM_PHRASE}
                  value={danger.phrase}
                  onChange={(e) => setDanger((d) => ({ ...d, phrase: e.target.value }))}
                  onKeyDown={(e) => {
                    if (e.key === "Enter" && !e.nativeEvent.isComposing) clearAll();
                  }}
                />
              </label>
              <DialogFooter>
                <Button variant="outline" onClick={() => setDanger({ open: true, step: 1, phrase: "" })}>
                  上一步
                </Button>
                <Button variant="outline" onClick={closeDanger}>
                  取消
                </Button>
                <Button variant="destructive" disabled={danger.phrase !== CONFIRM_PHRASE} onClick={clearAll}>
                  彻底清除
                </Button>
              </DialogFooter>
            </>
          )}
        </DialogContent>
      </Dialog>
    </div>
  );
}
