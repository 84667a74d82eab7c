import { createApp } from "vue";
import App from "./app/App.vue";
import logoUrl from "./assets/logo.svg";
import "./styles/base.css";
import "./styles/kit.css";

const favicon = document.createElement("link");
favicon.rel = "icon";
favicon.type = "image/svg+xml";
favicon.setAttribute("sizes", "any");
favicon.href = logoUrl;
document.head.appendChild(favicon);

createApp(App).mount("#app");
