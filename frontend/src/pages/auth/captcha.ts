// The human-verification step in front of every SMS request. The back-end decides
// whether it is on; the provider's widget hands back a ticket the back-end checks.
import { apiClient } from "@/lib/apiClient";

export interface CaptchaProof {
  captchaTicket: string;
  captchaRandstr: string;
}

interface CaptchaConfig {
  provider: string;
  enabled: boolean;
  appId?: string;
}

/** Where the provider's script is loaded from; a setting of the build. */
export const CAPTCHA_SCRIPT_URL = "https://turing.captcha.qcloud.com/TCaptcha.js";

type Widget = { show: () => void };
type WidgetCtor = new (appId: string, callback: (res: { ret?: number; ticket?: string; randstr?: string }) => void) => Widget;

let configOnce: Promise<CaptchaConfig> | null = null;
let scriptOnce: Promise<void> | null = null;

function captchaConfig(): Promise<CaptchaConfig> {
  configOnce ??= apiClient.auth
    .captchaConfig()
    .then((c: Partial<CaptchaConfig> | null) => ({ provider: c?.provider ?? "none", enabled: !!c?.enabled, appId: c?.appId }))
    .catch((err: unknown) => {
      console.warn("[captcha] configuration unavailable, verification disabled:", err);
      return { provider: "none", enabled: false };
    });
  return configOnce;
}

const widgetCtor = () => (window as unknown as { TencentCaptcha?: WidgetCtor }).TencentCaptcha;

function loadScript(): Promise<void> {
  if (widgetCtor()) return Promise.resolve();
  scriptOnce ??= new Promise<void>((resolve, reject) => {
    const script = document.createElement("script");
    script.async = true;
    script.src = CAPTCHA_SCRIPT_URL;
    script.onload = () => resolve();
    script.onerror = () => reject(new Error("script"));
    document.head.appendChild(script);
  }).catch(() => {
    // Forgotten, so that the next request tries again.
    scriptOnce = null;
    throw new Error("验证码加载失败,请检查网络后重试");
  });
  return scriptOnce;
}

/** The proof for one SMS request, or null when the back-end asks for none. */
export async function getCaptchaProof(): Promise<CaptchaProof | null> {
  const config = await captchaConfig();
  if (!config.enabled || !config.appId) return null;
  await loadScript();
  const Ctor = widgetCtor();
  if (!Ctor) throw new Error("验证码不可用,请稍后重试");
  return new Promise<CaptchaProof>((resolve, reject) => {
    try {
      const widget = new Ctor(config.appId!, (res) => {
        if (res?.ret === 0 && res.ticket && res.randstr) resolve({ captchaTicket: res.ticket, captchaRandstr: res.randstr });
        else reject(new Error("请完成人机验证"));
      });
      widget.show();
    } catch {
      reject(new Error("验证码初始化失败,请稍后重试"));
    }
  });
}

/** Forgets the cached configuration and script load; for tests. */
export function resetCaptchaForTests() {
  configOnce = null;
  scriptOnce = null;
}
