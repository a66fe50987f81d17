// The page's links to the world outside the session: the help, the update
// banner, problem reports and the page's own faults, breadcrumbs and
// profiles, the account, sending a session to support and the
// generated-audio player. All of it is reached from the title bar's Help menu.
import "../reports/reports.css";
import type { Actions } from "../actions";
import type { BridgeClient } from "../bridge/client";
import type { Store } from "../state/store";
import { h, setText } from "../ui/dom";
import { Account } from "../account/account";
import { HelpPanel } from "../help/helpPanel";
import { ActivityTrail } from "../reports/activityTrail";
import { installPageErrorReports } from "../reports/pageErrors";
import { installPendingPopover } from "../reports/pendingPopover";
import { QueuedReportsPanel } from "../reports/queuedReports";
import { SupportCase } from "../reports/supportCase";
import { shortcutHandler, shortcutKeysText } from "../shell/shortcuts";
import { closeTitlePanel, openTitlePanel } from "../shell/titleMenu";
import { wireMenuKeys } from "../ui/floatingMenus";
import { StreamPlayer } from "../streams/streamPlayer";
import { installUpdateBanner } from "../updates/updateBanner";
import { downloadIntoProject } from "../streams/downloads";
import { ProjectPathWatch } from "./projectPathWatch";
import { readServiceSettings } from "./serviceSettings";

export interface ServicesContext {
  bridge: BridgeClient;
  store: Store;
  actions: Actions;
  app: HTMLElement;
  editing: { importAtPlayhead(refs: { path: string; name: string }[]): Promise<number> };
}

export interface Services {
  help: HelpPanel;
  account: Account;
  reports: QueuedReportsPanel;
  support: SupportCase;
  stream: StreamPlayer;
  afterBoot(): Promise<void>;
}

export function installServices({ bridge, store, actions, app, editing }: ServicesContext): Services {
  installPageErrorReports(bridge);
  new ActivityTrail(bridge);
  const settings = readServiceSettings;
  const help = new HelpPanel(bridge);
  const helpOn = (topic: string) => () => void help.open(topic);
  const updates = installUpdateBanner(bridge, store, () => void actions.requestQuit(), helpOn("setup.install-launch"));
  const reports = new QueuedReportsPanel(bridge, store, () => settings().reportIntake, helpOn("troubleshooting.problem-reports"));
  const project = new ProjectPathWatch(bridge);
  const support = new SupportCase(bridge, store, () => settings().supportStorage, project);
  const addToSession = async (url: string, title: string) => {
    const r = await downloadIntoProject(bridge, url, project.folder, title || "Generated audio");
    if (!r.ok) return r.text;
    // The importer has said why a file it could not take was refused.
    if ((await editing.importAtPlayhead([{ path: r.path, name: r.name }])) === 0) return `${r.name} was downloaded but could not be added to the session.`;
    return `${r.name} was added to the session.`;
  };
  const stream = new StreamPlayer(bridge, store, () => settings().generationService, helpOn("ai.generated-audio"), addToSession);
  const account = new Account(bridge, store, () => settings());

  // Any part of the page opens a topic with a "tarnvelle-help" event naming it.
  document.addEventListener("tarnvelle-help", (e) => void help.open(String((e as CustomEvent).detail ?? "") || undefined));

  // ---------------------------------------------------------------- the Help menu
  const accountName = h("span", { class: "account-name", "data-testid": "account-name" });
  const signItem = h("button", { type: "button", role: "menuitem", "data-testid": "account-sign" }, "Sign in");
  const menu = h("div", { class: "file-menu-panel", role: "menu", "data-testid": "help-menu-panel", hidden: true });
  const item = (testId: string, label: string, run: () => void, title = "") =>
    h("button", { type: "button", role: "menuitem", "data-testid": testId, title, onclick: () => { closeTitlePanel(menuButton, menu); run(); } }, label);
  signItem.addEventListener("click", () => {
    closeTitlePanel(menuButton, menu);
    if (account.current.signedIn) void account.signOut();
    else void account.signIn();
  });
  menu.append(
    item("help-topics", "Help topics", () => void help.open(), shortcutKeysText("help")),
    item("help-shortcuts", "Keyboard shortcuts", () => void help.open("reference.keyboard-shortcuts")),
    item("check-updates", "Check for updates", updates.check),
    item("problem-reports", "Problem reports…", () => void reports.refresh(true)),
    item("send-to-support", "Send session to support…", () => support.open()),
    item("generated-audio", "Generated audio…", () => stream.show()),
    signItem,
  );
  const menuButton = h("button", { class: "title-action", type: "button", "data-testid": "help-menu", title: "Help, updates, reports and account" }, "Help");
  menuButton.addEventListener("click", (e) => {
    if (!menu.hidden) return closeTitlePanel(menuButton, menu);
    openTitlePanel(menuButton, menu, e.detail === 0);
  });
  wireMenuKeys(menu, () => {
    closeTitlePanel(menuButton, menu);
    menuButton.focus();
  });
  document.addEventListener("pointerdown", (e) => {
    if (!menu.hidden && !menu.contains(e.target as Node) && e.target !== menuButton) closeTitlePanel(menuButton, menu);
  }, true);
  account.onChange((s) => {
    setText(accountName, s.signedIn ? s.displayName || s.email : "");
    accountName.title = s.signedIn ? s.email : "";
    setText(signItem, s.signedIn ? "Sign out" : account.signingIn ? "Signing in…" : "Sign in");
    signItem.disabled = !s.signedIn && account.signingIn;
  });
  const titleBar = document.querySelector('[data-testid="titlebar"]');
  const dragSpace = titleBar?.querySelector(".drag-space");
  if (dragSpace) dragSpace.after(accountName, menuButton);
  else titleBar?.append(accountName, menuButton);
  document.body.append(menu);

  const windowKeys = shortcutHandler("window", { help: () => help.toggle() });
  document.addEventListener("keydown", (e) => void windowKeys(e));

  app.append(help.el, updates.el, reports.el, support.el, stream.el, installPendingPopover(bridge));
  (window as unknown as Record<string, unknown>).__tarnvelleServices = { help, stream, account, reports, bridge };

  return {
    help,
    account,
    reports,
    support,
    stream,
    // Asked once the session is open, so start-up is not slowed by them.
    async afterBoot() {
      await Promise.all([account.load(), reports.refresh()]);
    },
  };
}
