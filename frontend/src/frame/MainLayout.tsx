import { Suspense, useEffect } from "react";
import { Outlet, useLocation } from "react-router";
import { Skeleton } from "@/components/ui/misc";
import { syncTabWithPath } from "@/stores/useTabs";
import { CHUNK_RELOAD_FLAG, ChunkErrorBoundary } from "./ChunkErrorBoundary";
import { ModuleTabs } from "./ModuleTabs";
import { TopBar } from "./TopBar";

function PageSkeleton() {
  return (
    <div className="flex flex-col gap-3 p-6" aria-busy="true">
      <Skeleton className="h-8 w-1/3" />
      <Skeleton className="h-24 w-full" />
      <Skeleton className="h-24 w-full" />
    </div>
  );
}

/** Top bar, module tabs and the content area. */
export function MainLayout() {
  const location = useLocation();
  useEffect(() => {
    // A layout that mounted means the chunks load again: a later failure may reload once more.
    try {
      sessionStorage.removeItem(CHUNK_RELOAD_FLAG);
    } catch {
      // Nothing to clear.
    }
  }, []);
  useEffect(() => {
    syncTabWithPath(location.pathname + location.search);
  }, [location.pathname, location.search]);
  return (
    <div className="flex h-screen flex-col bg-background text-foreground">
      <TopBar />
      <ModuleTabs />
      <main className="min-h-0 flex-1 overflow-auto">
        <ChunkErrorBoundary key={location.pathname}>
          <Suspense fallback={<PageSkeleton />}>
            <Outlet />
          </Suspense>
        </ChunkErrorBoundary>
      </main>
    </div>
  );
}
