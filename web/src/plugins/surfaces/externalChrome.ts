// The strip above a native plug-in editor: name, track, what the window
// says (loading, why it shows what it shows), bypass, the parameter list and
// close. Dragging the strip moves the window; its corner resizes it. The
// editor itself is the plug-in's own, drawn by the engine below the strip.
// The parameter list covers the editor's area in the same window: the page
// asks for more than its strip with `pluginWindow.ready`, and for the strip
// alone when the list closes; the editor stays open beneath meanwhile.
import { h, isTyping, setText } from "../../ui/dom";
import { readInsert, type Insert } from "../insertModel";
import { tellInsertBypass } from "./parameterControls";
import { createSchemaView } from "../parameterSchema";
import { WindowFrame, type SurfaceContext } from "./windowFrame";

export const chromeHeight = 76;
// Room the list asks for beside the strip: its search and status, and
// between 8 and 14 rows of 30 pixels.
const listWidth = 520;
const listChrome = 72;
const listRows = (total: number) => Math.max(8, Math.min(14, total)) * 30;

export async function mountExternalChrome(ctx: SurfaceContext): Promise<void> {
  const frame = new WindowFrame(ctx);
  const name = h("span", { class: "chrome-name", "data-testid": "chrome-name" });
  const track = h("span", { class: "chrome-track", "data-testid": "chrome-track" });
  const bypass = h("button", { class: "param-switch bypass", type: "button", role: "switch", "aria-label": "Bypass", "data-testid": "window-bypass" });
  const params = h("button", { class: "btn small", type: "button", "data-testid": "chrome-parameters", "aria-expanded": "false" }, "Parameters");
  const close = h("button", { class: "icon-btn chrome-close", type: "button", "aria-label": "Close", "data-testid": "chrome-close" }, "×");
  const grip = h("div", { class: "chrome-resize", title: "Resize", "data-testid": "chrome-resize" });
  ctx.status.classList.add("chrome-status");
  ctx.status.dataset.testid = "chrome-status";
  const strip = h("div", { class: "chrome-strip", "data-testid": "chrome-strip" }, h("div", { class: "chrome-titles" }, name, track), h("span", { class: "spacer" }), h("span", { class: "param-label" }, "Bypass"), bypass, params, close, ctx.status, grip);
  strip.style.height = chromeHeight + "px";
  ctx.root.append(strip);

  let trackNames = new Map<string, string>();
  const show = (i: Insert) => {
    setText(name, i.pluginName);
    setText(track, trackNames.get(i.trackId) ?? "");
    bypass.setAttribute("aria-checked", String(i.bypassed));
  };
  frame.onInsert(show);
  ctx.bridge.on("trackList", (d) => {
    if (!Array.isArray(d)) return;
    trackNames = new Map(d.filter((t) => t && typeof t === "object").map((t) => [String((t as Record<string, unknown>).id), String((t as Record<string, unknown>).name ?? "")]));
    if (frame.insert) show(frame.insert);
  });
  try {
    const tracks = await ctx.bridge.call("tracks.getAll");
    if (Array.isArray(tracks)) trackNames = new Map(tracks.map((t) => [String(t?.id), String(t?.name ?? "")]));
  } catch {
    // The name stays empty until the next track list.
  }
  await frame.load();

  bypass.addEventListener("click", async () => {
    const bypassed = !(frame.insert?.bypassed ?? false);
    const r = readInsert(await frame.call("inserts.setBypass", { insertId: ctx.insertId, bypassed }));
    if (!r) return;
    tellInsertBypass(ctx.bridge, ctx.insertId, r.bypassed);
    frame.setInsert(r);
  });
  close.addEventListener("click", () => void frame.close());
  strip.addEventListener("pointerdown", (e) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button, input, select, .chrome-resize")) return;
    void frame.call("pluginWindow.beginDrag");
  });
  grip.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    void frame.call("pluginWindow.beginResize", { direction: "bottomRight" });
  });

  const schema = createSchemaView(
    ctx.bridge,
    ctx.insertId,
    async (ids) => {
      const r = readInsert(await frame.call("inserts.setAutomationEnabledParams", { insertId: ctx.insertId, parameterIds: ids }));
      if (r) frame.setInsert(r);
    },
    () => frame.insert?.automationEnabledParams ?? [],
  );
  const panel = h("div", { class: "chrome-parameters", hidden: true, "data-testid": "chrome-parameter-panel" }, schema.el);
  ctx.root.append(panel);
  const stripWidth = () => Math.max(360, strip.scrollWidth);
  const showList = async (shown: boolean) => {
    if (shown === !panel.hidden) return;
    panel.hidden = !shown;
    params.setAttribute("aria-expanded", String(shown));
    if (!shown) {
      await frame.ready(stripWidth(), chromeHeight);
      return;
    }
    await schema.open();
    // Closed again while the list loaded: the strip's request came last.
    if (panel.hidden) return;
    await frame.ready(Math.max(listWidth, stripWidth()), chromeHeight + listChrome + listRows(schema.pager.total));
    schema.draw();
  };
  params.addEventListener("click", () => void showList(panel.hidden));
  // Where the window shows the framework's generic editor (a plug-in without
  // an editor of its own, or one built on GTK 2), that editor lists only the
  // parameters the plug-in lets be automated: the list of every one opens at once.
  let listedForGeneric = false;
  ctx.bridge.on<Record<string, unknown>>("pluginWindowState", (d) => {
    if (listedForGeneric || !d || String(d.insertId ?? "") !== ctx.insertId || d.status !== "ready" || d.parametersOnly !== true) return;
    listedForGeneric = true;
    void showList(true);
  });
  // Escape closes the list, except in an entry where it takes back what was typed.
  window.addEventListener(
    "keydown",
    (e) => {
      if (e.key !== "Escape" || panel.hidden) return;
      const field = e.target as HTMLInputElement | null;
      if (isTyping(field) && field && field.value !== field.defaultValue && field.value !== "") return;
      e.preventDefault();
      e.stopPropagation();
      void showList(false);
    },
    true,
  );

  await frame.ready(stripWidth(), chromeHeight);
  await frame.call("pluginWindow.presentReady");
}
