// Sizes, categories and the export file name of the data and storage settings.

const UNITS = ["B", "KB", "MB", "GB", "TB"];
export const MIB = 1_048_576;

/** "0 B" for nothing; bytes without decimals, larger units with one, capped at TB. */
export function formatSize(bytes: number | null | undefined): string {
  if (!bytes || !Number.isFinite(bytes) || bytes <= 0) return "0 B";
  let unit = 0;
  while (unit < UNITS.length - 1 && bytes >= 1024 ** (unit + 1)) unit++;
  return unit === 0 ? `${Math.round(bytes)} B` : `${(bytes / 1024 ** unit).toFixed(1)} ${UNITS[unit]}`;
}

export interface StorageUsage {
  totalBytes?: number;
  databaseBytes?: number;
  databases?: Array<{ name: string; label: string; file: string; bytes: number; reclaimableBytes?: number }>;
  ragVaultBytes?: number;
  datasetMediaBytes?: number;
  fileCacheBytes?: number;
  htmlCacheBytes?: number;
  recordingsBytes?: number;
  exportBytes?: number;
  dataDirectory?: string;
}

export const reclaimable = (u: StorageUsage | null) => u?.databases?.find((d) => d.name === "rag")?.reclaimableBytes ?? 0;

export interface Cleanup {
  key: string;
  label: string;
  description: string;
  size?: keyof StorageUsage;
  cacheType?: string;
  name: string;
  title: string;
  text: string;
}

const IRREVERSIBLE = "此操作不可撤销。";
export const CLEANUP_GROUPS: Array<{ title: string; description: string; collapsed?: boolean; rows: Cleanup[] }> = [
  {
    title: "缓存与临时数据",
    description: "清除后可重新生成，不影响账号与知识库原文件。",
    rows: [
      { key: "file", label: "文件解析缓存", description: "解析本地文件时保存的文本缓存", size: "fileCacheBytes", cacheType: "file", name: "文件解析缓存", title: "清除文件解析缓存？", text: `文件文本缓存会被删除，需要时可重新解析。${IRREVERSIBLE}` },
      { key: "html", label: "网页快照缓存", description: "浏览器抓取后保存的页面内容与文本快照", size: "htmlCacheBytes", cacheType: "html", name: "网页快照缓存", title: "清除网页快照缓存？", text: `已保存的页面内容与文本快照会被删除，需要时可重新抓取。${IRREVERSIBLE}` },
    ],
  },
  {
    title: "历史与生成文件",
    description: "可能包含仍有价值的历史记录，请确认后再清除。",
    rows: [
      { key: "conversations", label: "30 天前的会话", description: "删除较早的 AI 会话与消息记录", name: "会话记录", title: "清除 30 天前的会话？", text: `30 天前的 AI 会话记录会被永久删除。${IRREVERSIBLE}` },
      { key: "recordings", label: "浏览器录制", description: "删除所有浏览器录制的操作记录", size: "recordingsBytes", cacheType: "recordings", name: "浏览器录制", title: "清除浏览器录制？", text: `所有浏览器录制会话事件流会被永久删除。${IRREVERSIBLE}` },
      { key: "exports", label: "本地导出文件", description: "删除由本应用生成并保存在本地的导出", size: "exportBytes", cacheType: "exports", name: "导出文件", title: "清除本地导出文件？", text: `由本应用生成的本地导出文件会被永久删除。${IRREVERSIBLE}` },
      { key: "dataset_media", label: "任务截图与媒体", description: "删除会话任务保存的截图、媒体文件与索引", size: "datasetMediaBytes", cacheType: "dataset_media", name: "任务截图与媒体", title: "清除任务截图与媒体？", text: `会话任务保存的截图、媒体文件及其索引会被永久删除。${IRREVERSIBLE}` },
    ],
  },
  {
    title: "系统运行数据",
    description: "用于任务运行和站点分析，通常无需手动清除。",
    collapsed: true,
    rows: [
      { key: "dispatch_events", label: "任务事件日志", description: "删除任务运行日志；系统每天自动清理 30 天前的记录", cacheType: "dispatch_events", name: "任务事件日志", title: "清除任务事件日志？", text: `任务运行日志会被全部清空。${IRREVERSIBLE}` },
      { key: "site_map", label: "站点地图数据", description: "删除已记录的站点、模板、导航、API 与笔记", cacheType: "site_map", name: "站点地图", title: "清除站点地图数据？", text: `所有已记录的站点、模板、导航、API 与笔记会被永久删除。${IRREVERSIBLE}` },
    ],
  },
];

export const CONFIRM_PHRASE = "清除所有数据";

const pad = (n: number) => String(n).padStart(2, "0");

/** "nolvaai_{type}_{YYYY-MM-DD-HH-mm-ss}.{format}" in UTC. */
export function exportFileName(dataType: string, format: string, now = new Date()): string {
  const stamp = [now.getUTCFullYear(), pad(now.getUTCMonth() + 1), pad(now.getUTCDate()), pad(now.getUTCHours()), pad(now.getUTCMinutes()), pad(now.getUTCSeconds())].join("-");
  return `nolvaai_${dataType}_${stamp}.${format}`;
}

/** The five parts of the usage bar, those of 0 left out. */
export function usageParts(u: StorageUsage) {
  return [
    { label: "数据库", bytes: u.databaseBytes ?? 0, hint: "会话、知识库、任务与站点数据", color: "bg-brand" },
    { label: "知识库原文件", bytes: u.ragVaultBytes ?? 0, hint: "上传到知识库的本地文件", color: "bg-info" },
    { label: "采集媒体", bytes: u.datasetMediaBytes ?? 0, hint: "会话任务保存的截图与媒体", color: "bg-agent" },
    { label: "缓存与录制", bytes: (u.fileCacheBytes ?? 0) + (u.htmlCacheBytes ?? 0) + (u.recordingsBytes ?? 0), hint: "解析缓存、网页快照与浏览器录制", color: "bg-warning" },
    { label: "导出文件", bytes: u.exportBytes ?? 0, hint: "由本应用生成的本地导出", color: "bg-success" },
  ].filter((p) => p.bytes > 0);
}
