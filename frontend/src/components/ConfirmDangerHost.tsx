import { useEffect, useState } from "react";
import { answerConfirm, type PendingConfirm, registerConfirmHost } from "@/lib/confirmDanger";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "./ui/alert-dialog";
import { buttonVariants } from "./ui/button";

/** The one host of destructive-action confirmations. */
export function ConfirmDangerHost() {
  const [current, setCurrent] = useState<PendingConfirm | null>(null);
  useEffect(() => registerConfirmHost(setCurrent), []);
  return (
    <AlertDialog open={!!current} onOpenChange={(open) => !open && current && answerConfirm(current, false)}>
      {current && (
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>{current.title}</AlertDialogTitle>
            {current.description && <AlertDialogDescription>{current.description}</AlertDialogDescription>}
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel onClick={() => answerConfirm(current, false)}>{current.cancelText ?? "取消"}</AlertDialogCancel>
            <AlertDialogAction className={buttonVariants({ variant: "destructive" })} onClick={() => answerConfirm(current, true)}>
              {current.confirmText ?? "删除"}
            </AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      )}
    </AlertDialog>
  );
}
