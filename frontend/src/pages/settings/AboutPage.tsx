import { ExternalLink, Loader2 } from "lucide-react";
import { useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import { apiClient } from "@/lib/apiClient";
import { invokeCommand } from "@/lib/baseUrl";
import { useConfig } from "@/stores/useConfig";
import { FRONTEND_VERSION } from "./configSections";
import { DOCS_URL, openExternal, WEBSITE_URL } from "./externalLinks";
import { PageHeader, Section } from "./parts";

interface UpdateCheck {
  hasUpdate: boolean;
  version?: string;
}

const hostOf = (url: string) => {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
};

export default function AboutPage() {
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [installed, setInstalled] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<UpdateCheck | null>(null);

  const check = async () => {
    setChecking(true);
    setError(null);
    setInstalled(false);
    try {
      const answer = (await useConfig.getState().checkUpdate()) as UpdateCheck;
      setResult(answer);
      if (!answer?.hasUpdate) toast.success("已是最新版本");
    } catch (err) {
      console.warn("[AboutPage] update check failed:", err);
      setResult(null);
      setError("暂时无法连接更新服务，请稍后重试。");
      toast.error("检查更新失败");
    } finally {
      setChecking(false);
    }
  };

  const install = async () => {
    setInstalling(true);
    setError(null);
    try {
      await apiClient.system.installUpdate();
      setInstalled(true);
      toast.success("更新安装成功，请重启应用");
    } catch (err) {
      console.warn("[AboutPage] install failed:", err);
      setError("更新安装失败，请稍后重试。");
      toast.error("安装更新失败");
    } finally {
      setInstalling(false);
    }
  };

  const restart = () =>
    invokeCommand("request_restart").catch((err) => {
      console.warn("[AboutPage] restart failed:", err);
      toast.error("暂时无法重启应用，请手动退出后重新打开。");
    });

  let status: { title: string; line: string; action?: React.ReactNode };
  if (checking) status = { title: "正在检查更新", line: "正在连接更新服务，请稍候。" };
  else if (error) status = { title: "更新操作未完成", line: error };
  else if (installed) status = { title: "更新已安装", line: "请重启 NolvaAI 以完成更新。", action: <Button onClick={restart}>立即重启</Button> };
  else if (result?.hasUpdate)
    status = {
      title: `${result.version ? `v${result.version}` : "新版本"} 可用`,
      line: "建议安装最新版本以获得功能和稳定性改进。",
      action: (
        <Button onClick={install} disabled={installing}>
          {installing ? "安装中…" : "安装更新"}
        </Button>
      ),
    };
  else if (result) status = { title: "已是最新版本", line: "当前不需要执行任何操作。" };
  else status = { title: "尚未检查", line: "点击“检查更新”获取最新版本状态。" };

  return (
    <div>
      <PageHeader title="关于 NolvaAI" description="查看应用版本、系统更新与官方支持入口。" />
      <div className="mb-6 flex items-center gap-4 rounded-xl border border-border bg-white p-5 shadow-sm">
        <img src="/logo.png" alt="" width={56} height={56} />
        <div>
          <div className="text-lg font-semibold">NolvaAI 桌面端</div>
          <div className="text-sm text-muted-foreground">让 AI 工作流更清晰、更可靠</div>
          <div className="mt-1 text-xs text-muted-foreground">
            当前版本已安装在此设备 · <span data-testid="app-version">v{FRONTEND_VERSION}</span>
          </div>
        </div>
      </div>
      <Section
        title="系统更新"
        description="检查新版本并在应用内完成安装。"
        extra={
          <Button variant="outline" onClick={check} disabled={checking || installing}>
            {checking && <Loader2 className="size-4 animate-spin" />}
            {checking ? "检查中…" : result || error ? "重新检查" : "检查更新"}
          </Button>
        }
      >
        <div className="mb-3 text-sm">
          当前版本 <span className="font-medium">v{FRONTEND_VERSION}</span>
        </div>
        <div className="flex items-center justify-between rounded-lg bg-muted p-3" role="status">
          <div>
            <div className="font-medium">{status.title}</div>
            <div className="text-sm text-muted-foreground">{status.line}</div>
          </div>
          {status.action}
        </div>
      </Section>
      <Section title="官方资源" description="链接将在系统浏览器中打开。">
        <div className="grid grid-cols-2 gap-3">
          {[
            { title: "官方网站", line: "了解 NolvaAI 产品与最新动态", url: WEBSITE_URL },
            { title: "帮助文档", line: "查看使用指南与常见问题", url: DOCS_URL },
          ].map((link) => (
            <button
              key={link.title}
              type="button"
              onClick={() => openExternal(link.url)}
              className="flex items-start justify-between rounded-lg border border-border p-3 text-left hover:bg-muted"
            >
              <div>
                <div className="font-medium">{link.title}</div>
                <div className="text-xs text-muted-foreground">{link.line}</div>
                <div className="mt-1 text-xs text-brand">{hostOf(link.url)}</div>
              </div>
              <ExternalLink className="size-4 text-muted-foreground" />
            </button>
          ))}
        </div>
      </Section>
    </div>
  );
}
