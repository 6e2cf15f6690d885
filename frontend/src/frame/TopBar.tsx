import { Bell } from "lucide-react";
import { useState } from "react";
import { useNavigate } from "react-router";
import { CountBadge } from "@/components/CountBadge";
import { EmptyState } from "@/components/EmptyState";
import { useEscClose } from "@/hooks/useEscClose";
import { useAuth } from "@/stores/useAuth";
import { AccountMenu } from "./AccountMenu";

/** The bell's label and badge: pending approvals first, else unread messages. */
export function bellState(pendingApprovals: number, unread: number) {
  if (pendingApprovals > 0) return { count: pendingApprovals, tone: "brand" as const, label: `通知，${pendingApprovals} 项待审批` };
  if (unread > 0) return { count: unread, tone: "destructive" as const, label: `通知，${unread} 条未读` };
  return { count: 0, tone: "brand" as const, label: "通知" };
}

export function TopBar() {
  const navigate = useNavigate();
  const signedIn = useAuth((s) => !!s.authState?.account);
  const [bellOpen, setBellOpen] = useState(false);
  useEscClose(() => setBellOpen(false), bellOpen);
  // The approval and conversation stores are not part of this build: no counts yet.
  const bell = bellState(0, 0);
  return (
    <header className="flex h-[52px] shrink-0 items-center justify-between border-b border-border bg-white px-4">
      <button type="button" aria-label="返回工作台" className="flex items-center gap-2" onClick={() => navigate("/")}>
        <img src="/logo.png" alt="" width={24} height={24} />
        <span className="font-semibold">NolvaAI</span>
      </button>
      <div className="flex items-center gap-2">
        <div className="relative">
          <button
            type="button"
            title="通知"
            aria-label={bell.label}
            aria-expanded={bellOpen}
            className="relative flex size-8 items-center justify-center rounded-md hover:bg-muted"
            onClick={() => setBellOpen((v) => !v)}
          >
            <Bell className="size-4" />
            <CountBadge count={bell.count} tone={bell.tone} className="absolute -right-1 -top-1" />
          </button>
          {bellOpen && (
            <div className="absolute right-0 top-10 z-40 w-72 rounded-md border border-border bg-white shadow-lg">
              <EmptyState title="审批提醒尚未提供" hint="待审批事项的列表还没有包含在当前版本中。" className="py-6" />
            </div>
          )}
        </div>
        {signedIn && (
          <>
            <div className="mx-1 h-5 w-px bg-border" />
            <AccountMenu />
          </>
        )}
      </div>
    </header>
  );
}
