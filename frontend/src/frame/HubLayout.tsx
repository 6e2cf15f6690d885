import { type FrameProps, SideNavFrame } from "./SideNavFrame";

/** The side-navigation frame of a module hub (browser, ERPNext, automation). */
export function HubLayout(props: FrameProps) {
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
