import type { NodeKind } from "../../logic/catalogTree";

// Where a draft was opened: the node's scope, kind and label.
export interface DraftOrigin {
  connectionId: string;
  database: string;
  schema: string;
  kind: NodeKind;
  name: string;
}

export interface Draft {
  id: string;
  label: string;
  kind: "structure" | "data";
  dirty: boolean;
  saving: boolean;
  origin: DraftOrigin;
}
