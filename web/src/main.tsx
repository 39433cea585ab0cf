import { render } from "preact";
import { installDragRegions } from "./bridge";
import { AppRouter } from "./router";
import "./styles.css";

installDragRegions();
render(<AppRouter />, document.getElementById("root")!);
