import { effect } from "@preact/signals";
import { describe, expect, it } from "vitest";
import { DeviceStore, TabStore } from "../src/stores";
import { DeviceState, Tab } from "../src/tables";

const { NOT_CONNECTED, CONNECTED, UPDATING, UPDATED, FAILED_DEVICE_CONNECTED, FAILED_DEVICE_DISCONNECTED } = DeviceState;

describe("DeviceStore", () => {
  it("starts with NOT CONNECTED and 0", () => {
    const store = new DeviceStore();
    expect(store.deviceState.value).toBe("NOT CONNECTED");
    expect(store.progressState.value).toBe(0);
  });

  // stored state, write -> stored state afterwards
  it.each([
    [NOT_CONNECTED, CONNECTED, CONNECTED],
    [CONNECTED, UPDATING, UPDATING],
    [UPDATING, UPDATED, UPDATED],
    [UPDATED, NOT_CONNECTED, UPDATED], // unplugging a finished device keeps UPDATED
    [UPDATED, CONNECTED, CONNECTED],
    [UPDATED, FAILED_DEVICE_DISCONNECTED, FAILED_DEVICE_DISCONNECTED],
    [UPDATED, UPDATING, UPDATING],
    [FAILED_DEVICE_DISCONNECTED, FAILED_DEVICE_CONNECTED, FAILED_DEVICE_CONNECTED],
    [FAILED_DEVICE_CONNECTED, NOT_CONNECTED, NOT_CONNECTED],
    [CONNECTED, "SOMETHING ELSE", "SOMETHING ELSE"], // any string is stored
    [NOT_CONNECTED, "", ""],
    ["SOMETHING ELSE", NOT_CONNECTED, NOT_CONNECTED],
    [UPDATED, "not connected", "not connected"], // only the exact text is ignored
  ])("from %j, setDeviceState(%j) stores %j", (before, write, after) => {
    const store = new DeviceStore();
    store.setDeviceState(before);
    store.setDeviceState(write);
    expect(store.deviceState.value).toBe(after);
  });

  it.each([0, 0.5, 42, 100, 150, 99.99])("stores progress %j unchanged", (progress) => {
    const store = new DeviceStore();
    store.setProgressState(progress);
    expect(store.progressState.value).toBe(progress);
  });

  it("reset returns both fields to their initial values, also from UPDATED", () => {
    const store = new DeviceStore();
    store.setDeviceState(UPDATED);
    store.setProgressState(100);
    store.reset();
    expect(store.deviceState.value).toBe(NOT_CONNECTED);
    expect(store.progressState.value).toBe(0);
  });

  it("notifies readers only when a value changes", () => {
    const store = new DeviceStore();
    const seen: string[] = [];
    const dispose = effect(() => {
      seen.push(`${store.deviceState.value}/${store.progressState.value}`);
    });
    store.setDeviceState(NOT_CONNECTED); // equal: nobody hears
    store.setProgressState(0); // equal
    store.setDeviceState(CONNECTED);
    store.setDeviceState(CONNECTED); // equal
    store.setProgressState(10);
    store.setProgressState(10); // equal
    store.setDeviceState(UPDATED);
    store.setDeviceState(NOT_CONNECTED); // ignored: no notification
    store.reset();
    store.reset(); // already initial
    dispose();
    expect(seen).toEqual([
      "NOT CONNECTED/0",
      "CONNECTED/0",
      "CONNECTED/10",
      "UPDATED/10",
      "NOT CONNECTED/10",
      "NOT CONNECTED/0",
    ]);
  });
});

describe("TabStore", () => {
  it("starts at home, switches pages and notifies only on change", () => {
    const store = new TabStore();
    const seen: Tab[] = [];
    const dispose = effect(() => {
      seen.push(store.tab.value);
    });
    store.setTab(Tab.guitar_body);
    store.setTab(Tab.guitar_body);
    store.setTab(Tab.home);
    dispose();
    expect(seen).toEqual([0, 1, 0]);
  });
});
