import { useEffect } from "react";
import { ConfirmDangerHost } from "@/components/ConfirmDangerHost";
import { wsClient } from "@/lib/wsClient";
import { useAuth } from "@/stores/useAuth";
import { DisconnectBanner } from "./DisconnectBanner";
import { ensureChatEventStream } from "@/stores/chatEventStream";
import { useAgentNotifications } from "@/stores/useAgentNotifications";
import { useInbox } from "@/stores/useInbox";
import { useResources } from "@/stores/useResources";

/**
 * The main window's root: opens the event stream and reads the sign-in state on
 * mount, closes the stream on unmount. The stores of later modules (chat, agents,
 * inbox, approvals ...) attach their `initWs` here as they are added.
 */
export function MainRoot({ children }: { children: React.ReactNode }) {
  useEffect(() => {
    wsClient.connect();
    ensureChatEventStream();
    // Lease events collect from the start, so the resource monitor has them when opened.
    const stopResourceEvents = useResources.getState().initWs();
    // Inbox items and the unread count stay current on every page (the event centre's badges).
    const stopInboxEvents = useInbox.getState().initWs();
    const stopAgentNotifications = useAgentNotifications.getState().initWs();
    void useAuth.getState().init();
    return () => {
      stopResourceEvents();
      stopInboxEvents();
      stopAgentNotifications();
      wsClient.disconnect();
    };
  }, []);
  return (
    <>
      {children}
      <DisconnectBanner />
      <ConfirmDangerHost />
    </>
  );
}

export type WindowKind = "main" | "agent-stage" | "browser-popout";

/** Which window this page is, told by the fragment it was opened on. */
export function windowKindOf(hash: string): WindowKind {
  if (hash.startsWith("#/browser-popout")) return "browser-popout";
  if (hash.startsWith("#/agent-stage")) return "agent-stage";
  return "main";
}
