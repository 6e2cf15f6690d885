// Acceptance harness: the real application binary, the fake platform and the fake
// model provider as processes, the built front-end served to a headless Chromium
// with the shell's IPC bridge replaced by a small shim. It builds nothing: every
// path comes from the environment (set by CTest) or from the default build tree.
//
// Everything listens on 127.0.0.1 with ports chosen by the system; every wait is a
// poll with a generous bound.
//
// A test file starts one environment for all its tests:
//
//   let env;
//   before(async () => (env = await startEnvironment({ name: "chat" })));
//   after(() => env?.stop());
//   test("...", async () => {
//     const page = await env.signedInPage({ hash: "#/chat" });
//     ...
//   });
//
// The fake provider (`env.provider`) answers every model request with its default
// reply: an OpenAI-compatible entry uses `${env.provider}/v1`, an Anthropic one
// `env.provider`. Run with NOLVA_E2E_KEEP=1 to keep the temporary directory and the
// processes' logs.
import { spawn } from "node:child_process";
import { createWriteStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const buildDir = process.env.NOLVA_BUILD_DIR ?? join(repo, "build/relwithdebinfo");

export const paths = {
  app: process.env.NOLVA_AGENT_BIN ?? join(buildDir, "src/app/nolvaai-agent"),
  fakeLlm: process.env.NOLVA_FAKE_LLM_BIN ?? join(buildDir, "tests/fakes/fake-llm-provider"),
  fakePlatform: process.env.NOLVA_FAKE_PLATFORM_BIN ?? join(buildDir, "tests/fakes/platform/fake-platform"),
  withDisplay: process.env.NOLVA_WITH_DISPLAY ?? join(repo, "tests/shell/with-display"),
  dist: process.env.NOLVA_FRONTEND_DIST ?? (existsSync(join(buildDir, "frontend/dist/index.html")) ? join(buildDir, "frontend/dist") : join(repo, "frontend/dist")),
  chromium: process.env.NOLVA_CHROMIUM ?? "/usr/bin/chromium",
};

/** Polls `probe` until it answers something truthy; fails with `what` after `timeoutMs`. */
export async function waitFor(probe, what, timeoutMs = 60_000, intervalMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (err) {
      lastError = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ""}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

/** A child process whose output goes to a log file; `stdoutText` reads what it printed so far. */
class Proc {
  constructor(name, argv, { env, cwd, logDir }) {
    this.name = name;
    this.logPath = join(logDir, `${name}.log`);
    this.output = "";
    const log = createWriteStream(this.logPath);
    // Its own process group, so stopping it also stops what it started (Xvfb).
    this.child = spawn(argv[0], argv.slice(1), { env, cwd, detached: true, stdio: ["ignore", "pipe", "pipe"] });
    for (const stream of [this.child.stdout, this.child.stderr]) {
      stream.on("data", (chunk) => {
        this.output += chunk.toString();
        log.write(chunk);
      });
    }
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal })));
    this.exitCode = null;
    this.exited.then((r) => (this.exitCode = r));
  }

  async stop(timeoutMs = 15_000) {
    if (this.exitCode) return;
    try {
      process.kill(-this.child.pid, "SIGTERM");
    } catch {
      return;
    }
    const done = await Promise.race([this.exited, new Promise((r) => setTimeout(() => r(null), timeoutMs))]);
    if (!done) {
      try {
        process.kill(-this.child.pid, "SIGKILL");
      } catch {
        // already gone
      }
      await this.exited;
    }
  }
}

/** Starts a fake and reads the base address it prints ("... listening on http://127.0.0.1:N"). */
async function startFake(name, argv, ctx) {
  const proc = new Proc(name, argv, ctx);
  const url = await waitFor(() => {
    if (proc.exitCode) throw new Error(`${name} exited: ${proc.output}`);
    return /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(proc.output)?.[1];
  }, `${name} to listen`);
  return { proc, url };
}

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".woff2": "font/woff2",
  ".ico": "image/x-icon",
};

