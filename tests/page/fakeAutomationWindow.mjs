// The automation window's router in the fake engine: the main page's
// "automationWindow." calls, the window page's "automationWindowPage." calls
// under its own bridge source key, the state handed over between them, the
// events to both sides and the focus watch that dismisses the window's menus.
// Wrap any fake engine class: `class E extends withAutomationWindow(FakeEngine) {}`.

export const automationWindowSource = "#automation-window";
export const automationWindowPath = "plugin-window.html?tarnvelleSurface=automation";

const windowAllowList = new Set([
  "automationWindowPage.getState",
  "automationWindowPage.ready",
  "automationWindowPage.close",
  "automationWindowPage.beginDrag",
  "automationWindowPage.setContentSize",
  "automationWindowPage.focus",
  "automationWindowPage.action",
  "automationWindowPage.forwardKey",
  "app.log",
]);

const fromWindowOnly = "This command is not available from the Automation window.";

function isObject(v) {
  return v !== null && typeof v === "object";
}

function error(code, message) {
  return { error: { code, message } };
}

export function withAutomationWindow(Base) {
  return class extends Base {
    constructor(...args) {
      super(...args);
      this.automationWindow = { open: false, state: undefined, watching: false, keySeen: false, revealed: false, size: null, drags: 0, focusCalls: 0 };
      this.automationWindowCalls = [];
    }

    async emitToAutomationWindow(event, data) {
      await this.windowPushes?.get(automationWindowSource)?.(event, data);
    }

    async pushAutomationWindowEvent(data) {
      await this.push("automationWindowEvent", data);
    }

    // The user closed the window (or the page of the window did).
    async closeAutomationWindow(callHostClose = true) {
      const w = this.automationWindow;
      if (!w.open) return;
      Object.assign(w, { open: false, state: undefined, watching: false, keySeen: false, revealed: false, hostClosed: callHostClose });
      await this.pushAutomationWindowEvent({ kind: "closed" });
    }

    // What the host's focus poll would report: the window became or stopped being the key window.
    async automationWindowKeyChanged(isKey) {
      const w = this.automationWindow;
      if (!w.open || !w.watching) return;
      if (isKey) w.keySeen = true;
      else if (w.keySeen) {
        w.watching = false;
        w.keySeen = false;
        await this.emitToAutomationWindow("automationWindowDismissMenus", {});
      }
    }

    async handle(text, source) {
      if (source !== automationWindowSource) return super.handle(text, source);
      const { method, id, params = {} } = JSON.parse(text);
      this.automationWindowCalls.push({ method, params });
      const answer = (result) => JSON.stringify({ id, result });
      if (!windowAllowList.has(method) || !method.startsWith("automationWindowPage.")) return answer(method === "app.log" ? true : error("UNSUPPORTED", fromWindowOnly));
      const w = this.automationWindow;
      if (!w.open) return answer(error("VALIDATION", "The Automation window is not open."));
      switch (method) {
        case "automationWindowPage.getState":
          return answer({ state: w.state === undefined ? null : w.state });
        case "automationWindowPage.ready":
          w.revealed = true;
          return answer(true);
        case "automationWindowPage.close":
          await this.closeAutomationWindow();
          return answer(true);
        case "automationWindowPage.beginDrag":
          w.drags++;
          return answer(true);
        case "automationWindowPage.focus":
          w.focusCalls++;
          w.watching = true;
          w.keySeen = false;
          return answer(true);
        case "automationWindowPage.setContentSize": {
          const { width, height } = params;
          if (typeof width !== "number" || typeof height !== "number" || !(width > 0) || !(height > 0)) return answer(error("VALIDATION", "width and height must be positive numbers"));
          w.size = { width: Math.round(width), height: Math.round(height) };
          return answer(true);
        }
        case "automationWindowPage.action":
          if (!isObject(params.action)) return answer(error("VALIDATION", "action must be an object"));
          await this.pushAutomationWindowEvent({ kind: "action", action: params.action });
          return answer(true);
        case "automationWindowPage.forwardKey":
          if (!isObject(params.key)) return answer(error("VALIDATION", "key must be an object"));
          await this.pushAutomationWindowEvent({ kind: "key", key: params.key });
          return answer(true);
      }
      return answer(error("UNSUPPORTED", fromWindowOnly));
    }

    async dispatch(method, p) {
      if (method.startsWith("automationWindowPage.")) return error("UNSUPPORTED", "This command is only available from the Automation window.");
      if (!method.startsWith("automationWindow.")) return super.dispatch(method, p);
      const w = this.automationWindow;
      switch (method) {
        case "automationWindow.open":
          if (!w.open) {
            w.open = true;
            w.opened = (w.opened ?? 0) + 1;
            if (w.state !== undefined) await this.emitToAutomationWindow("automationWindowState", w.state);
          }
          return { opened: true };
        case "automationWindow.close":
          await this.closeAutomationWindow();
          return true;
        case "automationWindow.getState":
          return w.open ? { open: true, frontmost: true } : { open: false };
        case "automationWindow.setState":
          if (!isObject(p.state)) return error("VALIDATION", "state must be an object");
          w.state = structuredClone(p.state);
          if (w.open) await this.emitToAutomationWindow("automationWindowState", w.state);
          return { delivered: w.open };
      }
      return error("UNSUPPORTED", "Unknown Automation window command: " + method);
    }
  };
}
