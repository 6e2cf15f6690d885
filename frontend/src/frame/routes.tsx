// The route table: the only place that maps paths (inside the URL fragment) to pages.
import { lazy, type ReactNode } from "react";
import { Navigate, Outlet, type RouteObject, useLocation, useParams } from "react-router";
import { Gate } from "./Gate";
import { MainLayout } from "./MainLayout";
import { SettingsPage } from "./SettingsPage";
import { Workbench } from "./Workbench";

const Unavailable = lazy(() => import("@/pages/Unavailable"));
const SignInScreens = lazy(() => import("@/pages/auth/AuthPage"));
const ModelSettings = lazy(() => import("@/pages/settings/ModelSettings"));
const GeneralSettings = lazy(() => import("@/pages/settings/GeneralSettings"));
const AboutPage = lazy(() => import("@/pages/settings/AboutPage"));
const DataSettings = lazy(() => import("@/pages/settings/DataSettings"));
const CostDashboard = lazy(() => import("@/pages/settings/CostDashboard"));
const ResourcesPage = lazy(() => import("@/pages/center/ResourcesPage"));
const QueueMonitorPage = lazy(() => import("@/pages/center/QueueMonitorPage"));
const DispatchStreamPage = lazy(() => import("@/pages/center/DispatchStreamPage"));
const SchedulesPage = lazy(() => import("@/pages/automation/SchedulesPage"));
const EventCenterLayout = lazy(() => import("@/pages/center/EventCenterLayout"));
const InboxPage = lazy(() => import("@/pages/center/InboxPage"));
const NotificationCenterPage = lazy(() => import("@/pages/notifications/NotificationCenterPage"));

/** A page that is not part of this build yet: the honest placeholder, loaded on demand. */
const pending = (title: string): ReactNode => <Unavailable title={title} />;

/** Redirect that replaces the history entry and keeps the query and fragment. */
function KeepQueryRedirect({ to }: { to: string | ((params: Record<string, string | undefined>) => string) }) {
  const location = useLocation();
  const params = useParams();
  const target = typeof to === "function" ? to(params) : to;
  return <Navigate replace to={`${target}${location.search}${location.hash}`} />;
}

const redirect = (to: string) => <Navigate replace to={to} />;

