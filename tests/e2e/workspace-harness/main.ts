// The difference workspace over a small compared plan; "?kind=data" shows a data sync.
import { createApp, h, reactive } from "vue";
import DifferenceWorkspace from "../../../frontend/src/pages/sync/DifferenceWorkspace.vue";
import { createDifferenceWorkspace, type DifferenceInput } from "../../../frontend/src/pages/sync/differenceWorkspace";
import { dataPlan, structurePlan } from "../../../frontend/src/pages/sync/planFixture.test-data";
import { applyKitGlyphs } from "../../../frontend/src/kit/icons";
import "../../../frontend/src/styles/base.css";
import "../../../frontend/src/styles/kit.css";

applyKitGlyphs(document.documentElement);

const kind = new URLSearchParams(location.search).get("kind") === "data" ? "data" : "structure";
const input = reactive<DifferenceInput>({
  kind,
  tables: kind === "data" ? dataPlan() : structurePlan(),
  crossEngine: true,
  target: { engine: "KingbaseES", mode: "PG" },
  targetLabel: "金仓 / app.public",
  ruleReady: true,
  running: false,
  comparing: false,
  keptFields: [],
});
const workspace = createDifferenceWorkspace(input);
(window as unknown as Record<string, unknown>).harness = { input, workspace };

createApp({ render: () => h(DifferenceWorkspace, { workspace }) }).mount("#app");
