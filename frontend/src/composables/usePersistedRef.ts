import { ref, watch, type Ref } from "vue";
import { readStored, writeStored, type KeyValueStore } from "../kit/storage";

// A ref read from browser storage at start and written back on every change.
export function usePersistedRef<T>(
  storage: KeyValueStore | null,
  key: string,
  parse: (stored: string | null) => T,
  format: (value: T) => string,
): Ref<T> {
  const value = ref(parse(readStored(storage, key))) as Ref<T>;
  watch(value, (now) => writeStored(storage, key, format(now)), { flush: "sync" });
  return value;
}
