// Shapes shared by the chat store, the composer and the message list.

export type ChatRole = "user" | "assistant" | "system";
export type ToolCallStatus = "running" | "completed" | "error" | "pending_approval";

export interface ChatToolCall {
  callId: string;
  toolName: string;
  args: unknown;
  status: ToolCallStatus;
  output?: string;
  durationMs?: number;
}

export type MediaType = "image" | "video" | "audio" | "document";

export interface AttachedFile {
  localPath?: string;
  cosUrl: string;
  fileName: string;
  mimeType: string;
  isImage: boolean;
  dataUrl?: string;
  preview?: string;
  mediaType: MediaType;
  size?: number;
  addToKb: boolean;
  vaultFileId?: string;
  vaultDisplayPath?: string;
  vaultIngestJobId?: string;
  vaultImportError?: string;
}

export interface PastedText {
  id: string;
  text: string;
  lineCount: number;
  byteSize: number;
}

export interface ChatMessage {
  id: string;
  role: ChatRole;
  content: string;
  timestamp: string;
  thinkingText?: string;
  reasoningContent?: string;
  toolCalls?: ChatToolCall[];
  attachedFiles?: AttachedFile[];
  pastedTexts?: PastedText[];
  attachments?: unknown[];
  meta?: { duration_ms?: number; [k: string]: unknown };
  /**
   * "interrupted": the reply was cut short when the application ended mid-turn;
   * "stopped": the user stopped the turn (the content is what had streamed until then);
   * "failed": the turn failed (the content is the failure as shown to the user).
   */
  status?: "interrupted" | "stopped" | "failed";
}

export type TurnStatus = "idle" | "running" | "waiting_approval" | "completed" | "failed" | "cancelled";

export interface TurnState {
  turn: number;
  maxTurns: number;
  activity: string | null;
  startedAt: number;
}

export interface ConversationState {
  messages: ChatMessage[];
  oldestSeq: number | null;
  hasMore: boolean;
  isLoadingOlder: boolean;
  /**
   * Set when the list cap dropped messages since the last history load: `oldestSeq`
   * then no longer borders the kept messages, so the next older page starts with a
   * fresh load of the newest page.
   */
  trimmed: boolean;
  status: TurnStatus;
  streamingText: string;
  thinkingText: string;
  reasoningText: string;
  errorMessage: string | null;
  /** When the failed turn's model may be tried again (epoch ms), while it rests after a failure. */
  retryAt: number | null;
  externalApprovalCount: number;
  turnState: TurnState | null;
  narrationStuck: { snippet: string; triggerKeyword: string } | null;
}

export interface ConversationSummary {
  id: string;
  title?: string | null;
  projectId?: string | null;
  updatedAt?: number | string | null;
  [k: string]: unknown;
}

export type PendingMediaType = MediaType | "pasted";

export interface PendingAttachment {
  id: string;
  fileName: string;
  mimeType: string;
  mediaType: PendingMediaType;
  status: "registering" | "done" | "error";
  addedAt: number;
  localPath?: string;
  url?: string;
  size?: number;
  dataUrl?: string;
  preview?: string;
  text?: string;
  error?: string;
  addToKb?: boolean;
  vaultFileId?: string;
  vaultDisplayPath?: string;
}

export const DRAFT_KEY = "__draft__";

/** The turn fields of a conversation with no turn going on. */
export const IDLE_TURN = {
  status: "idle",
  streamingText: "",
  thinkingText: "",
  reasoningText: "",
  errorMessage: null,
  retryAt: null,
  externalApprovalCount: 0,
  turnState: null,
  narrationStuck: null,
} as const satisfies Partial<ConversationState>;

export function freshConversationState(): ConversationState {
  return { messages: [], oldestSeq: null, hasMore: false, isLoadingOlder: false, trimmed: false, ...IDLE_TURN };
}

/** Line count (line breaks plus one) and UTF-8 size of a pasted text. */
export function pastedMeasure(text: string): { lineCount: number; byteSize: number } {
  return { lineCount: text.split("\n").length, byteSize: new TextEncoder().encode(text).length };
}
