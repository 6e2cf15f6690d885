import { type FormEvent, useState } from "react";
import { Button } from "@/components/ui/button";
import { apiClient } from "@/lib/apiClient";
import { invokeCommand } from "@/lib/baseUrl";
import { openExternal, PORTAL_BASE } from "@/pages/settings/externalLinks";
import { type AuthState, requestRestart, useAuth } from "@/stores/useAuth";
import { authErrorText, messageOf, phoneInput, PRODUCT_TITLE, type RegisterForm, registerError } from "./authText";
import { PasswordField } from "./PasswordField";
import { AuthFrame, ErrorLine, Field, SubmitButton } from "./parts";

const EMPTY: RegisterForm = {
  userName: "",
  phone: "",
  password: "",
  confirm: "",
  inviteCode: "",
  inviteStatus: "unknown",
  agreed: false,
};

export function RegisterScreen({ onBack }: { onBack: () => void }) {
  const [form, setForm] = useState<RegisterForm>(EMPTY);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState("");
  const [badField, setBadField] = useState<string | null>(null);

  const change = (patch: Partial<RegisterForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setError("");
    setBadField(null);
  };

  const checkInvite = async () => {
    const code = form.inviteCode.trim();
    if (!code) return;
    try {
      const answer = await apiClient.auth.checkInvite(code);
      if (answer?.valid) setForm((f) => ({ ...f, inviteStatus: "valid" }));
      else {
        setForm((f) => ({ ...f, inviteStatus: "invalid" }));
        setError("邀请码无效,请核对后重试");
        setBadField("inviteCode");
      }
    } catch (err) {
      console.warn("[RegisterScreen] invitation check failed:", err);
    }
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (submitting) return;
    const broken = registerError(form);
    if (broken) {
      setError(broken.text);
      setBadField(broken.field);
      return;
    }
    setError("");
    setSubmitting(true);
    let state: AuthState;
    try {
      state = await apiClient.auth.register({
        displayName: form.userName.trim(),
        contact: form.phone.trim(),
        password: form.password,
        inviteCode: form.inviteCode.trim(),
      });
      if (!state?.account?.id) throw new Error("register response missing account.id");
    } catch (err) {
      setError(authErrorText(messageOf(err)) || "注册失败，请稍后重试");
      setSubmitting(false);
      return;
    }
    // Stays busy: the gate replaces the screen once the account is mounted.
    useAuth.setState({ authState: state, loading: false, sessionStatus: "mounting" });
    try {
      await invokeCommand("mount_account", { accountId: state.account!.id });
    } catch (err) {
      // The gate shows the loading screen while mounting, so an error line here would never
      // be seen: the account exists and is signed in, and a restart mounts it, as on sign-in.
      console.error("[RegisterScreen] mount_account failed (register), fallback to restart:", err);
      requestRestart("mount_account failed after register");
    }
  };

  const describedBy = error ? "register-error" : undefined;
  return (
    <AuthFrame kicker="创建个人账户" title={`开始使用 ${PRODUCT_TITLE}`} line="完成基本信息后会自动登录，之后仍可在账户设置中修改资料。">
      <form className="flex flex-col gap-4" onSubmit={submit} noValidate>
        <Field
          id="register-name"
          label="用户名"
          maxLength={32}
          autoComplete="nickname"
          value={form.userName}
          invalid={badField === "userName"}
          aria-describedby={describedBy}
          onChange={(e) => change({ userName: e.target.value })}
        />
        <Field
          id="register-phone"
          label="手机号"
          placeholder="请输入 11 位手机号"
          inputMode="numeric"
          autoComplete="tel"
          value={form.phone}
          invalid={badField === "phone"}
          aria-describedby={describedBy}
          onChange={(e) => change({ phone: phoneInput(e.target.value) })}
        />
        <div className="flex flex-col gap-1.5">
          <PasswordField
            id="register-password"
            label="密码"
            placeholder="设置 8–64 位密码"
            autoComplete="new-password"
            maxLength={64}
            value={form.password}
            invalid={badField === "password"}
            describedBy={describedBy}
            onChange={(v) => change({ password: v })}
          />
          <div className="text-xs text-muted-foreground">建议混合字母、数字与符号</div>
        </div>
        <PasswordField
          id="register-confirm"
          label="确认密码"
          placeholder="再次输入密码"
          autoComplete="new-password"
          maxLength={64}
          value={form.confirm}
          invalid={badField === "confirm"}
          describedBy={describedBy}
          onChange={(v) => change({ confirm: v })}
        />
        <Field
          id="register-invite"
          label="邀请码"
          placeholder="请输入邀请码"
          value={form.inviteCode}
          invalid={badField === "inviteCode"}
          aria-describedby={describedBy}
          onChange={(e) => change({ inviteCode: e.target.value, inviteStatus: "unknown" })}
          onBlur={checkInvite}
        />
        <label className="flex items-center gap-2 text-sm">
          <input
            type="checkbox"
            checked={form.agreed}
            aria-invalid={badField === "agreed" || undefined}
            onChange={(e) => change({ agreed: e.target.checked })}
          />
          <span>
            我已阅读并同意
            <Button type="button" variant="link" size="xs" onClick={() => openExternal(`${PORTAL_BASE}/help/terms`)}>
              服务条款
            </Button>
            与
            <Button type="button" variant="link" size="xs" onClick={() => openExternal(`${PORTAL_BASE}/help/privacy`)}>
              隐私政策
            </Button>
          </span>
        </label>
        <ErrorLine id="register-error" text={error} />
        <SubmitButton busy={submitting} busyText="正在创建">
          创建账户
        </SubmitButton>
      </form>
      <div className="mt-6 text-center text-sm text-muted-foreground">
        已有账户？
        <Button variant="link" size="xs" onClick={onBack}>
          返回登录
        </Button>
      </div>
    </AuthFrame>
  );
}
