import { render } from "preact";
import { installDragRegions } from "./bridge";
import { App } from "./router";
import "./styles.css";

installDragRegions();
render(<App />, document.getElementById("root")!);
