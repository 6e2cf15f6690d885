import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { apiFetch } from "@/lib/api";
import { ApiError, apiClient, apiRequest, buildQuery, setUnauthorizedHandler } from "@/lib/apiClient";
import { installFetchWrapper, resetApiConfigForTests, uninstallFetchWrapperForTests } from "@/lib/baseUrl";
import { fakeFetch, json } from "./helpers";

const realFetch = globalThis.fetch;

beforeEach(() => resetApiConfigForTests(7000, "tok-1"));
afterEach(() => {
  uninstallFetchWrapperForTests();
  globalThis.fetch = realFetch;
  setUnauthorizedHandler(null);
  vi.useRealTimers();
});

describe("apiRequest", () => {
  it("sends JSON to the API with the token header added by the fetch wrapper", async () => {
    const calls = fakeFetch(() => json(200, { ok: 1 }));
    installFetchWrapper();
    expect(await apiRequest("POST", "/api/things", { a: 1 })).toEqual({ ok: 1 });
    const headers = new Headers(calls[0].init.headers);
    expect(calls[0].url).toBe("http://localhost:7000/api/things");
    expect(calls[0].init.method).toBe("POST");
    expect(calls[0].init.body).toBe('{"a":1}');
    expect(headers.get("Content-Type")).toBe("application/json");
    expect(headers.get("X-Nolva-Token")).toBe("tok-1");
  });

  it("answers nothing for 204", async () => {
    fakeFetch(() => new Response(null, { status: 204 }));
    expect(await apiRequest("DELETE", "/api/x")).toBeUndefined();
  });

  it.each([
    ["the body's message", 400, { error: true, message: "名称不能为空", code: "INVALID" }, "名称不能为空", "INVALID"],
    ["the body's error text", 404, { error: "not found" }, "not found", "UNKNOWN"],
    ["the status text when the body says nothing", 409, {}, "Conflict", "UNKNOWN"],
    ["the server text for 5xx", 503, { error: true, message: "db down" }, "服务暂时不可用,请稍后重试", "UNKNOWN"],
    ["the server text for an internal code", 400, { message: "boom", code: "Internal" }, "服务暂时不可用,请稍后重试", "Internal"],
  ])("maps an error body to %s", async (_name, status, body, message, code) => {
    fakeFetch(() => json(status, body, status === 409 ? "Conflict" : "Status"));
    const err = await apiRequest("GET", "/api/x").catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect([err.message, err.code, err.status]).toEqual([message, code, status]);
  });

  it("uses the status text when the error body is not JSON", async () => {
    fakeFetch(() => new Response("<html>", { status: 418, statusText: "Teapot" }));
    const err = await apiRequest("GET", "/api/x").catch((e) => e);
    expect([err.message, err.code, err.status]).toEqual(["Teapot", "UNKNOWN", 418]);
  });

  it("ends the session on 401 except for sign-in and credential changes", async () => {
    const handler = vi.fn();
    setUnauthorizedHandler(handler);
    fakeFetch(() => json(401, { message: "bad" }));
    for (const path of ["/api/auth/verify", "/api/account/password", "/api/account/phone/change"]) {
      await apiRequest("POST", path).catch(() => {});
    }
    expect(handler).not.toHaveBeenCalled();
    await apiRequest("GET", "/api/models").catch(() => {});
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("reports a failed connection as NETWORK", async () => {
    fakeFetch(() => {
      throw new TypeError("Failed to fetch");
    });
    const err = await apiRequest("GET", "/api/x").catch((e) => e);
    expect([err.message, err.code, err.status]).toEqual(["网络连接失败,请检查网络后重试", "NETWORK", 0]);
  });

  function hangingFetch() {
    fakeFetch(
      (_url, init) =>
        new Promise<Response>((_resolve, reject) => {
          init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
        }),
    );
  }

  it("times out with TIMEOUT 408", async () => {
    vi.useFakeTimers();
    hangingFetch();
    const pending = apiRequest("GET", "/api/slow", undefined, { timeoutMs: 1000 }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(1000);
    const err = await pending;
    expect([err.message, err.code, err.status]).toEqual(["请求超时", "TIMEOUT", 408]);
  });

  it("reports the caller's abort as ABORTED 499, with or without a time-out", async () => {
    hangingFetch();
    for (const timeoutMs of [undefined, 60_000]) {
      const ctl = new AbortController();
      const pending = apiRequest("GET", "/api/slow", undefined, { signal: ctl.signal, timeoutMs }).catch((e) => e);
      ctl.abort();
      const err = await pending;
      expect([err.message, err.code, err.status]).toEqual(["请求已取消", "ABORTED", 499]);
    }
  });
});

describe("apiClient", () => {
  it("encodes path parameters so an identifier cannot reach another route", async () => {
    const calls = fakeFetch(() => json(200, {}));
    await apiClient.subagents.get("../config?x=1");
    await apiClient.inbox.list({ states: ["new", "read"], limit: 0 });
    await apiClient.models.setGateway({ enabled: true, gatewayUrl: "u", gatewayApiKey: "k" });
    expect(calls[0].url).toBe("http://localhost:7000/api/subagents/..%2Fconfig%3Fx%3D1");
    expect(calls[1].url).toBe("http://localhost:7000/api/inbox?states=new%2Cread&limit=0");
    expect(JSON.parse(String(calls[2].init.body))).toEqual({ enabled: true, gateway_url: "u", gateway_api_key: "k" });
  });

  it("builds the token into addresses the web view loads itself", () => {
    expect(apiClient.vault.blobUrl("f1")).toBe("http://localhost:7000/api/vault/files/f1/blob?token=tok-1");
    expect(apiClient.files.localUrl("/tmp/a b")).toBe("http://localhost:7000/api/files/local?path=%2Ftmp%2Fa%20b&token=tok-1");
  });
});

describe("buildQuery", () => {
  it.each([
    [{ a: 0, b: false, c: null, d: undefined, e: "", f: "x y" }, "?a=0&b=false&f=x+y"],
    [{ c: null }, ""],
    [undefined, ""],
  ])("%j", (input, expected) => expect(buildQuery(input as Record<string, unknown>)).toBe(expected));
});

describe("apiFetch", () => {
  it.each([
    [{ message: "m", error: "e" }, "m"],
    [{ error: "e" }, "e"],
    [null, "HTTP 502"],
  ])("error %j", async (body, message) => {
    fakeFetch(() => (body ? json(502, body) : new Response("x", { status: 502 })));
    await expect(apiFetch("GET", "/api/pipelines")).rejects.toThrow(message);
  });
});

describe("useConfig", () => {
  it("applies a patch at once and restores the old configuration when the server refuses it", async () => {
    const { useConfig } = await import("@/stores/useConfig");
    useConfig.setState({ config: { language: "zh-CN", zoom: 1 }, error: null });
    let answer = json(400, { message: "无效的设置" });
    fakeFetch(() => answer);
    const seen: unknown[] = [];
    const off = useConfig.subscribe((s) => seen.push(s.config));
    expect(await useConfig.getState().updateConfig({ zoom: 2 })).toBe(false);
    off();
    expect(seen[0]).toEqual({ language: "zh-CN", zoom: 2 });
    expect(useConfig.getState()).toMatchObject({ config: { language: "zh-CN", zoom: 1 }, error: "无效的设置" });
    answer = json(200, {});
    expect(await useConfig.getState().updateConfig({ zoom: 3 })).toBe(true);
    expect(useConfig.getState().config).toEqual({ language: "zh-CN", zoom: 3 });
  });
});
