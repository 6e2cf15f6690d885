import "fake-indexeddb/auto";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, expect, it } from "vitest";
import { ChatComposer } from "@/components/chat/ChatComposer";
import { usePendingAttachments } from "@/stores/useChatAttachments";
import { loadDraft } from "@/stores/useChatCache";
import { fakeFetch, json } from "../helpers";

afterEach(cleanup);

it("restores unsent text and attachments after switching away and back", async () => {
  fakeFetch(() => json(200, { mode: "ask" }));
  const view = (id: string) => (
    <MemoryRouter>
      <ChatComposer conversationId={id} status="idle" externalApprovalCount={0} onLocalPaths={() => {}} onPreview={() => {}} onCancel={() => {}} />
    </MemoryRouter>
  );
  const { rerender } = render(view("d1"));
  const field = () => screen.getByLabelText("消息输入框") as HTMLTextAreaElement;
  // The composer's own read of the draft was queued first; once ours answers, its
  // answer has been applied too (no guess at how long that takes).
  await act(async () => void (await loadDraft("d1")));
  fireEvent.change(field(), { target: { value: "还没写完" } });
  act(() => usePendingAttachments.getState().addPasted({ id: "p1", text: "粘贴的长文本", addedAt: 1 }));
  // Idle past the save delay, until the draft is stored.
  await waitFor(async () => expect((await loadDraft("d1"))?.text).toBe("还没写完"), { timeout: 10000 });
  rerender(view("d2"));
  await waitFor(() => expect(field().value).toBe(""), { timeout: 10000 });
  expect(usePendingAttachments.getState().pending).toEqual([]);
  rerender(view("d1"));
  await waitFor(() => expect(field().value).toBe("还没写完"), { timeout: 10000 });
  expect(usePendingAttachments.getState().pending.map((a) => a.text)).toEqual(["粘贴的长文本"]);
}, 30000);
