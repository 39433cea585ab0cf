import { render } from "preact";
import "./styles.css";

function App() {
  return <p>tolk-updater</p>;
}

render(<App />, document.getElementById("root")!);
