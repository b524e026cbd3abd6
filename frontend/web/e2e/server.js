// Serves the built page the way the program's asset table does: exact paths, then the
// ".html" and "/index.html" fallbacks, then the entry page.
import { createServer } from "node:http";
import { readFile, stat } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".webp": "image/webp",
  ".mp3": "audio/mpeg",
  ".json": "application/json",
};

async function isFile(p) {
  try {
    return (await stat(p)).isFile();
  } catch {
    return false;
  }
}

export function serveDist(root) {
  const server = createServer(async (req, res) => {
    let path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (path.length > 1 && path.endsWith("/")) path = path.slice(0, -1);
    const rel = normalize(path).replace(/^([/\\]|\.\.)+/, "");
    const tries = rel ? [rel, rel + ".html", join(rel, "index.html"), "index.html"] : ["index.html"];
    for (const t of tries) {
      const file = join(root, t);
      if (await isFile(file)) {
        res.writeHead(200, {
          "content-type": TYPES[extname(file)] ?? "text/html",
          "cache-control": "no-store",
        });
        res.end(await readFile(file));
        return;
      }
    }
    res.writeHead(404).end();
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}
