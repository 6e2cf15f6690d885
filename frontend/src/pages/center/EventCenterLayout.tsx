// The event centre's frame: a way back to the agent page, the tab strip of its pages and
// the selected page below.
import { ArrowLeft } from "lucide-react";
import { Link, NavLink, Outlet } from "react-router";
import { CountBadge } from "@/components/CountBadge";
import { cn } from "@/lib/utils";
import { useInbox } from "@/stores/useInbox";

const TABS: Array<{ to: string; label: string; end?: boolean; hidden?: boolean }> = [
  { to: "/center", label: "事件中心", end: true },
  { to: "/center/dispatches", label: "任务调度" },
  { to: "/center/queue", label: "队列监控", hidden: true },
  { to: "/center/live", label: "实况", hidden: true },
  { to: "/center/resources", label: "资源", hidden: true },
];

export default function EventCenterLayout() {
  const unread = useInbox((s) => s.unreadCount);
  return (
    <div className="flex h-full min-h-0 flex-col">
      <nav className="flex items-center gap-4 border-b border-border bg-white px-4" aria-label="事件中心导航">
        <Link to="/agents" title="返回 Agent 管理主页" className="flex items-center gap-1 py-2 text-sm text-muted-foreground hover:text-foreground">
          <ArrowLeft className="size-3.5" />
          Agent
        </Link>
        <span className="h-4 w-px bg-border" />
        {TABS.filter((t) => !t.hidden).map((t) => (
          <NavLink key={t.to} to={t.to} end={t.end}
            className={({ isActive }) =>
              cn("flex items-center gap-1 border-b-2 py-2 text-sm", isActive ? "border-brand font-semibold text-brand" : "border-transparent text-muted-foreground hover:text-foreground")
            }>
            {t.label}
            {t.to === "/center" && unread > 0 && (
              <span title={`${unread} 条未读事件`} data-testid="center-unread">
                <CountBadge count={unread} tone="destructive" />
              </span>
            )}
          </NavLink>
        ))}
      </nav>
      <div className="min-h-0 flex-1 overflow-auto">
        <Outlet />
      </div>
    </div>
  );
}
