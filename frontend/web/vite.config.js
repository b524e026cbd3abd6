import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// The built page may reach only its own origin (the program's scheme, or the test server that
// stands in for it), the avatar app on this machine and, when the build names one, the sound
// service's pictures: nothing it asks for itself leaves the machine otherwise.
function contentPolicy() {
  const sounds = String(process.env.VITE_SOUNDS_ORIGIN ?? "").replace(/\/+$/, "");
  const own = "'self' brindlecast:";
  const policy = [
    `default-src ${own}`,
    `script-src ${own}`,
    `style-src ${own} 'unsafe-inline'`,
    `img-src ${own} data: blob:${sounds ? ` ${sounds}` : ""}`,
    `media-src ${own} data: blob:`,
    `font-src ${own} data:`,
    `connect-src ${own} ws://localhost:8001`,
    `worker-src ${own} blob:`,
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
  return {
    name: "content-policy",
    apply: "build",
    // Right after the charset: a policy governs only what the document names after it.
    transformIndexHtml: (html) =>
      html.replace(
        /(<meta charset="UTF-8" \/>)/,
        `$1\n    <meta http-equiv="Content-Security-Policy" content="${policy}" />`,
      ),
  };
}

export default defineConfig({
  plugins: [svelte(), contentPolicy()],
  // Unit tests mount components in happy-dom: Svelte's browser build, not its server one.
  resolve: process.env.VITEST ? { conditions: ["browser"] } : undefined,
  server: { port: 5173, strictPort: true },
  build: {
    // WebKitGTK 2.4x is the only browser that runs the page in the program.
    target: ["es2022", "safari16"],
    outDir: "dist",
    emptyOutDir: true,
  },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.js"],
  },
});
