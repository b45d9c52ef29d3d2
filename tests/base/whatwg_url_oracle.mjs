// Node's own URL parser as an independent reading of the WHATWG URL Standard.
//
// Reads one JSON string a line on standard input and writes one JSON line
// for each: {"ok": false} when `new URL(input)` throws, else {"ok": true,
// "href", "hostname", "newer"}. Before them it writes {"node", "ada"}, the
// versions that answer.
//
// "newer" is the href as the Standard's current text writes it. Node 20's
// parser (ada 2.9) follows the text of 2024, and the Standard has since
// changed two things: "^" in a path is percent-encoded, and a space that ends
// an opaque path right before its query or fragment is written "%20". Both
// are applied to Node's own path here, from Node's own components, so the
// comparison is against today's Standard without hiding anything else.

import { createInterface } from "node:readline";

function newerHref(url) {
  const href = url.href;
  // Peel the fragment and the query off the end to find the path; an empty
  // fragment or query shows only as its "#" or "?" (neither can end a path,
  // where both are percent-encoded or start the next component).
  let rest = href;
  const hash = url.hash !== "" ? url.hash : rest.endsWith("#") ? "#" : "";
  rest = rest.slice(0, rest.length - hash.length);
  const search = url.search !== "" ? url.search : rest.endsWith("?") ? "?" : "";
  rest = rest.slice(0, rest.length - search.length);
  const path = url.pathname;
  if (!rest.endsWith(path)) throw new Error(`path not found in ${href}`);
  const before = rest.slice(0, rest.length - path.length);
  // A URL with a host, or a path that starts with "/", has a list path;
  // otherwise the path is opaque.
  const opaque = !href.startsWith(url.protocol + "//") && !path.startsWith("/");
  let newer = path;
  if (opaque) {
    if (path.endsWith(" ") && (search !== "" || hash !== "")) newer = path.slice(0, -1) + "%20";
  } else {
    newer = path.replaceAll("^", "%5E");
  }
  return before + newer + search + hash;
}

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
const out = [JSON.stringify({ node: process.versions.node, ada: process.versions.ada })];
for await (const line of lines) {
  if (line === "") continue;
  const input = JSON.parse(line);
  let url;
  try {
    url = new URL(input);
  } catch {
    out.push(JSON.stringify({ ok: false }));
    continue;
  }
  out.push(JSON.stringify({ ok: true, href: url.href, hostname: url.hostname, newer: newerHref(url) }));
}
process.stdout.write(out.join("\n") + "\n");
