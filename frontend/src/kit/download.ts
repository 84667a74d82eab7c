// Hands a blob to the browser as a download under the given name.
export function browserDownload(name: string, blob: Blob): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The download starts asynchronously; releasing the URL at once could cancel it.
  setTimeout(() => URL.revokeObjectURL(url), 1500);
}
