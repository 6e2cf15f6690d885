import { Check, LogOut, Settings, UserPlus } from "lucide-react";
import { useRef, useState } from "react";
import { useNavigate } from "react-router";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { type AccountEntry, useAccounts } from "@/stores/useAccounts";
import { useAuth } from "@/stores/useAuth";

const TYPE_LABELS: Record<string, string> = {
  personal: "个人",
  enterprise: "企业",
  platform: "平台",
  business: "企业",
  developer: "企业",
};

export const accountTypeLabel = (type?: string) => (type ? (TYPE_LABELS[type] ?? type) : "");

export function lastSignInText(ms: number | undefined, now = Date.now()): string {
  if (!ms) return "";
  const diff = Math.max(0, now - ms);
  if (diff < 60_000) return "刚刚";
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} 分钟前`;
  if (diff < 86_400_000) return `${Math.floor(diff / 3_600_000)} 小时前`;
  if (diff < 30 * 86_400_000) return `${Math.floor(diff / 86_400_000)} 天前`;
  return new Date(ms).toLocaleDateString("zh-CN");
}

function Avatar({ url, name, id, size = 28 }: { url?: string; name?: string; id: string; size?: number }) {
  const [broken, setBroken] = useState(false);
  if (url && !broken)
    return <img src={url} alt="" width={size} height={size} className="rounded-full object-cover" style={{ width: size, height: size }} onError={() => setBroken(true)} />;
  const letter = (name || id || "?").charAt(0).toUpperCase();
  return (
    <span
      className="flex items-center justify-center rounded-full bg-gradient-to-br from-brand to-[#ff6a00] text-xs font-semibold text-white"
      style={{ width: size, height: size }}
    >
      {letter}
    </span>
  );
}

export function AccountMenu() {
  const navigate = useNavigate();
  const authState = useAuth((s) => s.authState);
  const logout = useAuth((s) => s.logout);
  const { accounts, loading, refresh, switchTo } = useAccounts();
  const switching = useRef(false);
  const [busy, setBusy] = useState(false);
  const account = authState?.account;
  if (!account) return null;
  const others = accounts.filter((a) => a.id !== account.id);

  const choose = async (a: AccountEntry) => {
    if (switching.current) return;
    switching.current = true;
    setBusy(true);
    try {
      await switchTo(a.id);
    } catch (err) {
      console.error("[AccountPicker] switchTo failed:", err);
    } finally {
      switching.current = false;
      setBusy(false);
    }
  };

  return (
    <DropdownMenu onOpenChange={(open) => open && void refresh()}>
      <DropdownMenuTrigger className="flex items-center gap-2 rounded-md px-1.5 py-1 hover:bg-muted">
        <Avatar url={account.avatarUrl} name={account.displayName} id={account.id} />
        <span className="max-w-32 truncate text-sm">{account.displayName || account.id.slice(0, 12)}</span>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end" className="w-[296px]">
        <div className="flex items-center gap-3 px-2 py-2">
          <Avatar url={account.avatarUrl} name={account.displayName} id={account.id} size={36} />
          <div className="min-w-0 flex-1">
            <div className="flex items-center gap-1 font-medium">
              <span className="truncate">{account.displayName || account.id.slice(0, 12)}</span>
              <span title="当前激活账号">
                <Check className="size-3.5 text-success" />
              </span>
            </div>
            <div className="truncate text-xs text-muted-foreground">
              {authState?.contact || account.accountNumber || account.id.slice(0, 12)}
            </div>
            <div className="mt-1 flex items-center gap-1 text-xs">
              {account.accountType && <span className="rounded bg-muted px-1">{accountTypeLabel(account.accountType)}</span>}
              <span className="rounded bg-success/10 px-1 text-success">在线</span>
            </div>
          </div>
        </div>
        {others.length > 0 && (
          <>
            <DropdownMenuSeparator />
            <div className="px-2 py-1 text-xs text-muted-foreground">
              切换账号 · {others.length} 个
            </div>
            {others.map((a) => (
              <DropdownMenuItem key={a.id} disabled={loading || busy} onSelect={() => void choose(a)}>
                <Avatar url={a.avatar_url} name={a.display_name} id={a.id} size={24} />
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-1">
                    <span className="truncate">{a.display_name || a.id.slice(0, 12)}</span>
                    {a.account_type && <span className="rounded bg-muted px-1 text-xs">{accountTypeLabel(a.account_type)}</span>}
                  </div>
                  <div className="truncate text-xs text-muted-foreground">
                    {[a.contact, lastSignInText(a.last_login_ms)].filter(Boolean).join(" · ")}
                  </div>
                </div>
              </DropdownMenuItem>
            ))}
          </>
        )}
        <DropdownMenuSeparator />
        <DropdownMenuItem onSelect={() => void logout()}>
          <UserPlus className="size-4" />
          添加账号
        </DropdownMenuItem>
        <DropdownMenuItem onSelect={() => navigate("/settings/account")}>
          <Settings className="size-4" />
          账户设置
        </DropdownMenuItem>
        <DropdownMenuSeparator />
        <DropdownMenuItem variant="destructive" onSelect={() => void logout()}>
          <LogOut className="size-4" />
          退出登录
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
