import { MessageSquare } from "lucide-react";
import { useNavigate } from "react-router";
import { CountBadge } from "@/components/CountBadge";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { useAuth } from "@/stores/useAuth";
import { useTabs } from "@/stores/useTabs";
import { NAV_ITEMS, type NavItem } from "./navigation";

type Tone = "brand" | "info" | "agent" | "success" | "warning" | "neutral";

const CARDS: Record<string, [string, Tone]> = {
  chat: ["从一个问题开始，让 AI 协助研究、写作与执行任务。", "brand"],
  conversations: ["查看 Agent 与协作成员发来的消息和待处理事项。", "info"],
  agents: ["管理 Agent 的角色、能力、工具权限与运行状态。", "agent"],
  automation: ["编排可复用的自动流程，追踪计划任务和运行记录。", "success"],
  browser: ["连接 Chrome、理解站点结构并复用浏览器操作。", "info"],
  erpnext: ["连接业务系统，查询 ERPNext 数据与团队笔记。", "success"],
  iot: ["监测设备、对象关系与实时事件，处理异常提醒。", "warning"],
  knowledge: ["整理文档和业务数据，构建可检索的团队知识。", "brand"],
  settings: ["管理账户、模型、连接器以及应用数据设置。", "brand"],
};

const TONE_CLASS: Record<Tone, string> = {
  brand: "bg-brand/10 text-brand",
  info: "bg-info/10 text-info",
  agent: "bg-agent/10 text-agent",
  success: "bg-success/10 text-success",
  warning: "bg-warning/10 text-warning",
  neutral: "bg-muted text-muted-foreground",
};

export function cardOf(item: NavItem): { description: string; tone: Tone } {
  const entry = CARDS[item.id];
  return entry ? { description: entry[0], tone: entry[1] } : { description: `打开${item.label}工作面。`, tone: "neutral" };
}

export function greeting(hour: number): string {
  if (hour < 6) return "夜深了";
  if (hour < 11) return "早上好";
  if (hour < 14) return "中午好";
  if (hour < 18) return "下午好";
  return "晚上好";
}

export function Workbench() {
  const navigate = useNavigate();
  const tabs = useTabs((s) => s.tabs);
  const displayName = useAuth((s) => s.authState?.account?.displayName);
  const items = NAV_ITEMS.filter((i) => !i.hidden);
  // Person-to-person conversations are not part of this build: nothing unread yet.
  const unread = 0;

  const open = (item: NavItem) => {
    const tab = tabs.find((t) => t.id === item.id);
    if (!tab) useTabs.getState().openTab({ id: item.id, label: item.label, path: item.path });
    navigate(tab?.path ?? item.path);
  };
  const chat = items.find((i) => i.id === "chat")!;
  const hasChatTab = tabs.some((t) => t.id === "chat");

  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-8 p-8">
      <section className="flex flex-col gap-3">
        <h1 className="text-2xl font-semibold">
          {greeting(new Date().getHours())}
          {displayName ? `，${displayName}` : ""}
        </h1>
        <p className="text-muted-foreground">从一次对话开始，或返回正在处理的模块继续工作。</p>
        <div>
          <Button onClick={() => open(chat)}>
            <MessageSquare className="size-4" />
            {hasChatTab ? "继续 AI 对话" : "开始 AI 对话"}
          </Button>
        </div>
      </section>
      <section className="flex flex-col gap-4">
        <div className="flex items-baseline justify-between">
          <div>
            <h2 className="text-lg font-semibold">所有模块</h2>
            <p className="text-sm text-muted-foreground">选择一个工作面进入。</p>
          </div>
          <span className="text-sm text-muted-foreground">{items.length} 个</span>
        </div>
        <div className="grid grid-cols-1 gap-3 sm:grid-cols-2 lg:grid-cols-3">
          {items.map((item) => {
            const { description, tone } = cardOf(item);
            const Icon = item.icon;
            return (
              <button
                key={item.id}
                type="button"
                onClick={() => open(item)}
                className="flex items-start gap-3 rounded-xl border border-border bg-white p-4 text-left transition-shadow hover:shadow-md"
              >
                <span className={cn("flex size-9 shrink-0 items-center justify-center rounded-lg", TONE_CLASS[tone])}>
                  <Icon className="size-4" />
                </span>
                <span className="flex min-w-0 flex-col gap-1">
                  <span className="flex items-center gap-2 font-medium">
                    {item.label}
                    {item.id === "conversations" && <CountBadge count={unread} tone="destructive" />}
                  </span>
                  <span className="text-sm text-muted-foreground">{description}</span>
                </span>
              </button>
            );
          })}
        </div>
      </section>
    </div>
  );
}
