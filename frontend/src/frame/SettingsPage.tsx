import { BarChart3, BookOpen, Cpu, Database, Info, MessageSquareMore, Plug, Settings, SlidersHorizontal, User } from "lucide-react";
import { useEffect } from "react";
import { useLocation } from "react-router";
import { useConfig } from "@/stores/useConfig";
import { SideNavFrame, type SideNavItem } from "./SideNavFrame";

export const SETTINGS_ITEMS: SideNavItem[] = [
  { to: "account", label: "账户和钱包", icon: User },
  { to: "general", label: "通用", icon: SlidersHorizontal },
  { to: "models", label: "模型", icon: Cpu },
  { to: "cost", label: "Token 用量", icon: BarChart3 },
  { to: "knowledge", label: "知识库", icon: BookOpen },
  { to: "data", label: "存储", icon: Database },
  { to: "connectors", label: "连接器", icon: Plug },
  { to: "catalog", label: "Catalog 浏览器", icon: BookOpen, hidden: true },
  { to: "feedback", label: "用户反馈", icon: MessageSquareMore },
  { to: "about", label: "关于", icon: Info },
];

export function settingsContentWidth(pathname: string): number {
  if (pathname === "/settings/cost") return 1100;
  if (pathname === "/settings/about") return 720;
  return 880;
}

export function SettingsPage() {
  const { pathname } = useLocation();
  useEffect(() => {
    const { config, loading, loadConfig } = useConfig.getState();
    if (!config && !loading) void loadConfig();
  }, []);
  return (
    <SideNavFrame
      title="设置"
      icon={Settings}
      items={SETTINGS_ITEMS}
      contentMaxWidth={settingsContentWidth(pathname)}
      scrollKeyPrefix="settings"
      navLabel="设置导航"
      openLabel="打开设置导航"
      closeLabel="关闭设置导航"
      backdropLabel="点击空白区域关闭设置导航"
    />
  );
}
