// Exits 0 when node_modules holds the ACP SDK version that package-lock.json pins, 1 otherwise:
// a checkout that moved to another version must not go on running against the one installed
// before. The scripts that need the SDK run `npm ci` when this fails.
import { readFileSync } from "node:fs";

const here = new URL(".", import.meta.url);
const version = (path, pick) => {
  try {
    return pick(JSON.parse(readFileSync(new URL(path, here), "utf8")));
  } catch {
    return undefined;
  }
};
const pinned = version("package-lock.json", (l) => l.packages["node_modules/@agentclientprotocol/sdk"].version);
const installed = version("node_modules/@agentclientprotocol/sdk/package.json", (p) => p.version);
process.exit(pinned !== undefined && installed === pinned ? 0 : 1);
