// The sign-in store: the back-end's authentication state and whether the account's
// services are mounted.
import { create } from "zustand";
import { apiClient, setUnauthorizedHandler } from "@/lib/apiClient";
import { invokeCommand } from "@/lib/baseUrl";
import { LAST_ACCOUNT_KEY, readStored, writeStored } from "@/lib/storage";
import { wsClient } from "@/lib/wsClient";
import { getCaptchaProof } from "@/pages/auth/captcha";

export interface Account {
  id: string;
  displayName?: string;
  avatarUrl?: string;
  accountType?: string;
  accountNumber?: string;
}

export interface AuthState {
  isAuthenticated: boolean;
  account?: Account | null;
  contact?: string;
  tokenExpiresAt?: number;
}

export type SessionStatus = "unmounted" | "mounting" | "mounted" | "unmounting";

interface AuthStore {
  authState: AuthState | null;
  loading: boolean;
  sessionStatus: SessionStatus;
  init: () => Promise<void>;
  sendCode: (contact: string) => Promise<unknown>;
  verify: (contact: string, code: string) => Promise<AuthState>;
  loginWithPassword: (contact: string, password: string) => Promise<AuthState>;
  logout: () => Promise<void>;
  updateProfile: (patch: Record<string, unknown>) => Promise<unknown>;
  sendPhoneCode: (phone: string) => Promise<unknown>;
  changePhone: (phone: string, code: string) => Promise<void>;
}

const FRESH_TOKEN_MS = 60_000;

/** Reloads the page; replaceable in tests. */
export const pageControl = { reload: () => window.location.reload() };

export function requestRestart(reason: string) {
  console.warn("[useAuth] requesting restart:", reason);
  setTimeout(() => {
    invokeCommand("request_restart").catch((err) => console.error("[useAuth] request_restart failed:", err));
  }, 0);
}

let wsSubscribed = false;

export const useAuth = create<AuthStore>()((set, get) => {
  async function refreshProfile(accountId: string) {
    try {
      const profile = await apiClient.account.getProfile();
      const current = get().authState;
      if (!current?.account || current.account.id !== accountId || profile?.id !== accountId) return;
      const displayName = profile.displayName ?? current.account.displayName;
      const avatarUrl = profile.avatarUrl;
      if (displayName === current.account.displayName && avatarUrl === current.account.avatarUrl) return;
      set({ authState: { ...current, account: { ...current.account, displayName, avatarUrl } } });
    } catch (err) {
      console.warn("[useAuth] refresh from cloud failed:", err);
    }
  }

  async function refreshSession(accountId: string) {
    const expires = get().authState?.tokenExpiresAt;
    if (expires && expires * 1000 - Date.now() > FRESH_TOKEN_MS) {
      set({ sessionStatus: "mounted" });
      void refreshProfile(accountId);
      return;
    }
    set({ sessionStatus: "mounting" });
    await refreshProfile(accountId);
    set({ sessionStatus: get().authState?.isAuthenticated ? "mounted" : "unmounted" });
  }

  function onAccountMounted(payload: { account_id?: string } | null) {
    const accountId = payload?.account_id;
    if (!accountId) return;
    const last = readStored(LAST_ACCOUNT_KEY);
    if (last && last !== "_init" && last !== accountId) {
      console.info(`[useAuth] cross-account mount: ${last} → ${accountId}, reloading`);
      pageControl.reload();
      return;
    }
    writeStored(LAST_ACCOUNT_KEY, accountId);
    void refreshSession(accountId);
  }

  async function signIn(request: () => Promise<AuthState & { account?: Account }>, passwordLogin: boolean) {
    let state: AuthState;
    try {
      state = await request();
    } catch (err) {
      set({ sessionStatus: "unmounted" });
      throw err;
    }
    set({ authState: state, sessionStatus: "mounting" });
    try {
      await invokeCommand("mount_account", { accountId: state.account?.id });
    } catch (err) {
      console.error(
        passwordLogin
          ? "[useAuth] mount_account failed (password login), fallback to restart:"
          : "[useAuth] mount_account failed, fallback to restart:",
        err,
      );
      requestRestart("mount_account failed fallback");
    }
    return state;
  }

  async function unmount(strict: boolean) {
    set({ authState: null, sessionStatus: "unmounting" });
    try {
      await invokeCommand("unmount_account");
      set({ sessionStatus: "unmounted" });
    } catch (err) {
      if (strict) {
        console.error("[useAuth] unmount_account failed (state already cleared, fallback to restart):", err);
        requestRestart("unmount_account failed fallback");
      } else {
        console.error("[useAuth] unmount_account in changePhone failed (state already cleared):", err);
        set({ sessionStatus: "unmounted" });
      }
    }
  }

  return {
    authState: null,
    loading: true,
    sessionStatus: "unmounted",
    init: async () => {
      setUnauthorizedHandler(() => {
        if (!get().authState?.isAuthenticated) return;
        console.warn("[useAuth] Backend returned 401 — forcing re-authentication");
        set({ authState: null, loading: false });
      });
      if (!wsSubscribed) {
        wsSubscribed = true;
        wsClient.subscribeMany([
          [
            "AuthStateChanged",
            (payload: AuthState) =>
              set({ authState: payload, sessionStatus: payload?.isAuthenticated ? "mounted" : "unmounted" }),
          ],
          ["AuthExpired", () => set({ authState: null, sessionStatus: "unmounted" })],
          ["AccountUnmounted", () => set({ authState: null, sessionStatus: "unmounted" })],
          ["AccountMounted", onAccountMounted],
        ]);
      }
      try {
        const state: AuthState = await apiClient.auth.getState();
        set({ authState: state, loading: false });
        if (state?.isAuthenticated && state.account?.id) await refreshSession(state.account.id);
        else set({ sessionStatus: "unmounted" });
      } catch (err) {
        console.warn("[useAuth] reading the sign-in state failed:", err);
        set({ authState: null, loading: false, sessionStatus: "unmounted" });
      }
    },
    sendCode: async (contact) => apiClient.auth.sendCode(contact, (await getCaptchaProof()) ?? undefined),
    verify: (contact, code) => signIn(() => apiClient.auth.verify(contact, code), false),
    loginWithPassword: (contact, password) => signIn(() => apiClient.auth.loginPassword(contact, password), true),
    logout: () => unmount(true),
    updateProfile: async (patch) => {
      const answer = await apiClient.account.updateProfile(patch);
      const current = get().authState;
      if (current?.account && answer) {
        const account = { ...current.account };
        if (answer.displayName !== undefined) account.displayName = answer.displayName;
        if (answer.avatarUrl !== undefined) account.avatarUrl = answer.avatarUrl;
        set({ authState: { ...current, account } });
      }
      return answer;
    },
    sendPhoneCode: async (phone) => apiClient.account.sendPhoneCode(phone, (await getCaptchaProof()) ?? undefined),
    changePhone: async (phone, code) => {
      await apiClient.account.changePhone(phone, code);
      await unmount(false);
    },
  };
});

/** Whether the application (not the sign-in screens) may be shown. */
export function isSignedInAndMounted(s: Pick<AuthStore, "loading" | "sessionStatus" | "authState">) {
  return !s.loading && s.sessionStatus === "mounted" && !!s.authState?.isAuthenticated;
}
