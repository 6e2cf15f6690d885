import { Construction } from "lucide-react";
import { EmptyState } from "@/components/EmptyState";

/** What a route shows while its page is not part of this build. */
export default function Unavailable({ title }: { title: string }) {
  return (
    <EmptyState
      icon={Construction}
      title={`${title}尚未提供`}
      hint="此功能还没有包含在当前版本中。"
      className="h-full min-h-[320px]"
    />
  );
}
