// The effect designer's chain editor: up to 16 blocks of up to 8 modules.
// Every edit sends the whole chain; the engine answers it normalised (each
// module with exactly its type's parameters) or with the reason it refused
// it, which is shown while the last good chain stays. The stored
// conversation is kept beside it.
import { h, setText } from "../../ui/dom";
import type { WindowFrame } from "./windowFrame";

export const moduleTypes = ["gain", "pan", "filter", "eq", "compressor", "limiter", "saturator", "delay", "reverb", "chorus", "flanger", "phaser", "gate", "transientShaper"];
const maxBlocks = 16;
const maxModules = 8;

interface ModuleDef {
  type: string;
  name?: string;
  bypassed?: boolean;
  params: Record<string, number>;
}

interface BlockDef {
  id: string;
  name?: string;
  volumeDb?: number;
  pan?: number;
  bypassed?: boolean;
  modules: ModuleDef[];
}

function readChain(v: unknown): BlockDef[] | null {
  if (!Array.isArray(v)) return null;
  const blocks: BlockDef[] = [];
  for (const b of v) {
    if (!b || typeof b !== "object" || !Array.isArray((b as BlockDef).modules)) return null;
    const block = b as BlockDef;
    blocks.push({
      ...block,
      id: String(block.id ?? ""),
      modules: block.modules.filter((m) => m && typeof m === "object" && typeof m.type === "string").map((m) => ({ ...m, params: m.params && typeof m.params === "object" ? { ...m.params } : {} })),
    });
  }
  return blocks;
}

// `redrawn` is told after each chain drawn once loaded: the window grows with
// its modules.
export function createFxDesigner(frame: WindowFrame, trackId: () => string, redrawn: () => void = () => undefined) {
  const insertId = frame.ctx.insertId;
  let chain: BlockDef[] = [];
  const error = h("div", { class: "param-error", role: "alert", hidden: true, "data-testid": "chain-error" });
  const blocksEl = h("div", { class: "fx-blocks", "data-testid": "fx-blocks" });
  const addBlock = h("button", { class: "btn small", type: "button", "data-testid": "fx-add-block" }, "+ Block");
  const chat = h("div", { class: "fx-chat", "data-testid": "fx-chat" });
  const chatInput = h("input", { class: "param-text", type: "text", placeholder: "Note for this chain", "aria-label": "Note", "data-testid": "fx-chat-input" });
  const el = h(
    "div",
    { class: "fx-designer", "data-param-id": "chainJson", "data-testid": "param" },
    h("div", { class: "fx-head" }, h("span", { class: "section-title" }, "Chain"), addBlock),
    blocksEl,
    error,
    h("div", { class: "fx-head" }, h("span", { class: "section-title" }, "Conversation")),
    chat,
    chatInput,
  );
  let messages: unknown[] = [];

  const send = async (next: BlockDef[]) => {
    const reply = await frame.call<unknown>("tarnvelleFx.setChain", { trackId: trackId(), insertId, chain: next });
    const normalised = readChain(reply);
    if (normalised) {
      chain = normalised;
      error.hidden = true;
    } else {
      const r = reply as Record<string, unknown> | null;
      setText(error, r && typeof r.error === "string" ? r.error : "The chain was not accepted.");
      error.hidden = false;
    }
    drawChain();
  };

  const draw = () => {
    addBlock.disabled = chain.length >= maxBlocks;
    blocksEl.replaceChildren(
      ...chain.map((block, bi) => {
        const title = h("span", { class: "fx-block-name" });
        title.textContent = block.name || `Block ${bi + 1}`;
        const remove = h("button", { class: "btn small", type: "button", "data-testid": "fx-remove-block" }, "Remove");
        remove.addEventListener("click", () => void send(chain.filter((_, i) => i !== bi)));
        const type = h("select", { class: "param-menu", "aria-label": "Module type", "data-testid": "fx-module-type" }, ...moduleTypes.map((t) => h("option", { value: t }, t)));
        const addModule = h("button", { class: "btn small", type: "button", "data-testid": "fx-add-module", disabled: block.modules.length >= maxModules }, "+ Module");
        addModule.addEventListener("click", () => {
          const next = structuredClone(chain);
          next[bi].modules.push({ type: type.value, params: {} });
          void send(next);
        });
        const modules = block.modules.map((m, mi) => {
          const name = h("span", { class: "fx-module-name" });
          name.textContent = m.name || m.type;
          const drop = h("button", { class: "btn small", type: "button", "data-testid": "fx-remove-module" }, "×");
          drop.addEventListener("click", () => {
            const next = structuredClone(chain);
            next[bi].modules.splice(mi, 1);
            void send(next.filter((b) => b.modules.length > 0));
          });
          const params = Object.entries(m.params).map(([key, value]) => {
            const input = h("input", { class: "param-entry", type: "text", "aria-label": key, "data-testid": "fx-param", "data-key": key, value: String(value) });
            input.addEventListener("keydown", (e) => {
              e.stopPropagation();
              if (e.key !== "Enter") return;
              const n = Number(input.value);
              const next = structuredClone(chain);
              next[bi].modules[mi].params[key] = Number.isFinite(n) ? n : (value as number);
              void send(next);
            });
            return h("label", { class: "fx-param" }, key, input);
          });
          return h("div", { class: "fx-module", "data-testid": "fx-module" }, h("div", { class: "fx-module-head" }, name, drop), ...params);
        });
        return h("div", { class: "fx-block", "data-testid": "fx-block" }, h("div", { class: "fx-head" }, title, type, addModule, remove), ...modules);
      }),
    );
  };

  const drawChain = () => {
    draw();
    redrawn();
  };

  addBlock.addEventListener("click", () => {
    const id = `block-${Date.now().toString(36)}`;
    void send([...chain, { id, name: `Block ${chain.length + 1}`, modules: [{ type: "gain", params: {} }] }]);
  });

  const drawChat = () => {
    chat.replaceChildren(
      ...messages.map((m) => {
        const o = (m && typeof m === "object" ? m : {}) as Record<string, unknown>;
        const line = h("div", { class: "fx-chat-line" });
        line.textContent = `${typeof o.role === "string" ? o.role : "note"}: ${typeof o.text === "string" ? o.text : typeof o.content === "string" ? o.content : ""}`;
        return line;
      }),
    );
  };
  chatInput.addEventListener("keydown", async (e) => {
    e.stopPropagation();
    if (e.key !== "Enter" || !chatInput.value.trim()) return;
    const next = [...messages, { role: "user", text: chatInput.value.trim() }];
    const ok = await frame.call("tarnvelleFx.setChat", { trackId: trackId(), insertId, messages: next });
    if (ok === true) {
      messages = next;
      chatInput.value = "";
      drawChat();
    }
  });

  return {
    el,
    async load(): Promise<void> {
      chain = readChain(await frame.call("tarnvelleFx.getChain", { trackId: trackId(), insertId })) ?? [];
      const stored = await frame.call("tarnvelleFx.getChat", { trackId: trackId(), insertId });
      messages = Array.isArray(stored) ? stored : [];
      draw();
      drawChat();
    },
  };
}
