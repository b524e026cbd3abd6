// The Settings dialog's memory for the page's life: the tab shown last.
export const settingsDialog = $state({ lastTab: "general" });

export const TABS = [
  { id: "general", label: "General" },
  { id: "audio", label: "Audio" },
  { id: "key", label: "Keys" },
  { id: "connections", label: "Connections" },
  { id: "account", label: "Account" },
  { id: "help", label: "Help & privacy" },
];

// The side bar's button shows General while an update waits, else the tab shown last.
export const openingTab = (updateAvailable) => (updateAvailable ? "general" : settingsDialog.lastTab);
