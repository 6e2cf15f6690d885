import "fake-indexeddb/auto";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, expect, it } from "vitest";
import { ChatComposer } from "@/components/chat/ChatComposer";
import { usePendingAttachments } from "@/stores/useChatAttachments";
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
  await act(async () => void (await new Promise((r) => setTimeout(r, 30))));
  fireEvent.change(field(), { target: { value: "还没写完" } });
  act(() => usePendingAttachments.getState().addPasted({ id: "p1", text: "粘贴的长文本", addedAt: 1 }));
  await act(async () => void (await new Promise((r) => setTimeout(r, 900)))); // idle past the save delay
  rerender(view("d2"));
  await waitFor(() => expect(field().value).toBe(""));
  expect(usePendingAttachments.getState().pending).toEqual([]);
  rerender(view("d1"));
  await waitFor(() => expect(field().value).toBe("还没写完"));
  expect(usePendingAttachments.getState().pending.map((a) => a.text)).toEqual(["粘贴的长文本"]);
});
