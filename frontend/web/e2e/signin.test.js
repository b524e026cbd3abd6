// The sign-in dialog in Chromium with the test shell.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { baseAnswers, SHOTS as shots, useHarness } from "./harness.js";

const harness = useHarness();

const OUT = { configured: true, google: true, email: null };

async function openDialog(answers = {}) {
  const app = await harness.openApp({ answers: baseAnswers({ account_state: { ok: OUT }, ...answers }) });
  const { page } = app;
  await page.locator(".card[data-voice=titan]").waitFor();
  await page.locator(".top").getByRole("button", { name: "Sign in" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  return { app, page, dialog };
}

const commandsSent = async (app) =>
  (await app.recorded())
    .map((c) => c.cmd)
    .filter((c) => ["sign_in", "reset_password", "google_sign_in", "google_sign_in_cancel"].includes(c));

describe("sign-in dialog", () => {
  it("creates an account, then shows the address on the account button", async () => {
    const { app, page, dialog } = await openDialog({
      sign_in: { hold: true },
    });
    await dialog.getByRole("heading", { name: "Create your account" }).waitFor();
    await dialog.getByText("or with email").waitFor();
    assert.equal(await dialog.getByLabel("Password").getAttribute("autocomplete"), "new-password");
    await page.screenshot({ path: join(shots, "signin-up.png") });
    await dialog.getByLabel("Email").fill("ada@example.com");
    await dialog.getByLabel("Password").fill("secret1");
    await dialog.getByRole("button", { name: "Create account" }).click();
    await dialog.getByRole("button", { name: "One moment…" }).waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Continue with Google" }).isDisabled(), true);
    assert.deepEqual(await app.args("sign_in"), [
      { email: "ada@example.com", password: "secret1", create: true },
    ]);
    await app.settle("sign_in", { ok: { configured: true, google: true, email: "ada@example.com" } });
    await page.locator(".top").getByRole("button", { name: "ada@example.com" }).waitFor();
    await dialog.getByText("You're signed in as").waitFor();
    await app.context.close();
  });

  it("keeps the fields after a failure and shows the back end's words", async () => {
    const { app, dialog } = await openDialog({
      sign_in: { err: "That password isn't right." },
    });
    await dialog.getByRole("button", { name: "Sign in" }).click(); // the link to mode "in"
    await dialog.getByRole("heading", { name: "Sign in" }).waitFor();
    assert.equal(await dialog.getByLabel("Password").getAttribute("autocomplete"), "current-password");
    await dialog.getByLabel("Email").fill("ada@example.com");
    await dialog.getByLabel("Password").fill("wrong!");
    await dialog.locator("button[type=submit]").click();
    await dialog.getByRole("alert").getByText("That password isn't right.").waitFor();
    assert.equal(await dialog.getByLabel("Email").inputValue(), "ada@example.com");
    assert.equal(await dialog.getByLabel("Password").inputValue(), "wrong!");
    assert.deepEqual((await app.args("sign_in"))[0].create, false);
    await app.context.close();
  });

  it("blocks a short password and a bad address before any command runs", async () => {
    const { app, dialog } = await openDialog();
    for (const mode of ["up", "in"]) {
      if (mode === "in") await dialog.getByRole("button", { name: "Sign in" }).click();
      await dialog.getByLabel("Email").fill("ada@example.com");
      await dialog.getByLabel("Password").fill("12345");
      await dialog.locator("button[type=submit]").click();
      assert.equal(await dialog.locator("form").evaluate((f) => f.checkValidity()), false);
      await dialog.getByLabel("Email").fill("not an address");
      await dialog.getByLabel("Password").fill("123456");
      await dialog.locator("button[type=submit]").click();
    }
    assert.deepEqual(await commandsSent(app), []);
    await app.context.close();
  });

  it("asks for a reset link, then switches to sign-in with the address kept", async () => {
    const { app, dialog } = await openDialog({ reset_password: { ok: null } });
    await dialog.getByRole("button", { name: "Sign in" }).click();
    await dialog.getByRole("button", { name: "Forgot password?" }).click();
    await dialog.getByRole("heading", { name: "Reset your password" }).waitFor();
    assert.equal(await dialog.getByLabel("Password").count(), 0);
    assert.equal(await dialog.getByRole("button", { name: "Continue with Google" }).count(), 0);
    assert.equal(await dialog.getByText("or with email").count(), 0);
    await dialog.getByLabel("Email").fill("ada@example.com");
    await dialog.getByRole("button", { name: "Send reset link" }).click();
    await dialog.getByText("Check your email for a link to set a new password.").waitFor();
    await dialog.getByRole("heading", { name: "Sign in" }).waitFor();
    assert.equal(await dialog.getByLabel("Email").inputValue(), "ada@example.com");
    assert.deepEqual(await app.args("reset_password"), [{ email: "ada@example.com" }]);
    await app.context.close();
  });

  it("waits for Google, cancels quietly, and stops the browser flow when closed", async () => {
    const { app, page, dialog } = await openDialog({ google_sign_in: { hold: true } });
    await dialog.getByRole("button", { name: "Continue with Google" }).click();
    await dialog
      .getByText("Finish signing in with Google in your browser. This window updates by itself.")
      .waitFor();
    assert.equal(await dialog.locator("button[type=submit]").isDisabled(), true);
    await page.screenshot({ path: join(shots, "signin-google-waiting.png") });
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await app.waitFor("google_sign_in_cancel");
    await app.settle("google_sign_in", { err: "cancelled" });
    await dialog.getByRole("button", { name: "Continue with Google" }).waitFor();
    assert.equal(await dialog.getByRole("alert").count(), 0);

    // again, and this time the dialog is closed while the browser waits
    await dialog.getByRole("button", { name: "Continue with Google" }).click();
    await app.waitFor("google_sign_in", 2);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await app.waitFor("google_sign_in_cancel", 2);
    await app.settle("google_sign_in", { err: "cancelled" });
    // a cancel is no fault the page reports
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.deepEqual(await app.args("report_error"), []);
    await app.context.close();
  });

  it("shows another Google failure, and no Google at all when it isn't offered", async () => {
    const { app, dialog } = await openDialog({ google_sign_in: { err: "Google sign-in didn't finish." } });
    await dialog.getByRole("button", { name: "Continue with Google" }).click();
    await dialog.getByRole("alert").getByText("Google sign-in didn't finish.").waitFor();
    await app.context.close();

    const plain = await openDialog({
      account_state: { ok: { configured: true, google: false, email: null } },
    });
    await plain.dialog.getByRole("heading", { name: "Create your account" }).waitFor();
    assert.equal(await plain.dialog.getByRole("button", { name: "Continue with Google" }).count(), 0);
    assert.equal(await plain.dialog.getByText("or with email").count(), 0);
    await plain.app.context.close();
  });
});
