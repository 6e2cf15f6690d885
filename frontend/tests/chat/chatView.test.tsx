import { cleanup, render, screen } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetApiConfigForTests } from "@/lib/baseUrl";
import ChatView, { paneLayout } from "@/pages/chat/ChatView";
import { useProjects } from "@/pages/chat/projects";
import { useChat } from "@/stores/useChat";
import { fakeFetch, json } from "../helpers";

function renderAt(path: string) {
  const router = createMemoryRouter(
    [
      { path: "/chat", element: <ChatView /> },
      { path: "/chat/:conversationId", element: <ChatView /> },
    ],
    { initialEntries: [path] },
  );
  return render(<RouterProvider router={router} />);
}

beforeEach(() => {
  resetApiConfigForTests(9, "t");
  useChat.setState({ conversations: [], conversationStates: {}, draftProjectId: null });
  useProjects.setState({ projects: [], loaded: false });
  localStorage.clear();
});
afterEach(cleanup);

const project = (id: string, name: string, sortKey: number) => ({ id, name, status: "active", sortKey, createdAt: "2026-01-01T00:00:00Z" });

describe("chat page", () => {
  it("starts a new conversation in the project used last", async () => {
    localStorage.setItem("chat:lastProjectId", "p2");
    fakeFetch((url) => json(200, url.includes("/api/projects") ? [project("p1", "甲", 0), project("p2", "乙", 1), project("p3", "丙", 2)] : []));
    renderAt("/chat");
    expect(await screen.findByTitle("点击切换项目")).toBeTruthy();
    expect(screen.getByTitle("点击切换项目").textContent).toBe("乙");
    expect(useChat.getState().draftProjectId).toBe("p2");
  });

  it("asks for a first project when there is none", async () => {
    fakeFetch(() => json(200, []));
    renderAt("/chat");
    expect(await screen.findByText("创建你的第一个项目")).toBeTruthy();
  });

  it("says once that there is no conversation yet, not under every project as well", async () => {
    fakeFetch((url) => json(200, url.includes("/api/projects") ? [project("p1", "甲", 0), project("p2", "乙", 1)] : []));
    renderAt("/chat");
    expect(await screen.findByRole("button", { name: "乙" })).toBeTruthy();
    expect(screen.getAllByText("还没有会话")).toHaveLength(1);
  });

  it("shares the width: folds the list for a preview at 1200 px, draws it over the conversation at 900 px", () => {
    expect(paneLayout(1200, 260, false, "preview", 620)).toEqual({ foldList: true, overlay: false, paneWidth: 620 });
    expect(paneLayout(900, 260, false, "preview", 620)).toMatchObject({ foldList: false, overlay: true });
    expect(paneLayout(1600, 260, false, "preview", 620)).toMatchObject({ foldList: false, overlay: false });
  });
});
