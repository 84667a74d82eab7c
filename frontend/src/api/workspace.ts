import { apiRequest } from "./request";
import type { Connection, Identity, RuleSet, SyncRecord } from "./records";

export interface WorkspaceAnswer {
  identity?: Identity;
  connections?: Connection[] | null;
  history?: SyncRecord[] | null;
  ruleSets?: RuleSet[] | null;
}

export function fetchWorkspace(): Promise<WorkspaceAnswer> {
  return apiRequest<WorkspaceAnswer>("/workspace");
}
