// The open session's project file, as the engine was last told it: set when
// a session is opened from or saved to a file, cleared when another session
// replaces it.
import type { BridgeClient } from "../bridge/client";

export class ProjectPathWatch {
  path = "";
  private pending = "";

  constructor(bridge: BridgeClient) {
    bridge.onCall((method, phase, ok, params) => {
      if (method === "session.prepareReplacement" && phase === "start") this.path = "";
      if (method !== "session.setProjectPath") return;
      if (phase === "start") this.pending = typeof params.path === "string" ? params.path : "";
      else if (ok) this.path = this.pending;
    });
  }

  get folder(): string {
    return this.path ? this.path.replace(/\/[^/]*$/, "") : "";
  }
}
