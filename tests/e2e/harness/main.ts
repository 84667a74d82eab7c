// A page holding one WorkTabs strip whose parent keeps `active` and removes closed tabs,
// and the themed inputs.
import { createApp, defineComponent, h, ref } from "vue";
import { NButton, NCheckbox, NSelect } from "naive-ui";
import WorkTabs from "../../../frontend/src/kit/WorkTabs.vue";
import ThemedInput from "../../../frontend/src/kit/ThemedInput.vue";
import ThemedSelect from "../../../frontend/src/kit/ThemedSelect.vue";
import ThemedPagination from "../../../frontend/src/kit/ThemedPagination.vue";
import { applyKitGlyphs } from "../../../frontend/src/kit/icons";
import "../../../frontend/src/styles/base.css";
import "../../../frontend/src/styles/kit.css";

applyKitGlyphs(document.documentElement);

const Harness = defineComponent({
  setup() {
    const tabs = ref([
      { id: "a", label: "第一个很长很长很长很长很长很长很长很长很长很长的标签", closable: false },
      { id: "b", label: "第二", closable: true },
      { id: "c", label: "第三个标签也相当长相当长相当长相当长相当长", closable: true },
      { id: "d", label: "第四", closable: true },
    ]);
    const active = ref("a");
    const closed = ref<string[]>([]);
    function close(id: string) {
      closed.value.push(id);
      const index = tabs.value.findIndex((t) => t.id === id);
      tabs.value.splice(index, 1);
      if (active.value === id) active.value = tabs.value[Math.max(0, index - 1)].id;
    }
    const password = ref("secret");
    const input = ref<InstanceType<typeof ThemedInput> | null>(null);
    const choice = ref("a");
    (window as unknown as Record<string, unknown>).harness = { tabs, active, closed, input };
    return () =>
      h("div", { style: "width: 100%" }, [
        h(WorkTabs, {
          tabs: tabs.value,
          active: active.value,
          label: "打开的表",
          idPrefix: "t",
          "onUpdate:active": (id: string) => (active.value = id),
          onClose: close,
        }),
        h("div", { id: "inputs", style: "width: 300px; padding: 8px" }, [
          h(ThemedInput, {
            ref: input,
            type: "password",
            showPasswordOn: "click",
            value: password.value,
            "onUpdate:value": (v: string) => (password.value = v),
          }),
          h(ThemedSelect, { value: choice.value, options: [{ label: "甲", value: "a" }] }),
          h(ThemedPagination, { page: 5, pageCount: 20, pageSlot: 7 }),
        ]),
        // The kit's own glyphs, which take the icon set's drawings through the root's properties.
        h("div", { id: "kit-glyphs", style: "padding: 8px" }, [
          h(NCheckbox, { checked: true, class: "glyph-checked" }),
          h(NCheckbox, { indeterminate: true, class: "glyph-indeterminate" }),
          h(NButton, { loading: true, class: "glyph-loading" }, () => "载入"),
          h(NSelect, { value: "a", options: [{ label: "乙", value: "a" }], class: "glyph-arrow", style: "width: 120px" }),
        ]),
      ]);
  },
});

createApp(Harness).mount("#app");
