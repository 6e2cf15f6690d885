/** What every file-opening control hands to the preview pane. */
export interface PreviewTarget {
  type: "image" | "file" | "pasted";
  title: string;
  imageUrl?: string;
  content?: string;
  fileUrl?: string;
  mimeType?: string;
  wsFile?: { taskId: string; key: string; version: number };
  projectFile?: { projectId: string; rel: string };
}
