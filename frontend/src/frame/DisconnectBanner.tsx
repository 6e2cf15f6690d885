import { useEffect, useState } from "react";
import { wsClient } from "@/lib/wsClient";
import { isSignedInAndMounted, useAuth } from "@/stores/useAuth";

/** The red notice shown while a signed-in window has lost its event stream. */
export function DisconnectBanner() {
  const [connected, setConnected] = useState(true);
  const [retryIn, setRetryIn] = useState<number | null>(null);
  const signedIn = useAuth(isSignedInAndMounted);
  useEffect(
    () =>
      wsClient.subscribeMany([
        [
          "_connected",
          () => {
            setConnected(true);
            setRetryIn(null);
          },
        ],
        ["_disconnected", () => setConnected(false)],
        [
          "ConnectionStateChanged",
          (p: { state?: string; retry_in?: number }) => {
            setConnected(p?.state === "connected");
            setRetryIn(typeof p?.retry_in === "number" ? p.retry_in : null);
          },
        ],
      ]),
    [],
  );
  if (!signedIn || connected) return null;
  return (
    <div role="status" className="fixed bottom-4 left-1/2 z-50 -translate-x-1/2 rounded-md bg-destructive px-3 py-1.5 text-xs text-white shadow">
      连接已断开{retryIn !== null ? `，${retryIn}秒后重连` : "，正在重连..."}
    </div>
  );
}
