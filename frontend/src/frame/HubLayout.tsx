import type { LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import { SideNavFrame, type SideNavItem } from "./SideNavFrame";

/** The side-navigation frame of a module hub (browser, ERPNext, automation). */
export function HubLayout(props: {
  title: string;
  icon?: LucideIcon;
  items: SideNavItem[];
  footer?: ReactNode;
  contentMaxWidth?: number;
  scrollKeyPrefix: string;
  outletOwnsScroll?: boolean;
}) {
  const t = props.title;
  return (
    <SideNavFrame
      {...props}
      navLabel={`${t}导航`}
      openLabel={`打开${t}导航`}
      closeLabel={`关闭${t}导航`}
      backdropLabel={`点击空白区域关闭${t}导航`}
    />
  );
}
