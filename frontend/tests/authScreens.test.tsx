import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetApiConfigForTests } from "@/lib/baseUrl";
import { authErrorText, phoneInput, type RegisterForm, registerError, spreadDigits } from "@/pages/auth/authText";
import { getCaptchaProof, resetCaptchaForTests } from "@/pages/auth/captcha";
import { RegisterScreen } from "@/pages/auth/RegisterScreen";
import { VerifyScreen } from "@/pages/auth/VerifyScreen";
import { useAuth } from "@/stores/useAuth";
import { fakeFetch, installBridge, json, removeBridge } from "./helpers";

const realFetch = globalThis.fetch;
beforeEach(() => {
  resetApiConfigForTests(7100, "t");
  resetCaptchaForTests();
});
afterEach(() => {
  cleanup();
  globalThis.fetch = realFetch;
  removeBridge();
});

describe("authErrorText", () => {
  it.each([
    ["Invalid SMS Code: expired", "验证码错误或已过期,请重新输入"],
    ["identity already in use", "手机号已注册,请直接登录"],
    ["Rate limit exceeded", "操作过于频繁,请稍后再试"],
    ["invalid credentials", "手机号或密码错误"],
    ["something else", "something else"],
    ["", ""],
  ])("%s → %s", (message, text) => {
    expect(authErrorText(message)).toBe(text);
  });
});

describe("phone and code input", () => {
  it("keeps the first 11 digits of a number written with the country prefix, which then fails the rule", () => {
    const phone = phoneInput("+86 138-0013-8000");
    expect(phone).toBe("86138001380");
    const form: RegisterForm = { userName: "a", phone, password: "12345678", confirm: "12345678", inviteCode: "x", inviteStatus: "unknown", agreed: true };
    expect(registerError(form)?.text).toBe("请输入有效的 11 位手机号");
  });

  it("spreads pasted digits from the given cell and focuses after the last one", () => {
    expect(spreadDigits(Array(6).fill(""), 0, "12 34 56")).toEqual({ cells: ["1", "2", "3", "4", "5", "6"], focus: 5, count: 6 });
    expect(spreadDigits(Array(6).fill(""), 4, "789")).toMatchObject({ cells: ["", "", "", "", "7", "8"], focus: 5 });
  });
});

describe("registerError", () => {
  const ok: RegisterForm = { userName: "张三", phone: "13800138000", password: "x".repeat(64), confirm: "x".repeat(64), inviteCode: "INV", inviteStatus: "unknown", agreed: true };
  it("accepts a 64-character password and an unchecked invitation", () => {
    expect(registerError(ok)).toBeNull();
  });
  it.each([
    [{ userName: " " }, "请输入用户名"],
    [{ password: "x".repeat(65), confirm: "x".repeat(65) }, "密码长度最多 64 位"],
    [{ confirm: "other" }, "两次输入的密码不一致"],
    [{ inviteStatus: "invalid" as const }, "邀请码无效,请核对后重试"],
    [{ agreed: false }, "请先勾选同意服务条款与隐私政策"],
  ])("%j fails with %s", (patch, text) => {
    expect(registerError({ ...ok, ...patch })?.text).toBe(text);
  });
});

describe("captcha", () => {
  it("loads no script and sends only the contact when the back-end switches it off", async () => {
    const calls = fakeFetch((url) => (url.includes("captcha-config") ? json(200, { provider: "tencent", enabled: false }) : json(200, { ttlSeconds: 300 })));
    await useAuth.getState().sendCode("13800138000");
    expect(document.head.querySelector("script")).toBeNull();
    const send = calls.find((c) => c.url.endsWith("/api/auth/send-code"))!;
    expect(JSON.parse(String(send.init.body))).toEqual({ contact: "13800138000" });
  });

  it("asks for the configuration once, and a failed request turns the check off", async () => {
    const calls = fakeFetch(() => json(500, {}));
    expect(await getCaptchaProof()).toBeNull();
    expect(await getCaptchaProof()).toBeNull();
    expect(calls.filter((c) => c.url.includes("captcha-config"))).toHaveLength(1);
  });
});

describe("VerifyScreen", () => {
  it("starts verification at once when six digits are pasted", async () => {
    const verify = vi.fn().mockResolvedValue({ isAuthenticated: true });
    useAuth.setState({ verify });
    render(<VerifyScreen contact="13800138000" devCode={null} onBack={() => {}} />);
    expect(screen.getByText("6 位验证码已发送至 138****8000")).toBeTruthy();
    fireEvent.paste(screen.getByLabelText("验证码第 3 位"), { clipboardData: { getData: () => "12 34 56" } });
    await waitFor(() => expect(verify).toHaveBeenCalledWith("13800138000", "123456"));
  });

  it("pre-fills a six-digit development code but waits for the button", async () => {
    const verify = vi.fn().mockRejectedValue(new Error("invalid sms code"));
    useAuth.setState({ verify });
    render(<VerifyScreen contact="13800138000" devCode="654321" onBack={() => {}} />);
    expect((screen.getByLabelText("验证码第 1 位") as HTMLInputElement).value).toBe("6");
    expect(verify).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "验证并登录" }));
    expect(await screen.findByText("验证码错误或已过期,请重新输入")).toBeTruthy();
    expect((screen.getByLabelText("验证码第 1 位") as HTMLInputElement).value).toBe("");
  });

  it("does not pre-fill a five-digit development code", () => {
    render(<VerifyScreen contact="123" devCode="12345" onBack={() => {}} />);
    expect((screen.getByLabelText("验证码第 1 位") as HTMLInputElement).value).toBe("");
    expect(screen.getByText("6 位验证码已发送至 123")).toBeTruthy();
  });
});

describe("RegisterScreen", () => {
  it("sends an unchecked invitation with trimmed fields and mounts the new account", async () => {
    const calls = fakeFetch(() => json(200, { isAuthenticated: true, account: { id: "acc-9" } }));
    const ipc: Array<[string, unknown]> = [];
    installBridge((cmd, args) => {
      ipc.push([cmd, args]);
      return null;
    });
    render(<RegisterScreen onBack={() => {}} />);
    fireEvent.change(screen.getByLabelText("用户名"), { target: { value: " 小明 " } });
    fireEvent.change(screen.getByLabelText("手机号"), { target: { value: "138 0013 8000" } });
    fireEvent.change(screen.getByLabelText("密码"), { target: { value: "p@ssw0rd!" } });
    fireEvent.change(screen.getByLabelText("确认密码"), { target: { value: "p@ssw0rd!" } });
    fireEvent.change(screen.getByLabelText("邀请码"), { target: { value: " INV-1 " } });
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(screen.getByRole("button", { name: "创建账户" }));
    await waitFor(() => expect(ipc).toContainEqual(["mount_account", { accountId: "acc-9" }]));
    expect(JSON.parse(String(calls[0].init.body))).toEqual({ displayName: "小明", contact: "13800138000", password: "p@ssw0rd!", inviteCode: "INV-1" });
    expect(useAuth.getState().sessionStatus).toBe("mounting");
  });

  it("stops an invitation the back-end called invalid", async () => {
    const calls = fakeFetch(() => json(200, { valid: false }));
    render(<RegisterScreen onBack={() => {}} />);
    const invite = screen.getByLabelText("邀请码");
    fireEvent.change(invite, { target: { value: "BAD" } });
    fireEvent.blur(invite);
    expect(await screen.findByText("邀请码无效,请核对后重试")).toBeTruthy();
    expect(calls[0].url).toContain("/api/auth/check-invite");
  });
});
