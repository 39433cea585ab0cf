// Shows the one page that the tab store names.
import type { ComponentType } from "preact";
import { CloseDialog, EndingNote, closeQuestionText, closeRequested, useFlashGuard } from "./help/closeGuard";
import { DEVICE_PAGES, DevicePage, type DeviceTab } from "./pages/DevicePage";
import { FretNeckPage } from "./pages/FretNeckPage";
import { Home } from "./pages/Home";
import { tabStore } from "./stores";
import { Tab } from "./tables";

const devicePage = (tab: DeviceTab): ComponentType => () => <DevicePage config={DEVICE_PAGES[tab]} />;

export const PAGES: Partial<Record<Tab, ComponentType>> = {
  [Tab.guitar_body_ps]: devicePage(Tab.guitar_body_ps),
  [Tab.guitar_dongle_ps]: devicePage(Tab.guitar_dongle_ps),
  [Tab.guitar_body_xb]: devicePage(Tab.guitar_body_xb),
  [Tab.guitar_dongle_xb]: devicePage(Tab.guitar_dongle_xb),
  [Tab.guitar_body]: devicePage(Tab.guitar_body),
  [Tab.guitar_dongle]: devicePage(Tab.guitar_dongle),
  [Tab.guitar_neck_update_tip]: () => <FretNeckPage />,
  [Tab.home]: Home,
};

/** Every tab change closes the old page and opens the new one from scratch (keyed by tab). */
export function AppRouter() {
  const tab = tabStore.tab.value;
  const Page = (Object.hasOwn(PAGES, tab) && PAGES[tab]) || Home;
  return <Page key={tab} />;
}

/**
 * The whole page: the shown page, and over it on every page the flash's
 * guard (the close question, the note that the program ends with the
 * flash). While the question is open the page behind it is inert.
 */
export function App() {
  useFlashGuard();
  const asking = closeRequested.value;
  return (
    <>
      <div class="app" inert={asking}>
        <AppRouter />
        <EndingNote />
      </div>
      {asking && <CloseDialog text={closeQuestionText()} />}
    </>
  );
}
