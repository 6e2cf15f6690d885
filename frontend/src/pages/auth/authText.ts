// Texts and rules shared by the sign-in and registration screens.

const ERROR_TEXTS: Array<[string[], string]> = [
  [["identity already in use", "already registered"], "手机号已注册,请直接登录"],
  [["no account bound to this phone"], "该手机号未注册,请先注册"],
  [["invalid sms code"], "验证码错误或已过期,请重新输入"],
  [["invalid credentials"], "手机号或密码错误"],
  [["invalid invite", "invite code"], "邀请码无效或已过期"],
  [["too many requests", "rate limit"], "操作过于频繁,请稍后再试"],
];

/** The text shown for a back-end message; unknown messages are shown as they are, "" stays "". */
export function authErrorText(message: string | null | undefined): string {
  if (!message) return "";
  const lower = message.toLowerCase();
  for (const [needles, text] of ERROR_TEXTS) if (needles.some((n) => lower.includes(n))) return text;
  return message;
}

export const messageOf = (err: unknown) => (err instanceof Error ? err.message : typeof err === "string" ? err : "");

/** Digits only, at most 11. */
export const phoneInput = (raw: string) => raw.replace(/\D/g, "").slice(0, 11);

export const isMobile = (phone: string) => /^1\d{10}$/.test(phone);

/** "138****5678" for numbers longer than 7 characters. */
export const maskPhone = (phone: string) => (phone.length > 7 ? `${phone.slice(0, 3)}****${phone.slice(-4)}` : phone);

export const PRODUCT_TITLE = "NolvaAI";
export const CODE_LENGTH = 6;

/**
 * Spreads typed or pasted digits over the code cells from `start`; answers the new cells
 * and the index of the cell to focus. Non-digits are dropped.
 */
export function spreadDigits(cells: string[], start: number, text: string): { cells: string[]; focus: number; count: number } {
  const digits = text.replace(/\D/g, "").slice(0, CODE_LENGTH - start);
  const next = [...cells];
  for (let i = 0; i < digits.length; i++) next[start + i] = digits[i];
  return { cells: next, focus: Math.min(start + digits.length, CODE_LENGTH - 1), count: digits.length };
}

export interface RegisterForm {
  userName: string;
  phone: string;
  password: string;
  confirm: string;
  inviteCode: string;
  inviteStatus: "unknown" | "valid" | "invalid";
  agreed: boolean;
}

/** The first rule a registration form breaks, or null. */
export function registerError(f: RegisterForm): { text: string; field: string } | null {
  const name = f.userName.trim();
  const phone = f.phone.trim();
  if (!name) return { text: "请输入用户名", field: "userName" };
  if (name.length > 32) return { text: "用户名长度需在 1–32 个字符之间", field: "userName" };
  if (!phone) return { text: "请输入手机号", field: "phone" };
  if (!isMobile(phone)) return { text: "请输入有效的 11 位手机号", field: "phone" };
  if (f.password.length < 8) return { text: "密码长度至少 8 位", field: "password" };
  if (f.password.length > 64) return { text: "密码长度最多 64 位", field: "password" };
  if (f.confirm !== f.password) return { text: "两次输入的密码不一致", field: "confirm" };
  if (!f.inviteCode.trim()) return { text: "请输入邀请码", field: "inviteCode" };
  if (f.inviteStatus === "invalid") return { text: "邀请码无效,请核对后重试", field: "inviteCode" };
  if (!f.agreed) return { text: "请先勾选同意服务条款与隐私政策", field: "agreed" };
  return null;
}
