import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { apiRequest, setUnauthorizedHandler } from "@/lib/apiClient";
import { resetApiConfigForTests } from "@/lib/baseUrl";
import { wsClient } from "@/lib/wsClient";
import { pageControl, useAuth } from "@/stores/useAuth";
import { FakeSocket, fakeFetch, installBridge, installFakeSocket, json, removeBridge } from "./helpers";

const realFetch = globalThis.fetch;
const account = { id: "acc-1", displayName: "旧名" };

function serve(state: unknown, profile: unknown = { id: "acc-1", displayName: "新名", avatarUrl: "a.png" }) {
  fakeFetch((url) => {
    if (url.endsWith("/api/auth/state")) return json(200, state);
    if (url.endsWith("/api/account/profile")) return json(200, profile);
    return json(401, { message: "expired" });
  });
}

beforeAll(() => {
  installFakeSocket();
  wsClient.connect();
  FakeSocket.last.open();
});
beforeEach(() => {
  resetApiConfigForTests(7100, "t");
  localStorage.clear();
  useAuth.setState({ authState: null, loading: true, sessionStatus: "unmounted" });
});
afterEach(() => {
  globalThis.fetch = realFetch;
  removeBridge();
  setUnauthorizedHandler(null);
});

describe("init", () => {
  it("mounts at once when the token has more than a minute left, and refreshes the profile behind", async () => {
    serve({ isAuthenticated: true, account, tokenExpiresAt: Date.now() / 1000 + 3600 });
    await useAuth.getState().init();
    expect(useAuth.getState().sessionStatus).toBe("mounted");
    await vi.waitFor(() => expect(useAuth.getState().authState?.account?.displayName).toBe("新名"));
  });

  it("waits for the profile when the token is about to expire", async () => {
    serve({ isAuthenticated: true, account, tokenExpiresAt: Date.now() / 1000 + 30 });
    const statuses: string[] = [];
    const off = useAuth.subscribe((s) => statuses.push(s.sessionStatus));
    await useAuth.getState().init();
    off();
    expect(statuses.filter((v, i) => v !== statuses[i - 1])).toEqual(["unmounted", "mounting", "mounted"]);
    expect(useAuth.getState().authState?.account?.avatarUrl).toBe("a.png");
  });

  it("leaves the state alone when the profile belongs to another account", async () => {
    serve({ isAuthenticated: true, account }, { id: "other", displayName: "X" });
    await useAuth.getState().init();
    expect(useAuth.getState().authState?.account?.displayName).toBe("旧名");
  });

  it("shows the sign-in screens when the state cannot be read", async () => {
    fakeFetch(() => {
      throw new TypeError("refused");
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await useAuth.getState().init();
    expect(useAuth.getState()).toMatchObject({ authState: null, loading: false, sessionStatus: "unmounted" });
  });

  it("clears a signed-in state on a 401 from an ordinary route", async () => {
    serve({ isAuthenticated: true, account, tokenExpiresAt: Date.now() / 1000 + 3600 });
    await useAuth.getState().init();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await apiRequest("POST", "/api/auth/verify").catch(() => {});
    expect(useAuth.getState().authState).not.toBeNull();
    await apiRequest("GET", "/api/models").catch(() => {});
    expect(useAuth.getState().authState).toBeNull();
    expect(useAuth.getState().sessionStatus).toBe("mounted");
  });
});

describe("event stream", () => {
  beforeEach(async () => {
    serve({ isAuthenticated: false });
    await useAuth.getState().init();
  });

  it.each([
    ["nolva-other", true],
    ["acc-9", false],
    ["_init", false],
    [null, false],
  ])("AccountMounted for acc-9 with stored %s reloads: %s", async (stored, reloads) => {
    const reload = vi.spyOn(pageControl, "reload").mockImplementation(() => {});
    vi.spyOn(console, "info").mockImplementation(() => {});
    if (stored) localStorage.setItem("nolvaai_last_account_id", stored);
    FakeSocket.last.receive({ type: "AccountMounted", payload: { account_id: "acc-9" } });
    expect(reload).toHaveBeenCalledTimes(reloads ? 1 : 0);
    expect(localStorage.getItem("nolvaai_last_account_id")).toBe(reloads ? stored : "acc-9");
  });

  it("follows AuthStateChanged and signs out on AuthExpired", () => {
    FakeSocket.last.receive({ type: "AuthStateChanged", payload: { isAuthenticated: true, account } });
    expect(useAuth.getState().sessionStatus).toBe("mounted");
    FakeSocket.last.receive({ type: "AuthExpired", payload: {} });
    expect(useAuth.getState()).toMatchObject({ authState: null, sessionStatus: "unmounted" });
  });
});

describe("sign-in and sign-out", () => {
  it("mounts the account after a sign-in, and asks for a restart when that fails", async () => {
    vi.useFakeTimers();
    const commands: string[] = [];
    installBridge((cmd) => {
      commands.push(cmd);
      if (cmd === "mount_account") throw "mount failed";
      return null;
    });
    fakeFetch(() => json(200, { isAuthenticated: true, account: { id: "acc-2" } }));
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const state = await useAuth.getState().verify("13800000000", "123456");
    expect(state.account?.id).toBe("acc-2");
    expect(useAuth.getState().sessionStatus).toBe("mounting");
    await vi.advanceTimersByTimeAsync(0);
    expect(commands).toEqual(["mount_account", "request_restart"]);
    vi.useRealTimers();
  });

  it("sets the session unmounted and rethrows when the sign-in fails", async () => {
    fakeFetch(() => json(400, { message: "验证码错误" }));
    await expect(useAuth.getState().loginWithPassword("a", "b")).rejects.toThrow("验证码错误");
    expect(useAuth.getState().sessionStatus).toBe("unmounted");
  });

  it("logout clears the state and unmounts", async () => {
    installBridge(() => null);
    useAuth.setState({ authState: { isAuthenticated: true, account }, sessionStatus: "mounted" });
    const done = useAuth.getState().logout();
    expect(useAuth.getState().sessionStatus).toBe("unmounting");
    await done;
    expect(useAuth.getState()).toMatchObject({ authState: null, sessionStatus: "unmounted" });
  });
});
