import { useApprovals } from "./useApprovals";
import { useChat } from "./useChat";

let chatStreamWired = false;

/**
 * Subscribes the chat and approval stores to the event stream once per page load.
 * The application root calls it at start so that replies and approval requests are
 * followed on every page; the chat page calls it too, which is then a no-op.
 */
export function ensureChatEventStream() {
  if (chatStreamWired) return;
  chatStreamWired = true;
  useChat.getState().initWs();
  useApprovals.getState().initWs();
}
