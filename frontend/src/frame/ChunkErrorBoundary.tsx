import { Component, type ErrorInfo, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { pageControl } from "@/stores/useAuth";

export const CHUNK_RELOAD_FLAG = "__chunk_reload_done__";

const CHUNK_ERRORS = [
  /Failed to fetch dynamically imported module/i,
  /error loading dynamically imported module/i,
  /Importing a module script failed/i,
  /Loading chunk \S+ failed/i,
];

export const isChunkLoadError = (err: unknown) => {
  const text = err instanceof Error ? err.message : String(err);
  return CHUNK_ERRORS.some((re) => re.test(text));
};

function readFlag(): string | null {
  try {
    return sessionStorage.getItem(CHUNK_RELOAD_FLAG);
  } catch {
    return null;
  }
}

/** One automatic reload for a page chunk that failed to load; otherwise an error panel. */
export class ChunkErrorBoundary extends Component<{ children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };

  static getDerivedStateFromError(error: Error) {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("[ErrorBoundary]", error, info.componentStack);
    if (isChunkLoadError(error) && !readFlag()) {
      try {
        sessionStorage.setItem(CHUNK_RELOAD_FLAG, "1");
      } catch {
        // Without session storage the panel below is the answer.
        return;
      }
      pageControl.reload();
    }
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center" role="alert">
        <div className="flex size-10 items-center justify-center rounded-full bg-destructive/10 text-xl font-bold text-destructive">!</div>
        <h2 className="text-lg font-semibold">页面加载出错</h2>
        <p className="max-w-md text-sm text-muted-foreground">{error.message}</p>
        <Button
          onClick={() => {
            this.setState({ error: null });
            window.location.hash = "#/";
            pageControl.reload();
          }}
        >
          返回首页
        </Button>
      </div>
    );
  }
}
