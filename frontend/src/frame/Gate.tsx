import type { ReactNode } from "react";
import { useAuth } from "@/stores/useAuth";

export function LoadingScreen() {
  return (
    <div className="flex h-screen flex-col items-center justify-center gap-3 bg-background">
      <img src="/logo.png" alt="" width={48} height={48} className="animate-pulse" />
      <div className="text-sm text-muted-foreground">加载中...</div>
    </div>
  );
}

/** Sign-in screens or the application, by the sign-in store. */
export function Gate({ signIn, children }: { signIn: ReactNode; children: ReactNode }) {
  const loading = useAuth((s) => s.loading);
  const status = useAuth((s) => s.sessionStatus);
  const authenticated = useAuth((s) => !!s.authState?.isAuthenticated);
  if (loading || status === "mounting" || status === "unmounting") return <LoadingScreen />;
  if (authenticated) return <>{children}</>;
  return <>{signIn}</>;
}
