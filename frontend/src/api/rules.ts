import { apiRequest } from "./request";
import type { RuleMapping, RuleSet } from "./records";

// `previousRule`: the rule set as it was when opened, by which the service sees a concurrent change.
export async function postRuleSet(ruleSet: RuleSet, previousRule: RuleSet | null): Promise<void> {
  await apiRequest("/rules", { method: "POST", body: { ...ruleSet, previousRule } });
}

export async function deleteRuleSet(id: string): Promise<void> {
  await apiRequest("/rules/" + encodeURIComponent(id), { method: "DELETE" });
}

export interface RuleCoverageEntry {
  sourceType: string;
  sourceStatus?: string;
  catalogSchema?: string;
}

export interface RuleCoverage {
  sourceEngine: string;
  targetEngine: string;
  entries?: RuleCoverageEntry[] | null;
  recommendations?: RuleMapping[] | null;
  commonTypes?: string[] | null;
}

export interface TypeShape {
  integerDigits: number;
  fractionalDigits: number;
}

export interface RuleTrialResult {
  sourceType: string;
  targetType?: string;
  match?: string;
  mapping?: RuleMapping;
  basis?: string;
  available: boolean;
  reason?: string;
  sourceShape?: TypeShape;
  targetShape?: TypeShape;
}

export interface RuleExampleGroup {
  sourceType: string;
  examples?: RuleTrialResult[] | null;
}

export interface LearningBaselineRequest {
  sourceEngine: string;
  targetEngine: string;
  sourceVersion: string;
  targetVersion: string;
  sourceMode: string;
  targetMode: string;
  pairs: { sourceType: string; targetType: string }[];
}

const ruleUrl = (id: string) => "/rules/" + encodeURIComponent(id);

export function fetchRuleCoverage(id: string, signal?: AbortSignal): Promise<RuleCoverage> {
  return apiRequest<RuleCoverage>(ruleUrl(id) + "/coverage", { signal });
}

export async function fetchRuleExamples(id: string, signal?: AbortSignal): Promise<RuleExampleGroup[]> {
  const answer = await apiRequest<{ groups?: RuleExampleGroup[] | null }>(ruleUrl(id) + "/examples", { signal });
  return answer.groups ?? [];
}

export function postRuleTrial(rule: RuleSet, sourceType: string, signal?: AbortSignal): Promise<RuleTrialResult> {
  return apiRequest<RuleTrialResult>("/rules/trial", {
    method: "POST",
    body: { ruleId: rule.id, builtIn: rule.builtIn, sourceType: sourceType.trim(), rule },
    signal,
  });
}

// The answer is checked by the caller against the pairs it sent.
export function postLearningBaseline(body: LearningBaselineRequest, signal?: AbortSignal): Promise<unknown> {
  return apiRequest<unknown>("/rules/learning-baseline", { method: "POST", body, signal });
}
