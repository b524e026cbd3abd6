// Session replay in Chromium with the real recorder: what a batch of the main window carries.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { baseAnswers, useHarness } from "./harness.js";

const harness = useHarness();

// The send_replay batches so far, unpacked in the page.
const batches = (page) =>
  page.evaluate(async () => {
    const out = [];
    for (const b of window.__bcBodies.filter((x) => x.cmd === "send_replay")) {
      let text;
      if (b.headers["x-enc"] === "gzip") {
        const stream = new Blob([b.bytes]).stream().pipeThrough(new DecompressionStream("gzip"));
        text = await new Response(stream).text();
      } else text = new TextDecoder().decode(b.bytes);
      out.push({ headers: b.headers, text });
    }
    return out;
  });

describe("session replay", () => {
  it("records the page and sends masked, scrubbed batches every 10 s", async () => {
    const app = await harness.openApp({
      answers: baseAnswers({ replay_on: { ok: true } }),
      storage: { opens: "0" },
      clock: true,
    });
    const { page } = app;
    await page.locator(".card[data-voice=titan]").waitFor();
    await app.waitFor("list_devices");
    await page.waitForFunction(() => document.body.innerHTML.includes("USB Condenser Microphone"));
    await page.evaluate(() => {
      const p = document.createElement("p");
      p.textContent = "Saved to /home/alice/Music, ask a.b@example.com";
      document.querySelector("main").append(p);
      const input = document.createElement("input");
      document.querySelector("main").append(input);
    });
    await page.locator("main input").last().fill("secret words");
    await page.clock.fastForward(10_000);
    await page.waitForFunction(() => window.__bcBodies.some((b) => b.cmd === "send_replay"));
    const [first] = await batches(page);
    assert.equal(first.headers["x-seq"], "0");
    assert.equal(first.headers["x-enc"], "gzip");
    assert.equal(first.headers["x-first-launch"], "1");
    assert.match(first.headers["x-session"], /^[0-9a-f-]{36}$/);
    const events = JSON.parse(first.text);
    assert.ok(
      events.some((e) => e.type === 2),
      "a full snapshot",
    );
    for (const secret of [
      "USB Condenser Microphone",
      "Headphones (USB Audio)",
      "alice",
      "a.b@example.com",
      "secret words",
    ])
      assert.ok(!first.text.includes(secret), `the batch carries ${secret}`);
    assert.ok(first.text.includes("<device>"));
    assert.ok(first.text.includes("/home/<user>/Music"));
    assert.ok(first.text.includes("*".repeat("a.b@example.com".length)));
    await page.evaluate(() => document.querySelector("main").append("more"));
    await page.clock.fastForward(10_000);
    await page.waitForFunction(() => window.__bcBodies.filter((b) => b.cmd === "send_replay").length >= 2);
    const later = await batches(page);
    assert.deepEqual(
      later.map((b) => b.headers["x-seq"]),
      later.map((_, i) => String(i)),
    );
    assert.ok(later.every((b) => b.headers["x-session"] === first.headers["x-session"]));
    await app.context.close();
  });

  it("a batch after sign-in carries no e-mail address, not even in the account button's title", async () => {
    const email = "ada.lovelace@example.com";
    const app = await harness.openApp({
      answers: baseAnswers({
        replay_on: { ok: true },
        account_state: { ok: { configured: true, google: false, email } },
      }),
      clock: true,
    });
    const { page } = app;
    const button = page.locator(".top").getByRole("button", { name: email });
    await button.waitFor();
    assert.equal(await button.getAttribute("title"), email);
    await page.clock.fastForward(10_000);
    await page.waitForFunction(() => window.__bcBodies.some((b) => b.cmd === "send_replay"));
    const [first] = await batches(page);
    assert.ok(!first.text.includes(email));
    assert.doesNotMatch(first.text, /[\w.+-]+@[\w-]+(\.[\w-]+)*\.[a-z]{2,}/i);
    assert.ok(first.text.includes('"title":"<email>"'), "the title is kept, without the address");
    await app.context.close();
  });

  it("with usage statistics off nothing is recorded, and the speak box never asks", async () => {
    const app = await harness.openApp({ answers: baseAnswers({ replay_on: { ok: false } }), clock: true });
    await app.page.locator(".card[data-voice=titan]").waitFor();
    await app.waitFor("replay_on");
    await app.page.clock.fastForward(30_000);
    assert.equal((await app.named("send_replay")).length, 0);
    const box = await app.open("speakbox");
    await box.waitForLoadState("load");
    await box.clock.fastForward(30_000);
    const asked = await box.evaluate(() => window.__bcCalls.map((c) => c.cmd));
    assert.ok(!asked.includes("replay_on"), `speak box calls: ${asked}`);
    await app.context.close();
  });
});
