import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  API_BASE,
  API_TOKEN,
  canonicalizeApiAssetUrl,
  browserStreamUrl,
  initApiConfig,
  inlineProxyUrl,
  invokeCommand,
  NotInShellError,
  resetApiConfigForTests,
  resolveApiAssetUrl,
  uninstallFetchWrapperForTests,
  withToken,
  wsUrl,
} from "@/lib/baseUrl";
import { fakeFetch, installBridge, removeBridge } from "./helpers";

const realFetch = globalThis.fetch;

afterEach(() => {
  uninstallFetchWrapperForTests();
  globalThis.fetch = realFetch;
  removeBridge();
  resetApiConfigForTests();
  vi.useRealTimers();
});

describe("withToken", () => {
  beforeEach(() => resetApiConfigForTests(4321, "t k/="));
  it.each([
    ["http://localhost:4321/api/vault/files/1/blob", "http://localhost:4321/api/vault/files/1/blob?token=t%20k%2F%3D"],
    ["http://localhost:4321/api/x?a=1", "http://localhost:4321/api/x?a=1&token=t%20k%2F%3D"],
    ["http://localhost:4321/api/x?a=1#frag", "http://localhost:4321/api/x?a=1&token=t%20k%2F%3D#frag"],
    // An existing `token` parameter is kept as it is.
    ["http://localhost:4321/api/x?token=old", "http://localhost:4321/api/x?token=old"],
    ["http://localhost:4321/api/x?a=1&token=", "http://localhost:4321/api/x?a=1&token="],
  ])("%s", (url, expected) => expect(withToken(url)).toBe(expected));

  it("treats a longer parameter name ending in token= as a different parameter", () => {
    expect(withToken("http://localhost:4321/api/x?csrf_token=1")).toBe(
      "http://localhost:4321/api/x?csrf_token=1&token=t%20k%2F%3D",
    );
  });

  it("never hands the token to another origin, look-alike ports included", () => {
    for (const url of [
      "https://example.com/a.png",
      "http://localhost:43210/api/x",
      "http://localhost:4321.evil.test/api/x",
      "/api/x",
    ]) {
      expect(withToken(url)).toBe(url);
    }
  });

  it("leaves every address alone without a token", () => {
    resetApiConfigForTests(4321, "");
    expect(withToken("http://localhost:4321/api/x")).toBe("http://localhost:4321/api/x");
  });
});

describe("asset links", () => {
  it("resolves a stored blob path only once the address is known", () => {
    expect(resolveApiAssetUrl("/api/vault/files/9/blob")).toBe("/api/vault/files/9/blob");
    resetApiConfigForTests(5000, "tok");
    expect(resolveApiAssetUrl("/api/vault/files/9/blob")).toBe("http://localhost:5000/api/vault/files/9/blob?token=tok");
    expect(resolveApiAssetUrl("/api/other/9")).toBe("/api/other/9");
    expect(resolveApiAssetUrl("api/vault/files/9")).toBe("api/vault/files/9");
  });

  it.each([
    ["http://localhost:5000/api/vault/files/9/blob?token=abc&w=200", "/api/vault/files/9/blob?w=200"],
    ["http://127.0.0.1:7/api/rag/blobs/ff?token=abc", "/api/rag/blobs/ff"],
    ["http://example.com/api/vault/files/9/blob?token=abc&w=200", "http://example.com/api/vault/files/9/blob?token=abc&w=200"],
    ["http://localhost:5000/api/other?token=abc", "http://localhost:5000/api/other?token=abc"],
    ["/api/vault/files/9/blob", "/api/vault/files/9/blob"],
    ["not a url", "not a url"],
  ])("canonicalize %s", (url, expected) => expect(canonicalizeApiAssetUrl(url)).toBe(expected));

  it("sends remote images through the preview proxy", () => {
    resetApiConfigForTests(5000, "tok");
    expect(inlineProxyUrl("https://example.com/a b.png")).toBe(
      "http://localhost:5000/api/files/preview?url=https%3A%2F%2Fexample.com%2Fa%20b.png&token=tok",
    );
    expect(inlineProxyUrl("data:image/png;base64,AA")).toBe("data:image/png;base64,AA");
  });

  it("builds the socket addresses with the encoded token", () => {
    resetApiConfigForTests(5000, "a&b");
    expect(wsUrl()).toBe("ws://localhost:5000/ws?token=a%26b");
    expect(browserStreamUrl(3, { thumb: true })).toBe("ws://localhost:5000/api/browser/stream?token=a%26b&tab_id=3&thumb=1");
    expect(browserStreamUrl()).toBe("ws://localhost:5000/api/browser/stream?token=a%26b");
  });
});

describe("IPC bridge", () => {
  it("refuses every call outside the shell", async () => {
    await expect(invokeCommand("get_api_config")).rejects.toBeInstanceOf(NotInShellError);
  });

  it("retries get_api_config while the server starts, then installs the token header for the API only", async () => {
    vi.useFakeTimers();
    let calls = 0;
    installBridge((cmd) => {
      expect(cmd).toBe("get_api_config");
      if (++calls <= 3) throw "API server not ready yet";
      return { port: 6100, token: "secret" };
    });
    const requests = fakeFetch(() => new Response("{}"));
    const done = initApiConfig();
    await vi.advanceTimersByTimeAsync(3 * 150);
    await done;
    expect(calls).toBe(4);
    expect(API_BASE).toBe("http://localhost:6100");
    expect(API_TOKEN).toBe("secret");

    await fetch("http://localhost:6100/api/config", { headers: { Accept: "x" } });
    await fetch(new Request("http://localhost:6100/api/other"));
    await fetch("http://localhost:61000/api/config");
    await fetch("https://example.com/");
    const token = (i: number) => new Headers(requests[i].init.headers).get("X-Nolva-Token");
    expect([token(0), token(1), token(2), token(3)]).toEqual(["secret", "secret", null, null]);
    expect(new Headers(requests[0].init.headers).get("Accept")).toBe("x");
  });

  it("gives up after 20 attempts", async () => {
    vi.useFakeTimers();
    let calls = 0;
    installBridge(() => {
      calls++;
      throw "API server not ready yet";
    });
    const done = initApiConfig().catch((e: Error) => e);
    await vi.advanceTimersByTimeAsync(20 * 150);
    expect(((await done) as Error).message).toBe("get_api_config failed: backend HTTP server unreachable");
    expect(calls).toBe(20);
    expect(API_BASE).toBe("");
  });
});
