import { type ClipboardEvent, type FormEvent, type KeyboardEvent, useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { useAuth } from "@/stores/useAuth";
import { authErrorText, CODE_LENGTH, maskPhone, messageOf, spreadDigits } from "./authText";
import { AuthFrame, ErrorLine, SubmitButton } from "./parts";

const RESEND_SECONDS = 60;
const emptyCells = () => Array<string>(CODE_LENGTH).fill("");

export function VerifyScreen({ contact, devCode, onBack }: { contact: string; devCode: string | null; onBack: () => void }) {
  const [cells, setCells] = useState<string[]>(() =>
    devCode && /^\d{6}$/.test(devCode) ? devCode.split("") : emptyCells(),
  );
  const [verifying, setVerifying] = useState(false);
  const [resending, setResending] = useState(false);
  const [error, setError] = useState("");
  const [countdown, setCountdown] = useState(RESEND_SECONDS);
  const inputs = useRef<Array<HTMLInputElement | null>>([]);
  const running = useRef(false);

  useEffect(() => {
    if (countdown <= 0) return;
    const timer = setTimeout(() => setCountdown((n) => Math.max(0, n - 1)), 1000);
    return () => clearTimeout(timer);
  }, [countdown]);

  const focus = (i: number) => inputs.current[i]?.focus();

  const verify = async (code: string[]) => {
    if (running.current || code.some((c) => !/^\d$/.test(c))) return;
    running.current = true;
    setVerifying(true);
    try {
      await useAuth.getState().verify(contact, code.join(""));
    } catch (err) {
      setError(authErrorText(messageOf(err)) || "验证失败，请重新输入");
      setCells(emptyCells());
      setTimeout(() => focus(0), 0);
    } finally {
      running.current = false;
      setVerifying(false);
    }
  };

  // Every edit by typing or pasting may complete the code, which starts verification at once.
  const edited = (next: string[]) => {
    setCells(next);
    if (next.every((c) => /^\d$/.test(c))) void verify(next);
  };

  const onType = (i: number, raw: string) => {
    const digits = raw.replace(/\D/g, "");
    if (!digits) {
      const next = [...cells];
      next[i] = "";
      setCells(next);
      return;
    }
    setError("");
    if (digits.length === 1) {
      const next = [...cells];
      next[i] = digits;
      focus(Math.min(i + 1, CODE_LENGTH - 1));
      edited(next);
      return;
    }
    const spread = spreadDigits(cells, i, digits);
    focus(spread.focus);
    edited(spread.cells);
  };

  const onPaste = (e: ClipboardEvent) => {
    e.preventDefault();
    const spread = spreadDigits(cells, 0, e.clipboardData.getData("text"));
    if (!spread.count) return;
    setError("");
    focus(spread.focus);
    edited(spread.cells);
  };

  const onKey = (i: number, e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Backspace") {
      e.preventDefault();
      const next = [...cells];
      if (cells[i]) next[i] = "";
      else if (i > 0) {
        next[i - 1] = "";
        focus(i - 1);
      }
      setCells(next);
    } else if (e.key === "ArrowLeft" && i > 0) {
      e.preventDefault();
      focus(i - 1);
    } else if (e.key === "ArrowRight" && i < CODE_LENGTH - 1) {
      e.preventDefault();
      focus(i + 1);
    }
  };

  const resend = async () => {
    if (resending) return;
    setError("");
    setResending(true);
    try {
      await useAuth.getState().sendCode(contact);
      setCountdown(RESEND_SECONDS);
      setCells(emptyCells());
      focus(0);
    } catch (err) {
      setError(authErrorText(messageOf(err)) || "发送失败，请稍后重试");
    } finally {
      setResending(false);
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    void verify(cells);
  };

  const filled = cells.every((c) => /^\d$/.test(c));
  return (
    <AuthFrame kicker="验证手机号" title="输入验证码" line={`6 位验证码已发送至 ${maskPhone(contact)}`}>
      <form className="flex flex-col gap-4" onSubmit={submit} noValidate>
        <div className={cn("grid grid-cols-6 gap-2", error && "[&_input]:border-destructive")} onPaste={onPaste}>
          {cells.map((value, i) => (
            <input
              key={i}
              ref={(el) => {
                inputs.current[i] = el;
              }}
              value={value}
              inputMode="numeric"
              pattern="[0-9]*"
              autoFocus={i === 0}
              autoComplete={i === 0 ? "one-time-code" : "off"}
              aria-label={`验证码第 ${i + 1} 位`}
              aria-invalid={!!error || undefined}
              aria-describedby={error ? "verify-error" : undefined}
              onFocus={(e) => e.currentTarget.select()}
              onChange={(e) => onType(i, e.target.value)}
              onKeyDown={(e) => onKey(i, e)}
              className="h-12 w-full rounded-md border border-border bg-white text-center text-lg font-semibold outline-none focus-visible:ring-2 focus-visible:ring-brand/40"
            />
          ))}
        </div>
        <div className="text-xs text-muted-foreground">填满 6 位后将自动验证</div>
        <ErrorLine id="verify-error" text={error} />
        <SubmitButton busy={verifying} busyText="正在验证" disabled={verifying || !filled}>
          验证并登录
        </SubmitButton>
      </form>
      <div className="mt-4 flex items-center justify-between text-sm">
        <Button variant="link" size="xs" onClick={onBack}>
          返回修改手机号
        </Button>
        {countdown > 0 ? (
          <span className="text-muted-foreground">{countdown} 秒后可重新发送</span>
        ) : (
          <Button variant="link" size="xs" onClick={resend} disabled={resending}>
            {resending ? "正在发送" : "重新发送验证码"}
          </Button>
        )}
      </div>
    </AuthFrame>
  );
}
