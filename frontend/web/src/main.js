import "@fontsource-variable/manrope";
import "@fontsource-variable/bricolage-grotesque";
import "@fontsource-variable/inter";
import "./styles/tokens.css";
import "./styles/base.css";
import { bootPage } from "./lib/boot.js";

bootPage();
