import { ref, watch, type Ref } from "vue";
import { fetchUpdateStatus, type AvailableUpdate, type UpdateStatusAnswer } from "../api/updates";
import { usePersistedRef } from "../composables/usePersistedRef";
import { browserStorage, type KeyValueStore } from "../kit/storage";

export const CHECK_AUTOMATICALLY_KEY = "zarn.updates.check-automatically";
export const CHECK_INTERVAL_MS = 86_400_000;

export type UpdateCheck = () => Promise<UpdateStatusAnswer>;

export interface UpdatePreference {
  checkAutomatically: Ref<boolean>;
  availableUpdate: Ref<AvailableUpdate | null>;
  startUpdateWatcher(): () => void;
}

export function createUpdatePreference(storage: KeyValueStore | null, check: UpdateCheck): UpdatePreference {
  const checkAutomatically = usePersistedRef(
    storage,
    CHECK_AUTOMATICALLY_KEY,
    (stored) => stored === "true",
    (on) => (on ? "true" : "false"),
  );
  const availableUpdate = ref<AvailableUpdate | null>(null);

  async function runCheck() {
    if (!checkAutomatically.value) return;
    try {
      const answer = await check();
      availableUpdate.value = answer.available ?? null;
    } catch {
      // an unreachable or failing service leaves the last answer in place
    }
  }

  function startUpdateWatcher(): () => void {
    void runCheck();
    const stopWatch = watch(checkAutomatically, () => void runCheck());
    const timer = setInterval(() => void runCheck(), CHECK_INTERVAL_MS);
    return () => {
      stopWatch();
      clearInterval(timer);
    };
  }

  return { checkAutomatically, availableUpdate, startUpdateWatcher };
}

let shared: UpdatePreference | null = null;

// The page's one update preference, made on first use.
export function useUpdatePreference(): UpdatePreference {
  if (!shared) shared = createUpdatePreference(browserStorage(), fetchUpdateStatus);
  return shared;
}
