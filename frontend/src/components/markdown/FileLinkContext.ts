import { createContext } from "react";
import type { PreviewTarget } from "@/components/chat/previewTypes";

/** Which file names of the current conversation the renderer can turn into preview chips. */
export interface FileLinkContextValue {
  textNames: string[];
  codeNames: string[];
  resolve: (name: string) => PreviewTarget | null | undefined;
  onPreview: (target: PreviewTarget) => void;
}

export const FileLinkContext = createContext<FileLinkContextValue | null>(null);
