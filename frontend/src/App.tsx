// The application module: the window root and the router, loaded after the API
// address is known.
import { lazy, Suspense } from "react";
import { createHashRouter, RouterProvider } from "react-router";
import { MainRoot, windowKindOf } from "./frame/AppRoot";
import { appRoutes } from "./frame/routes";

export { ApiError, apiClient, apiRequest, buildQuery, setUnauthorizedHandler } from "./lib/apiClient";
export { formatAgo, formatBytesOrDash, parseServerTime } from "./lib/formatters";

const Unavailable = lazy(() => import("@/pages/Unavailable"));

let router: ReturnType<typeof createHashRouter> | null = null;

export default function App() {
  const kind = windowKindOf(window.location.hash);
  if (kind !== "main")
    return (
      <Suspense>
        <Unavailable title={kind === "agent-stage" ? "Agent 舞台窗口" : "浏览器画面小窗"} />
      </Suspense>
    );
  router ??= createHashRouter(appRoutes);
  return (
    <MainRoot>
      <RouterProvider router={router} />
    </MainRoot>
  );
}
