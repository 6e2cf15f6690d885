// Confirmation of destructive actions. One host (mounted by the main window's root)
// shows the requests one after the other; without a host every request is refused.

export interface ConfirmDangerRequest {
  title: string;
  description?: string;
  confirmText?: string;
  cancelText?: string;
}

export interface PendingConfirm extends ConfirmDangerRequest {
  resolve: (ok: boolean) => void;
}

type HostListener = (current: PendingConfirm | null) => void;

const queue: PendingConfirm[] = [];
let host: HostListener | null = null;

function showNext() {
  host?.(queue[0] ?? null);
}

export function confirmDanger(request: ConfirmDangerRequest): Promise<boolean> {
  if (!host) {
    console.warn("[confirmDanger] confirmation host is not mounted; destructive action cancelled");
    return Promise.resolve(false);
  }
  return new Promise<boolean>((resolve) => {
    queue.push({ ...request, resolve });
    if (queue.length === 1) showNext();
  });
}

/** Called by the host with the answer to the request it shows; a second answer to the same request is ignored. */
export function answerConfirm(request: PendingConfirm, ok: boolean) {
  if (queue[0] !== request) return;
  queue.shift();
  request.resolve(ok);
  showNext();
}

/** Registers the host; returns the removal, which cancels whatever still waits. */
export function registerConfirmHost(listener: HostListener): () => void {
  host = listener;
  showNext();
  return () => {
    if (host !== listener) return;
    host = null;
    const waiting = queue.splice(0);
    waiting.forEach((p) => p.resolve(false));
  };
}
