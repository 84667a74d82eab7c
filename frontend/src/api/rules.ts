import { apiRequest } from "./request";
import type { RuleSet } from "./records";

// `previousRule`: the rule set as it was when opened, by which the service sees a concurrent change.
export async function postRuleSet(ruleSet: RuleSet, previousRule: RuleSet | null): Promise<void> {
  await apiRequest("/rules", { method: "POST", body: { ...ruleSet, previousRule } });
}

export async function deleteRuleSet(id: string): Promise<void> {
  await apiRequest("/rules/" + encodeURIComponent(id), { method: "DELETE" });
}
