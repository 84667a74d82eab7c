import { defineAsyncComponent } from "vue";

// The tab strip is fetched the first time a page shows it.
export const AsyncWorkTabs = defineAsyncComponent(() => import("./WorkTabs.vue"));
