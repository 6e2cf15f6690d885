import { useEffect } from "react";
import { Button } from "@/components/ui/button";
import { Switch } from "@/components/ui/misc";
import { useConfig } from "@/stores/useConfig";
import { type SectionName, sectionPatch, sectionValue } from "./configSections";
import { PageHeader, Section } from "./parts";

const LANGUAGES = [
  ["zh-CN", "简体中文"],
  ["en", "English"],
  ["ja", "日本語"],
] as const;

function SwitchRow({ label, hint, checked, onChange }: { label: string; hint: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <div className="flex items-center justify-between gap-4 py-2">
      <div>
        <div className="text-sm font-medium">{label}</div>
        <div className="text-xs text-muted-foreground">{hint}</div>
      </div>
      <Switch aria-label={label} checked={checked} onCheckedChange={onChange} />
    </div>
  );
}

export default function GeneralSettings() {
  const config = useConfig((s) => s.config);
  const loading = useConfig((s) => s.loading);
  useEffect(() => {
    const { config: loaded, loading: busy, loadConfig } = useConfig.getState();
    if (!loaded && !busy) void loadConfig();
  }, []);
  if (loading && !config) return <div className="py-8 text-center text-sm text-muted-foreground">加载中...</div>;

  const write = (section: SectionName, field: string, value: unknown) =>
    void useConfig.getState().updateConfig(sectionPatch(config, section, field, value));
  const language = sectionValue<string>(config, "general", "language");

  return (
    <div>
      <PageHeader title="通用设置" />
      <Section title="语言" description="设置应用界面语言">
        <div className="flex gap-2">
          {LANGUAGES.map(([value, label]) => (
            <Button key={value} variant={language === value ? "default" : "outline"} aria-pressed={language === value} onClick={() => write("general", "language", value)}>
              {label}
            </Button>
          ))}
        </div>
      </Section>
      <Section title="启动" description="应用启动行为配置">
        <SwitchRow label="开机自启动" hint="系统启动时自动打开 NolvaAI" checked={!!sectionValue(config, "general", "autoStart")} onChange={(v) => write("general", "autoStart", v)} />
        <SwitchRow label="启动时最小化" hint="启动后最小化到系统托盘" checked={!!sectionValue(config, "general", "minimizeOnStart")} onChange={(v) => write("general", "minimizeOnStart", v)} />
        <SwitchRow
          label="自动恢复 Agent"
          hint="启动时恢复之前运行中的 Agent"
          checked={!!sectionValue(config, "general", "restoreAgentsOnStart")}
          onChange={(v) => write("general", "restoreAgentsOnStart", v)}
        />
      </Section>
      <Section title="AI 对话" description="对话行为配置">
        <SwitchRow label="工具调用审批模式" hint="Agent 执行写操作前需要你手动审批" checked={!!sectionValue(config, "chat", "approveMode")} onChange={(v) => write("chat", "approveMode", v)} />
      </Section>
      <Section title="自动回复" description="谁来回找上门的人">
        <SwitchRow
          label="让 Agent 自动回复客户消息"
          hint="关着时消息只提醒你，不会自动应答。打开后还能在每条会话上单独切回人工。"
          checked={!!sectionValue(config, "autoReply", "enabled")}
          onChange={(v) => write("autoReply", "enabled", v)}
        />
      </Section>
    </div>
  );
}
