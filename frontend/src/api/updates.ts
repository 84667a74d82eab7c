// One release file of a verified manifest.
export interface Artifact {
  kind: string;
  os: string;
  arch: string;
  minOS?: string;
  filename: string;
  path: string;
  sha256: string;
  size: number;
}

// The `available` record of GET /updates?check=1: a verified newer release.
export interface AvailableUpdate {
  version: string;
  sequence: number;
  artifact: Artifact;
}

export interface UpdateStatusAnswer {
  configured?: boolean;
  online?: boolean;
  canInstall?: boolean;
  serverMaintenance?: boolean;
  currentVersion?: string;
  available?: AvailableUpdate | null;
}

export async function fetchUpdateStatus(): Promise<UpdateStatusAnswer> {
  const response = await fetch("/api/v1/updates?check=1", {
    headers: { Accept: "application/json" },
    credentials: "same-origin",
  });
  if (!response.ok) throw new Error("HTTP " + response.status);
  return (await response.json()) as UpdateStatusAnswer;
}