/** Serves the built front-end on 127.0.0.1 (a port chosen by the system). */
async function serveDist(dist) {
  const root = resolve(dist);
  if (!existsSync(join(root, "index.html"))) throw new Error(`no built front-end at ${root}`);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(root + sep) || !existsSync(file) || path === "/") file = join(root, "index.html");
    try {
      const body = readFileSync(file);
      res.writeHead(200, { "Content-Type": MIME[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, url: `http://127.0.0.1:${server.address().port}` };
}

// The page-side stand-in for the shell's IPC bridge. It answers the API address and
// token, treats account mounting as the shell would after the back-end's sign-in
// route mounted the account (the page starts over), records every call, and answers
// the other shell-only commands from `answers` (null when not listed).
function bridgeShim({ port, token, answers }) {
  const calls = [];
  window.__NOLVA_E2E_CALLS__ = calls;
  window.__NOLVA_IPC__ = {
    windowLabel: "main",
    async invoke(cmd, args) {
      calls.push({ cmd, args: args ?? {} });
      if (cmd === "get_api_config") return { port, token };
      if (cmd === "mount_account") {
        setTimeout(() => window.location.reload(), 0);
        return null;
      }
      if (cmd === "list_accounts") return answers[cmd] ?? { accounts: [], active_id: null };
      return Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : null;
    },
    listen() {
      return () => {};
    },
  };
}

/**
 * Starts the fakes and the application. Answers the environment: `provider` (the fake
 * model provider's base address), `platform`, `api` ({port, token}), `frontend`
 * (the address of the served front-end), `newPage(options)`, `signedInPage(options)`
 * and `stop()`; `script(replies)`, `setDefaultReply(reply)`, `releaseHeld()` and
 * `providerRequests()` drive the fake provider (its control routes).
 *
 * `appEnv` adds variables to the application's environment only.
 *
 * With `apiProxy` the page reaches the application through a forwarding stand-in, and
 * `stopApp()` / `startApp()` restart the application on the same data under the open
 * page.
 */
export async function startEnvironment({ name = "e2e", apiProxy = false, appEnv: extraAppEnv = {} } = {}) {
  for (const [key, path] of Object.entries(paths)) if (!existsSync(path)) throw new Error(`missing ${key}: ${path}`);
  const dir = mkdtempSync(join(tmpdir(), `nolva-${name}-`));
  const logDir = join(dir, "logs");
  mkdirSync(logDir, { recursive: true });
  const baseEnv = { ...process.env, NO_COLOR: "1" };
  const ctx = { env: baseEnv, cwd: dir, logDir };
  const stops = [];
  const env = { dir, logDir };
  try {
    const llm = await startFake("fake-llm-provider", [paths.fakeLlm], ctx);
    stops.push(() => llm.proc.stop());
    const platform = await startFake("fake-platform", [paths.fakePlatform], ctx);
    stops.push(() => platform.proc.stop());
    env.provider = llm.url;
    env.platform = platform.url;

    const infoFile = join(dir, "api-info.json");
    const appEnv = {
      ...baseEnv,
      HOME: join(dir, "home"),
      XDG_DATA_HOME: join(dir, "xdg-data"),
      XDG_CACHE_HOME: join(dir, "xdg-cache"),
      XDG_CONFIG_HOME: join(dir, "xdg-config"),
      NOLVAAI_DATA_DIR: join(dir, "data"),
      NOLVAAI_API_INFO_FILE: infoFile,
      NOLVAAI_PLATFORM_API_BASE: platform.url,
      NOLVAAI_PLATFORM_GATEWAY_BASE: platform.url,
      NOLVAAI_PLATFORM_PORTAL_BASE: platform.url,
      NOLVAAI_PLATFORM_WS_URL: platform.url.replace(/^http/, "ws"),
      NO_AT_BRIDGE: "1",
      ...extraAppEnv,
    };
    // No session bus of the user's: credentials go to the private data directory.
    delete appEnv.DBUS_SESSION_BUS_ADDRESS;
    delete appEnv.DISPLAY;
    delete appEnv.WAYLAND_DISPLAY;
    let launches = 0;
    /** Starts the application on the environment's directories; answers its API {port, token, base}. */
    const launchApp = async () => {
      rmSync(infoFile, { force: true });
      const app = new Proc(launches++ ? `nolvaai-agent-${launches}` : "nolvaai-agent", [paths.withDisplay, paths.app], { ...ctx, env: appEnv });
      env.app = app;
      const info = await waitFor(() => {
        if (app.exitCode) throw new Error(`the application exited: ${app.output.slice(-2000)}`);
        if (!existsSync(infoFile)) return null;
        const parsed = JSON.parse(readFileSync(infoFile, "utf8"));
        return parsed.port && parsed.token ? parsed : null;
      }, "the application's API info file", 120_000);
      await waitFor(() => app.output.includes("setup complete") || app.exitCode, "the application's setup", 120_000);
      if (app.exitCode) throw new Error(`the application exited: ${app.output.slice(-2000)}`);
      return { port: info.port, token: info.token, base: `http://127.0.0.1:${info.port}` };
    };
    stops.push(() => env.app?.stop() ?? Promise.resolve());
    env.api = await launchApp();
    if (apiProxy) {
      // The page talks to a stand-in that forwards to whichever application runs now, so
      // the application can be restarted under an open page (its port and token change).
      const proxy = await startApiProxy(() => env.api);
      stops.push(() => proxy.stop());
      env.pageApi = { port: proxy.port, token: env.api.token };
      env.stopApp = () => env.app.stop();
      env.startApp = async () => {
        env.api = await launchApp();
      };
    } else {
      env.pageApi = env.api;
    }

    const site = await serveDist(paths.dist);
    stops.push(() => new Promise((r) => site.server.close(r)));
    env.frontend = site.url;

    const browser = await chromium.launch({ executablePath: paths.chromium, headless: true, args: ["--no-sandbox", "--disable-gpu"] });
    stops.push(() => browser.close());
    env.browser = browser;
  } catch (err) {
    for (const stop of stops.reverse()) await stop().catch(() => {});
    throw new Error(`${err.message}\n(logs in ${logDir})`);
  }

  /** A fresh page on the front-end with the bridge shim; `answers` adds IPC answers. */
  env.newPage = async ({ answers = {}, hash = "#/" } = {}) => {
    const context = await env.browser.newContext({ locale: "zh-CN", viewport: { width: 1400, height: 900 } });
    await context.addInitScript(bridgeShim, { port: env.pageApi.port, token: env.pageApi.token, answers });
    const page = await context.newPage();
    page.on("pageerror", (err) => console.error(`[page] ${err.message}`));
    await page.goto(`${env.frontend}/${hash}`);
    return page;
  };

  /** Signs in through the screens with the code the fake platform hands out; answers the page in the application. */
  env.signIn = async (page, phone = "13800138000") => {
    await page.getByLabel("手机号").fill(phone);
    await page.getByRole("button", { name: "获取验证码" }).click();
    await page.getByText("输入验证码").waitFor();
    // The fake platform's development code fills the cells; verification waits for the button.
    await waitFor(async () => (await page.getByLabel("验证码第 6 位").inputValue()) !== "", "the code cells to fill");
    await page.getByRole("button", { name: "验证并登录" }).click();
    await page.getByRole("button", { name: "返回工作台" }).waitFor({ timeout: 60_000 });
    return page;
  };

  env.signedInPage = async (options = {}) => env.signIn(await env.newPage(options), options.phone);

  /** A request to the back-end's API with its token, for checks behind the pages. */
  env.apiGet = async (path) => {
    const res = await fetch(`${env.api.base}${path}`, { headers: { "X-Nolva-Token": env.api.token } });
    if (!res.ok) throw new Error(`GET ${path}: ${res.status} ${await res.text()}`);
    return res.json();
  };

  /** A POST to the back-end's API with its token. */
  env.apiPost = async (path, body) => {
    const res = await fetch(`${env.api.base}${path}`, {
      method: "POST",
      headers: { "X-Nolva-Token": env.api.token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`POST ${path}: ${res.status} ${await res.text()}`);
    return res.status === 204 ? undefined : res.json();
  };

  const control = async (method, path, body) => {
    const res = await fetch(`${env.provider}/__fake/${path}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`fake provider ${path}: ${res.status} ${await res.text()}`);
    return res.json();
  };
  /** Queues replies for the next model requests, in order (see fake-llm-provider --help). */
  env.script = (replies) => control("POST", "replies", replies);
  env.setDefaultReply = (reply) => control("POST", "default", reply);
  /** Lets every stream held by a reply's `hold` go on. */
  env.releaseHeld = () => control("POST", "release", {});
  /** {count, in_flight} of the model requests the fake provider got. */
  env.providerRequests = () => control("GET", "requests");

  env.stop = async () => {
    for (const stop of stops.reverse()) await stop().catch((err) => console.error(err));
    if (!process.env.NOLVA_E2E_KEEP) rmSync(dir, { recursive: true, force: true });
  };
  return env;
}

/**
 * A forwarder on 127.0.0.1 (a port chosen by the system) to the API `target()` answers
 * now ({port, token}). The page keeps the token it was given first; the forwarder puts
 * the current one in its place, in the header and in the query of sockets and assets.
 * Without a running application requests get 502 and sockets are closed at once.
 */
async function startApiProxy(target) {
  const firstToken = target().token;
  const retoken = (url) => {
    const u = new URL(url, "http://x");
    if (u.searchParams.has("token")) u.searchParams.set("token", target().token);
    return u.pathname + u.search;
  };
  const upstreamHeaders = (headers) => {
    const out = { ...headers, host: `127.0.0.1:${target().port}` };
    if (out["x-nolva-token"] === firstToken) out["x-nolva-token"] = target().token;
    return out;
  };
  const sockets = new Set();
  const track = (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
    return s;
  };
  const server = createServer((req, res) => {
    const up = httpRequest(
      { host: "127.0.0.1", port: target().port, method: req.method, path: retoken(req.url), headers: upstreamHeaders(req.headers) },
      (upRes) => {
        res.writeHead(upRes.statusCode ?? 502, upRes.headers);
        upRes.pipe(res);
      },
    );
    up.on("error", () => {
      if (!res.headersSent) res.writeHead(502);
      res.end();
    });
    req.pipe(up);
  });
  server.on("connection", track);
  server.on("upgrade", (req, client, head) => {
    const up = track(connect(target().port, "127.0.0.1"));
    const close = () => {
      client.destroy();
      up.destroy();
    };
    up.on("error", close);
    client.on("error", close);
    up.on("close", close);
    client.on("close", close);
    up.on("connect", () => {
      const headers = upstreamHeaders(req.headers);
      const lines = [`${req.method} ${retoken(req.url)} HTTP/1.1`, ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`)];
      up.write(`${lines.join("\r\n")}\r\n\r\n`);
      if (head?.length) up.write(head);
      up.pipe(client);
      client.pipe(up);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    port: server.address().port,
    stop: () =>
      new Promise((r) => {
        for (const s of sockets) s.destroy();
        server.close(r);
      }),
  };
}

/** A provider stand-in that answers every request with 402, as a provider whose credit ran out. */
export async function startQuotaExhaustedProvider() {
  const server = createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      res.writeHead(402, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: { message: "insufficient quota", type: "insufficient_quota" } }));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, stop: () => new Promise((r) => server.close(r)) };
}


/**
 * A pass-through in front of `target` that records each request's method, path and
 * header names, so a test can tell which wire protocol the application spoke.
 */
export async function startRecordingProxy(target) {
  const requests = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      requests.push({ method: req.method, path: req.url, headers: Object.keys(req.headers) });
      try {
        const headers = { ...req.headers };
        delete headers.host;
        delete headers["content-length"];
        const upstream = await fetch(`${target}${req.url}`, { method: req.method, headers, body: chunks.length ? Buffer.concat(chunks) : undefined });
        res.writeHead(upstream.status, { "Content-Type": upstream.headers.get("content-type") ?? "application/json" });
        res.end(Buffer.from(await upstream.arrayBuffer()));
      } catch (err) {
        res.writeHead(502).end(String(err));
      }
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, stop: () => new Promise((r) => server.close(r)) };
}
