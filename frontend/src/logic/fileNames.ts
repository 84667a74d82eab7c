// File names that every system the page may save on accepts, Windows included.
export function safeFileName(name: string, extension: string): string {
  // eslint-disable-next-line no-control-regex
  const replaced = name.replace(/[<>:"/\\|?*\u0000-\u001f]/g, "-");
  const trimmed = replaced.trim().replace(/[. ]+$/, "");
  if (trimmed.endsWith(extension)) return trimmed;
  return (trimmed || "Zarn") + extension;
}

// The names tried for a file in a folder that may already hold it: the name, then
// "stem (1).ext" up to "stem (99).ext".
export function candidateNames(name: string): string[] {
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const extension = dot > 0 ? name.slice(dot) : "";
  const names = [name];
  for (let n = 1; n <= 99; n++) names.push(stem + " (" + n + ")" + extension);
  return names;
}
