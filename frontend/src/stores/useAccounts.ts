import { create } from "zustand";
import { invokeCommand } from "@/lib/baseUrl";

export interface AccountEntry {
  id: string;
  display_name?: string;
  avatar_url?: string;
  account_type?: string;
  contact?: string;
  last_login_ms?: number;
}

interface AccountsStore {
  accounts: AccountEntry[];
  activeId: string | null;
  loading: boolean;
  refresh: () => Promise<void>;
  switchTo: (accountId: string) => Promise<void>;
}

export const useAccounts = create<AccountsStore>()((set) => ({
  accounts: [],
  activeId: null,
  loading: false,
  refresh: async () => {
    set({ loading: true });
    try {
      const answer = await invokeCommand<{ accounts?: AccountEntry[]; active_id?: string }>("list_accounts");
      const accounts = [...(answer?.accounts ?? [])].sort((a, b) => (b.last_login_ms ?? 0) - (a.last_login_ms ?? 0));
      set({ accounts, activeId: answer?.active_id ?? null });
    } catch (err) {
      console.warn("[useAccounts] list_accounts failed:", err);
    } finally {
      set({ loading: false });
    }
  },
  switchTo: async (accountId) => {
    await invokeCommand("mount_account", { accountId });
  },
}));
