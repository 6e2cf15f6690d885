import {
  Bell,
  Bot,
  Boxes,
  BrainCircuit,
  Building2,
  FlaskConical,
  Globe,
  type LucideIcon,
  MessageSquare,
  MessagesSquare,
  Radar,
  Settings,
  Store,
  Wallet,
  Workflow,
} from "lucide-react";

export interface NavItem {
  id: string;
  path: string;
  label: string;
  icon: LucideIcon;
  hidden?: boolean;
}

/** The modules, in display order. Hidden items keep their routes but get no tab and no card. */
export const NAV_ITEMS: readonly NavItem[] = [
  { id: "chat", path: "/chat", label: "AI 助手", icon: MessageSquare },
  { id: "conversations", path: "/conversations", label: "消息", icon: MessagesSquare },
  { id: "marketplace", path: "/marketplace", label: "澜集", icon: Store, hidden: true },
  { id: "wallet", path: "/wallet", label: "钱包", icon: Wallet, hidden: true },
  { id: "agents", path: "/agents", label: "Agent", icon: Bot },
  { id: "automation", path: "/automation", label: "自动化", icon: Workflow },
  { id: "inbox", path: "/center", label: "事件中心", icon: Bell, hidden: true },
  { id: "browser", path: "/browser", label: "浏览器", icon: Globe },
  { id: "erpnext", path: "/erpnext", label: "ERPNext", icon: Building2 },
  { id: "iot", path: "/iot", label: "物联感知", icon: Radar },
  { id: "knowledge", path: "/knowledge", label: "知识库", icon: BrainCircuit },
  { id: "playground", path: "/playground", label: "调用测试", icon: FlaskConical, hidden: true },
  { id: "settings", path: "/settings", label: "设置", icon: Settings },
];

export const FALLBACK_ICON = Boxes;

export function firstSegment(path: string): string {
  return path.split("?")[0].split("/").filter(Boolean)[0] ?? "";
}

/** The item whose path is "/" followed by the path's first segment. */
export function navItemOfPath(path: string): NavItem | undefined {
  const seg = firstSegment(path);
  return seg ? NAV_ITEMS.find((i) => i.path === `/${seg}`) : undefined;
}

export function navItemById(id: string): NavItem | undefined {
  return NAV_ITEMS.find((i) => i.id === id);
}

export const isHiddenId = (id: string) => navItemById(id)?.hidden === true;
