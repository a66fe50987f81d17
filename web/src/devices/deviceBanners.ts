// Banners about the audio device: no device could be opened (said at once,
// with what was tried), the output chosen in the settings is not available
// so another plays, and a session whose rate the device does not run.
import { BridgeError, describeError, type BridgeClient } from "../bridge/client";
import { h, setText } from "../ui/dom";

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

const mismatchReasons: Record<string, string> = {
  changedByAnotherApp: "another application changed the device's rate",
  deviceCannotRunSessionRate: "the device cannot run the session's rate",
};

export function createDeviceBanners(bridge: BridgeClient, openSettings: () => void): HTMLElement {
  const noDeviceText = h("span", { "data-testid": "no-device-text" });
  const noDevice = h(
    "div",
    { class: "device-banner", role: "alert", "data-testid": "no-device-banner", hidden: true },
    noDeviceText,
    h("button", { type: "button", "data-testid": "no-device-settings", onclick: () => openSettings() }, "Audio settings…"),
    h("button", { type: "button", class: "banner-close", "aria-label": "Dismiss", onclick: () => (noDevice.hidden = true) }, "×"),
  );
  const otherOutputText = h("span", { "data-testid": "other-output-text" });
  const otherOutput = h(
    "div",
    { class: "device-banner", role: "alert", "data-testid": "other-output-banner", hidden: true },
    otherOutputText,
    h("button", { type: "button", onclick: () => openSettings() }, "Audio settings…"),
    h("button", { type: "button", class: "banner-close", "aria-label": "Dismiss", onclick: () => (otherOutput.hidden = true) }, "×"),
  );
  let otherOutputShownFor = "";
  const mismatchText = h("span", { "data-testid": "rate-mismatch-text" });
  const useRate = h("button", { type: "button", "data-testid": "use-device-rate" });
  const mismatch = h("div", { class: "device-banner", role: "alert", "data-testid": "rate-mismatch-banner", hidden: true }, mismatchText, useRate);
  let deviceRate = 0;

  bridge.onError((e: BridgeError) => {
    if (e.method !== "devices.prepareSessionAudio" || e.code === "SHUTTING_DOWN") return;
    // The engine's own sentence often is the headline itself, sometimes with
    // the devices it tried: say it once, then what it means.
    const headline = "No audio device could be opened";
    const detail = describeError(e);
    const said = detail.startsWith(headline) ? detail.replace(/[.!?]\s*$/, "") : headline;
    setText(noDeviceText, `${said}, so nothing can be heard or recorded.${detail.startsWith(headline) ? "" : ` ${detail}`}`);
    noDevice.hidden = false;
  });
  bridge.on("transportState", (d) => {
    const o = obj(d);
    if (!o || !("sampleRateMismatch" in o)) return;
    const m = obj(o.sampleRateMismatch);
    if (!m) {
      mismatch.hidden = true;
      return;
    }
    deviceRate = Number(m.deviceSampleRate) || 0;
    const reason = mismatchReasons[String(m.reason)] ?? "the device runs another rate";
    setText(mismatchText, `The session runs at ${Number(m.sessionSampleRate) || "?"} Hz but ${String(m.deviceName || "the device")} runs at ${deviceRate || "?"} Hz: ${reason}.${m.recordingStopped === true ? " Recording was stopped." : ""}`);
    setText(useRate, `Use ${deviceRate} Hz for this session`);
    useRate.hidden = deviceRate <= 0;
    mismatch.hidden = false;
  });
  useRate.addEventListener("click", async () => {
    useRate.disabled = true;
    try {
      const r = obj(await bridge.call("devices.setSessionSampleRate", { sampleRate: deviceRate }));
      if (r && !obj(r.sampleRateMismatch)) mismatch.hidden = true;
    } catch (e) {
      setText(mismatchText, describeError(e));
    } finally {
      useRate.disabled = false;
    }
  });
  // A device opened later (from the settings) clears the first banner. The
  // engine says when the output that plays is not the one chosen (it did not
  // open, or the driver lists it no more, and the default took its place):
  // said once per output.
  bridge.on("transportState", (d) => {
    const info = obj(obj(d)?.deviceInfo);
    if (info && Number(info.sampleRate) > 0) noDevice.hidden = true;
    if (!info || !("outputSelectionApplied" in info)) return;
    const playing = String(info.outputDeviceName || "another output");
    if (info.outputSelectionApplied !== false) {
      otherOutput.hidden = true;
      otherOutputShownFor = "";
    } else if (otherOutputShownFor !== playing) {
      otherOutputShownFor = playing;
      setText(otherOutputText, `The output chosen in the audio settings is not available, so ${playing} plays instead. Choose the output again in the audio settings once it is free.`);
      otherOutput.hidden = false;
    }
  });
  return h("div", { class: "device-banners" }, noDevice, otherOutput, mismatch);
}
