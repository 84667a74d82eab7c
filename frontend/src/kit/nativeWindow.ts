// Messages to the desktop window: the WebView2 channel where it exists, else a script
// message handler named "external"; in a plain browser nothing is sent.
export function postWindowMessage(text: string): boolean {
  const webview = window.chrome?.webview;
  if (webview) {
    webview.postMessage(text);
    return true;
  }
  const external = window.webkit?.messageHandlers?.external;
  if (external) {
    external.postMessage(text);
    return true;
  }
  return false;
}

// Inside a desktop window (its message channel is there from the first script on).
export function inDesktopWindow(): boolean {
  return Boolean(window.chrome?.webview ?? window.webkit?.messageHandlers?.external);
}

// The desktop shell's own message that starts moving the window from the last mouse press.
export const SHELL_DRAG_MESSAGE = "zarn:shell:drag";

export function supportsAppRegion(): boolean {
  if (typeof CSS === "undefined" || typeof CSS.supports !== "function") return false;
  return CSS.supports("app-region", "drag") || CSS.supports("-webkit-app-region", "drag");
}

export function readNativeWindow(): ZarnNativeWindow | null {
  const value = window.zarnNativeWindow;
  if (!value || typeof value.platform !== "string") return null;
  return { platform: value.platform, maximized: value.maximized === true };
}
