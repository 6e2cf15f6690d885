import { type FormEvent, useState } from "react";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { useAuth } from "@/stores/useAuth";
import { authErrorText, isMobile, messageOf, PRODUCT_TITLE, phoneInput } from "./authText";
import { PasswordField } from "./PasswordField";
import { AuthFrame, ErrorLine, Field, SubmitButton } from "./parts";

type Mode = "sms" | "password";

export function LoginScreen({ onCodeSent, onRegister }: { onCodeSent: (contact: string, devCode: string | null) => void; onRegister: () => void }) {
  const [mode, setMode] = useState<Mode>("sms");
  const [phone, setPhone] = useState("");
  const [password, setPassword] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState("");
  const [badField, setBadField] = useState<"phone" | "password" | null>(null);

  const switchMode = (next: Mode) => {
    if (next === mode) return;
    setMode(next);
    setPassword("");
    setError("");
    setBadField(null);
  };

  const fail = (text: string, field: "phone" | "password" | null) => {
    setError(text);
    setBadField(field);
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (submitting) return;
    const contact = phone.trim();
    if (!contact) return fail("请输入手机号", "phone");
    if (!isMobile(contact)) return fail("请输入有效的 11 位手机号", "phone");
    if (mode === "password" && password.length < 8) return fail("密码至少需要 8 位", "password");
    fail("", null);
    setSubmitting(true);
    try {
      if (mode === "sms") {
        const answer = (await useAuth.getState().sendCode(contact)) as { devCode?: string } | undefined;
        onCodeSent(contact, typeof answer?.devCode === "string" ? answer.devCode : null);
      } else {
        await useAuth.getState().loginWithPassword(contact, password);
      }
    } catch (err) {
      fail(authErrorText(messageOf(err)) || (mode === "sms" ? "验证码发送失败，请稍后重试" : "登录失败，请检查账号信息"), null);
    } finally {
      setSubmitting(false);
    }
  };

  const disabled = submitting || !phone.trim() || (mode === "password" && password.length < 8);
  return (
    <AuthFrame kicker="安全登录" title="欢迎回来" line={`登录 ${PRODUCT_TITLE}，继续你的对话、任务与自动化工作。`}>
      <div role="tablist" aria-label="选择登录方式" className="mb-5 grid grid-cols-2 rounded-lg bg-muted p-1">
        {(
          [
            ["sms", "验证码登录"],
            ["password", "密码登录"],
          ] as const
        ).map(([value, label]) => (
          <button
            key={value}
            type="button"
            role="tab"
            aria-selected={mode === value}
            onClick={() => switchMode(value)}
            className={cn("rounded-md py-1.5 text-sm font-medium", mode === value && "bg-white shadow-sm")}
          >
            {label}
          </button>
        ))}
      </div>
      <form className="flex flex-col gap-4" onSubmit={submit} noValidate>
        <Field
          id="login-phone"
          label="手机号"
          placeholder="请输入 11 位手机号"
          inputMode="numeric"
          autoComplete="tel"
          autoFocus
          value={phone}
          invalid={badField === "phone"}
          aria-describedby={error ? "login-error" : undefined}
          hint={mode === "sms" ? "验证码将发送到这个手机号" : "使用注册账户绑定的手机号"}
          onChange={(e) => {
            setPhone(phoneInput(e.target.value));
            if (error) fail("", null);
          }}
        />
        {mode === "password" && (
          <div className="flex flex-col gap-1.5">
            <PasswordField
              id="login-password"
              label="密码"
              placeholder="至少 8 位"
              autoComplete="current-password"
              value={password}
              invalid={badField === "password"}
              describedBy={error ? "login-error" : undefined}
              onChange={(v) => {
                setPassword(v);
                if (error) fail("", null);
              }}
            />
            <div className="text-xs text-muted-foreground">密码长度至少 8 位</div>
          </div>
        )}
        <ErrorLine id="login-error" text={error} />
        <SubmitButton busy={submitting} busyText={mode === "sms" ? "正在发送" : "正在登录"} disabled={disabled}>
          {mode === "sms" ? "获取验证码" : "登录"}
        </SubmitButton>
      </form>
      <div className="mt-6 text-center text-sm text-muted-foreground">
        还没有账户？
        <Button variant="link" size="xs" onClick={onRegister}>
          立即注册
        </Button>
      </div>
    </AuthFrame>
  );
}