export const appRoutes: RouteObject[] = [
  { path: "/auth/*", element: <SignInScreens /> },
  {
    path: "/",
    element: (
      <Gate signIn={<SignInScreens />}>
        <MainLayout />
      </Gate>
    ),
    children: [
      { index: true, element: <Workbench /> },
      { path: "home", element: redirect("/settings/account") },
      ...((ChatView) =>
        ["chat", "chat/:conversationId", "chat/project/:projectId"].map((path) => ({ path, element: <ChatView /> })))(
        lazy(() => import("@/pages/chat/ChatView")),
      ),
      { path: "conversations", element: pending("消息") },
      { path: "conversations/:id", element: pending("消息") },
      { path: "notifications", element: <NotificationCenterPage /> },
      { path: "wallet", element: redirect("/settings/wallet") },
      { path: "customers", element: redirect("/knowledge/customers") },
      { path: "agents", element: pending("Agent 管理") },
      { path: "tasks", element: redirect("/center/dispatches") },
      { path: "queue", element: redirect("/center/queue") },
      { path: "marketplace", element: pending("澜集") },
      { path: "marketplace/:id", element: pending("能力详情") },
      { path: "m/:ns", element: pending("模块列表") },
      { path: "m/:ns/:id", element: pending("模块详情") },
      { path: "playground", element: pending("调用测试") },
      { path: "playground/capability", element: redirect("/playground") },
      {
        path: "center",
        element: <EventCenterLayout />,
        children: [
          { index: true, element: <InboxPage /> },
          { path: "dispatches", element: <DispatchStreamPage /> },
          { path: "queue", element: <QueueMonitorPage /> },
          { path: "live", element: redirect("/agents") },
          { path: "resources", element: <ResourcesPage /> },
          { path: "schedules", element: redirect("/automation/tasks") },
        ],
      },
      { path: "inbox", element: redirect("/center") },
      {
        path: "automation",
        element: <Outlet />,
        children: [
          { index: true, element: redirect("tasks") },
          { path: "tasks", element: <SchedulesPage /> },
          { path: "pipelines/:id", element: pending("流程详情") },
          { path: "runs", element: pending("运行记录") },
          { path: "runtime", element: pending("运行时监控") },
          { path: "pipelines", element: redirect("/automation/tasks") },
          { path: "schedules", element: redirect("/automation/tasks") },
        ],
      },
      {
        path: "knowledge",
        element: <Outlet />,
        children: [
          { index: true, element: pending("知识库概览") },
          {
            path: "documents",
            element: <Outlet />,
            children: [
              { index: true, element: pending("文档库") },
              { path: "edit/:fileId", element: pending("文档编辑器") },
              { path: "data/:channelId", element: pending("数据表") },
            ],
          },
          { path: "customers", element: pending("客户档案") },
          { path: "jobs", element: pending("索引任务") },
          { path: "graph", element: pending("知识图谱") },
          { path: "query", element: pending("知识检索") },
          { path: "data", element: <KeepQueryRedirect to="/knowledge/documents" /> },
          {
            path: "data/:channelId",
            element: (
              <KeepQueryRedirect to={(p) => `/knowledge/documents/data/${encodeURIComponent(p.channelId ?? "")}`} />
            ),
          },
        ],
      },
      { path: "data/*", element: <KeepQueryRedirect to={(p) => `/knowledge/data${p["*"] ? `/${p["*"]}` : ""}`} /> },
      {
        path: "browser",
        element: <Outlet />,
        children: [
          { index: true, element: redirect("connection") },
          { path: "connection", element: pending("浏览器连接") },
          { path: "pipelines", element: redirect("/automation/tasks") },
          { path: "pipelines/:id", element: redirect("/automation/tasks") },
          { path: "recordings", element: pending("浏览器录制") },
          { path: "recordings/:id", element: pending("录制详情") },
          { path: "recordings/:id/synthesize", element: pending("录制合成") },
          { path: "site-maps", element: pending("站点地图") },
          { path: "site-maps/:domain", element: pending("站点地图详情") },
          { path: "vault", element: pending("浏览器归档") },
        ],
      },
      {
        path: "erpnext",
        element: <Outlet />,
        children: [
          { index: true, element: redirect("connection") },
          { path: "connection", element: pending("ERPNext 连接") },
          { path: "realtime", element: redirect("../data") },
          { path: "data", element: pending("ERPNext 数据") },
          { path: "notes", element: pending("ERPNext 笔记") },
        ],
      },
      { path: "iot", element: pending("物联感知") },
      {
        path: "settings",
        element: <SettingsPage />,
        children: [
          { index: true, element: redirect("account") },
          { path: "account", element: pending("账户和钱包") },
          { path: "wallet", element: redirect("/settings/account") },
          { path: "general", element: <GeneralSettings /> },
          { path: "models", element: <ModelSettings /> },
          { path: "cost", element: <CostDashboard /> },
          { path: "knowledge", element: pending("知识库设置") },
          { path: "data", element: <DataSettings /> },
          { path: "connectors", element: pending("连接器") },
          { path: "feedback", element: pending("用户反馈") },
          { path: "browser-bridge", element: redirect("/browser/connection") },
          ...["pipelines", "recordings", "site-maps"].map((prefix) => ({
            path: `${prefix}/*`,
            element: <KeepQueryRedirect to={(p) => `/browser/${prefix}${p["*"] ? `/${p["*"]}` : ""}`} />,
          })),
          { path: "vault", element: redirect("/browser/vault") },
          { path: "catalog", element: pending("Catalog 浏览器") },
          { path: "about", element: <AboutPage /> },
        ],
      },
      { path: "*", element: pending("此页面") },
    ],
  },
];
