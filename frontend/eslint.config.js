import js from "@eslint/js";
import globals from "globals";
import pluginVue from "eslint-plugin-vue";
import tseslint from "typescript-eslint";

// Folders of src/ in layer order: a module imports only from its own layer or those before it.
const layers = ["logic", "api", "kit", "composables", "stores", "pages", "app"];

function layerRule(layer) {
  const above = layers.slice(layers.indexOf(layer) + 1);
  const patterns = [];
  if (above.length > 0) {
    patterns.push({
      regex: "(^|/)(" + above.join("|") + ")/",
      message: "src/" + layer + " may not import from " + above.join(", ") + ".",
    });
  }
  if (layer === "logic") {
    patterns.push({ regex: "^(vue|naive-ui)$", message: "logic/ is plain TypeScript without Vue." });
  }
  return patterns;
}

const layerConfigs = layers.map((layer) => ({
  files: ["src/" + layer + "/**/*.{ts,vue}"],
  rules: { "no-restricted-imports": ["error", { patterns: layerRule(layer) }] },
}));

// A page never imports another page: within pages/<page>/ relative imports stay inside the
// page's folder, and nothing there names pages/ again.
const otherPage = { regex: "(^|/)pages/", message: "A page never imports another page." };
const pageConfigs = [
  { files: ["src/pages/*/*.{ts,vue}"], leave: "^\\.\\./(?!\\.\\./)" },
  { files: ["src/pages/*/*/*.{ts,vue}"], leave: "^\\.\\./\\.\\./(?!\\.\\./)" },
].map(({ files, leave }) => ({
  files,
  rules: {
    "no-restricted-imports": [
      "error",
      {
        patterns: [
          ...layerRule("pages"),
          otherPage,
          { regex: leave, message: "A page never imports another page." },
        ],
      },
    ],
  },
}));

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  ...pluginVue.configs["flat/recommended"],
  {
    files: ["**/*.vue"],
    languageOptions: { parserOptions: { parser: tseslint.parser, extraFileExtensions: [".vue"] } },
  },
  {
    files: ["**/*.vue"],
    rules: {
      // Type checking finds undefined names, also the DOM's types that this rule does not know.
      "no-undef": "off",
      // Templates keep the code's own line layout: several attributes and short content on one line.
      "vue/max-attributes-per-line": "off",
      "vue/singleline-html-element-content-newline": "off",
    },
  },
  {
    // The icon set makes one small component per drawing.
    files: ["src/kit/icons.ts"],
    rules: { "vue/one-component-per-file": "off" },
  },
  {
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      globals: { ...globals.browser },
    },
  },
  {
    files: ["*.config.{js,ts}"],
    languageOptions: { globals: { ...globals.node } },
  },
  ...layerConfigs,
  ...pageConfigs,
);
