// Defaults of the configuration sections the general settings write, and the
// whole-section patch every control sends.

export const SECTION_DEFAULTS = {
  general: { theme: "system", language: "zh-CN", autoStart: false, minimizeOnStart: false, restoreAgentsOnStart: true },
  chat: { maxTurns: 10, approveMode: false },
  autoReply: { enabled: false },
} as const;

export type SectionName = keyof typeof SECTION_DEFAULTS;

/** The patch holding one whole section: the current one (or the defaults) with one field changed. */
export function sectionPatch(config: Record<string, unknown> | null, section: SectionName, field: string, value: unknown) {
  const current = config?.[section];
  const base = current && typeof current === "object" ? (current as Record<string, unknown>) : SECTION_DEFAULTS[section];
  return { [section]: { ...base, [field]: value } };
}

export function sectionValue<T>(config: Record<string, unknown> | null, section: SectionName, field: string): T {
  const current = config?.[section] as Record<string, unknown> | undefined;
  const value = current?.[field];
  return (value === undefined ? (SECTION_DEFAULTS[section] as Record<string, unknown>)[field] : value) as T;
}

export const FRONTEND_VERSION = "0.2.2";
