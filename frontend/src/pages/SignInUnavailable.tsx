import { LogIn } from "lucide-react";
import { EmptyState } from "@/components/EmptyState";

/** Stands where the sign-in screens go until they are part of the build. */
export default function SignInUnavailable() {
  return (
    <div className="flex h-screen items-center justify-center bg-background">
      <EmptyState icon={LogIn} title="尚未登录" hint="登录界面尚未包含在当前版本中，暂时无法在此登录。" />
    </div>
  );
}
