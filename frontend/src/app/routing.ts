import type { IconName } from "../kit/icons";
import type { Page } from "../stores/workspace";

export interface PageEntry {
  page: Page;
  label: string;
  icon: IconName;
}

export const pages: PageEntry[] = [
  { page: "sync", label: "同步", icon: "sync" },
  { page: "versions", label: "版本", icon: "versions" },
  { page: "rules", label: "规则", icon: "rules" },
  { page: "settings", label: "设置", icon: "settings" },
];

export function pageEntry(page: Page): PageEntry {
  return pages.find((p) => p.page === page) ?? pages[0]!;
}

// "#/rules" and "#rules" name the rules page; anything unknown is the sync page.
export function pageFromHash(hash: string): Page {
  const name = hash.replace(/^#/, "").replace(/^\//, "");
  return pages.find((p) => p.page === name)?.page ?? "sync";
}

export function hashMatches(href: string, page: Page): boolean {
  return href.endsWith("#/" + page);
}
