// The account as the back end reports it, the sign-in dialog's opening, and one dialog's form.
import { callCommand, rawInvoke, reportPageError } from "../lib/bridge.js";
import { errorText } from "./session.svelte.js";

export const account = $state({ configured: false, google: false, email: null });
export const signIn = $state({ open: false });

export function setAccount(a) {
  if (!a || typeof a !== "object") return;
  account.configured = !!a.configured;
  account.google = !!a.google;
  account.email = typeof a.email === "string" && a.email ? a.email : null;
}

// A failure leaves the record as it started: the service counts as not configured.
export function loadAccount() {
  return callCommand("account_state", { refresh: false })
    .then(setAccount)
    .catch(() => {});
}

export function openSignIn() {
  signIn.open = true;
}

export function closeSignIn() {
  signIn.open = false;
}

export async function signOut() {
  await callCommand("sign_out");
  account.email = null;
}

// A browser sign-in the user cancelled is an answer, not a fault worth a report.
function googleCall(name) {
  return rawInvoke(name).catch((err) => {
    if (err !== "cancelled") reportPageError("command", name, err);
    throw err;
  });
}

export const HEADINGS = { up: "Create your account", in: "Sign in", reset: "Reset your password" };
export const SUBMITS = { up: "Create account", in: "Sign in", reset: "Send reset link" };
export const RESET_SENT = "Check your email for a link to set a new password.";

export class SignInForm {
  mode = $state("up");
  email = $state("");
  password = $state("");
  busy = $state(false);
  googleWaiting = $state(false);
  notice = $state("");
  error = $state("");

  #gone = false;

  constructor({ call = callCommand, google = googleCall } = {}) {
    this.call = call;
    this.googleCall = google;
  }

  async submit() {
    if (this.busy || this.googleWaiting) return;
    this.busy = true;
    this.error = "";
    this.notice = "";
    try {
      if (this.mode === "reset") {
        await this.call("reset_password", { email: this.email });
        this.notice = RESET_SENT;
        this.mode = "in";
      } else {
        const a = await this.call("sign_in", {
          email: this.email,
          password: this.password,
          create: this.mode === "up",
        });
        setAccount(a);
        this.password = "";
      }
    } catch (err) {
      this.error = errorText(err);
    } finally {
      this.busy = false;
    }
  }

  async google() {
    if (this.busy || this.googleWaiting) return;
    this.googleWaiting = true;
    this.error = "";
    this.notice = "";
    try {
      setAccount(await this.googleCall("google_sign_in"));
    } catch (err) {
      if (err !== "cancelled" && !this.#gone) this.error = errorText(err);
    } finally {
      this.googleWaiting = false;
    }
  }

  cancelGoogle() {
    this.call("google_sign_in_cancel").catch(() => {});
  }

  // The dialog goes away: a browser sign-in still running is stopped on the back end.
  dispose() {
    this.#gone = true;
    if (this.googleWaiting) this.cancelGoogle();
  }
}
