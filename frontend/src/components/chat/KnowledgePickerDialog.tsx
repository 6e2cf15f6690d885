// Choosing knowledge-vault files as attachments. The knowledge base is not part of this
// build yet, so the dialog says so plainly instead of showing an empty list.
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import type { VaultFilePick } from "@/stores/useChatAttachments";

export interface KnowledgePickerDialogProps {
  open: boolean;
  onClose: () => void;
  onPick?: (files: VaultFilePick[]) => void;
  pickedVaultIds?: string[];
}

export function KnowledgePickerDialog({ open, onClose }: KnowledgePickerDialogProps) {
  return (
    <Dialog open={open} onOpenChange={(v) => !v && onClose()}>
      <DialogContent className="max-w-[min(820px,92vw)]">
        <DialogHeader>
          <DialogTitle>从知识库选择</DialogTitle>
          <DialogDescription>选中后会作为「来自知识库」的附件传给 AI；不会重复上传 / 入队。</DialogDescription>
        </DialogHeader>
        <div className="py-10 text-center text-sm text-muted-foreground">知识库在当前版本中暂不可用，暂时无法从知识库选择文件。</div>
        <DialogFooter>
          <button type="button" onClick={onClose} className="h-8 rounded-md border border-border px-3 text-sm hover:bg-muted">
            取消
          </button>
          <button type="button" disabled className="h-8 rounded-md bg-brand px-3 text-sm text-white opacity-50">
            添加到附件
          </button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
