// Drives corvane-acp the way an editor does: spawns it, speaks ACP to it through the official
// ACP client SDK, and keeps what the SDK delivered next to the raw lines on the wire. Also
// starts and steers the demo service. Used by the conformance tests and by the demo.
import { spawn } from "node:child_process";
import { once } from "node:events";
import http from "node:http";
import net from "node:net";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

import { WireCheck } from "./wire_check.mjs";

export { acp };

// How long one protocol step (a request and its answer) may take before it counts as a hang.
export const kStepTimeoutMs = 15000;

// Resolves with promise's value, or fails with a text naming the step once ms have passed.
export async function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms / 1000} s`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Polls cond every few milliseconds until it holds; fails naming what once ms have passed.
export async function until(cond, what, ms = kStepTimeoutMs) {
  const deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms / 1000} s`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

// Waits for a child to exit; kills it when it has not after ms. Resolves with its exit code
// (null when a signal ended it).
async function reap(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
  const timer = setTimeout(() => child.kill("SIGKILL"), ms);
  await once(child, "exit");
  clearTimeout(timer);
  return child.exitCode;
}

// A loopback port with nothing listening on it: a service that is down.
export async function closedPort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// Starts the demo service on a free loopback port. Fixed clock, no pacing, no request log, so
// transcripts are the same on every run.
export async function startDemoService(bin, { delayMs = 0, fixedClock = "12:00:00 UTC" } = {}) {
  const args = ["--port", "0", "--delay-ms", String(delayMs), "--quiet"];
  if (fixedClock) args.push("--fixed-clock", fixedClock);
  const child = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const url = await withTimeout(
    new Promise((resolve, reject) => {
      let out = "";
      child.stdout.on("data", (d) => {
        out += d;
        const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
        if (m) resolve(m[1]);
      });
      child.on("exit", (code) => reject(new Error(`demo service exited with ${code} before listening: ${stderr}`)));
      child.on("error", reject);
    }),
    kStepTimeoutMs,
    `starting ${bin}`,
  ).catch((e) => {
    child.kill("SIGKILL");
    throw e;
  });
  // Node's own http client, not fetch: Node 18, Debian's, warns on the first fetch.
  const call = (method, path, body) =>
    withTimeout(
      new Promise((resolve, reject) => {
        const req = http.request(url + path, { method, headers: { "Content-Type": "application/json" } }, (res) => {
          let text = "";
          res.setEncoding("utf8");
          res.on("data", (d) => (text += d));
          res.on("end", () => {
            if (res.statusCode !== 200) return reject(new Error(`${method} ${path}: ${res.statusCode} ${text}`));
            try {
              resolve(JSON.parse(text));
            } catch (e) {
              reject(new Error(`${method} ${path}: ${e.message}`));
            }
          });
        });
        req.on("error", reject);
        req.end(body === undefined ? undefined : JSON.stringify(body));
      }),
      kStepTimeoutMs,
      `${method} ${path}`,
    );
  return {
    url,
    // Replaces the fault rules (see the demo service's fault_rules.h); [] for none.
    setRules: (rules) => call("POST", "/_demo/rules", rules),
    clearRules: () => call("DELETE", "/_demo/rules"),
    // The service's own view: the agent's threads, and one thread's stored history.
    threads: (agentName) => call("GET", `/api/v1/thread/?graph_name=${encodeURIComponent(agentName)}`),
    history: (threadID) =>
      call("GET", `/api/v1/thread/${encodeURIComponent(threadID)}/history?include_node_history=true`),
    // Every request the service received, oldest first: {method, path, query, headers, body}.
    requests: () => call("GET", "/_demo/requests"),
    stop: async () => {
      child.kill("SIGTERM");
      await reap(child, 5000);
    },
  };
}

// The capabilities an editor announces, as Zed does: it can read and write files, run
// terminals (also for a login) and show terminal output inside tool calls.
export const kEditorCapabilities = {
  fs: { readTextFile: true, writeTextFile: true },
  terminal: true,
  auth: { terminal: true },
  _meta: { terminal_output: true, "terminal-auth": true },
};

// The content block an editor sends for an @-mention of uri: the file's text as an embedded
// resource when the agent announced embeddedContext and the editor has the text, else a link.
export function mentionBlock(agentCapabilities, { uri, name, text }) {
  if (agentCapabilities?.promptCapabilities?.embeddedContext && text !== undefined) {
    return { type: "resource", resource: { uri, text } };
  }
  return { type: "resource_link", name, uri };
}

// Everything the SDK logs goes to the log of every connection open at the time: the SDK reports
// a dropped update or a stray response only there.
const openConnections = new Set();
for (const level of ["error", "warn"]) {
  const original = console[level].bind(console);
  console[level] = (...args) => {
    if (openConnections.size === 0) return original(...args);
    const text = args.map((a) => (typeof a === "string" ? a : JSON.stringify(a))).join(" ");
    for (const c of openConnections) c.sdkLog.push(`console.${level}: ${text}`);
  };
}

// One bridge process with an SDK client connected to it.
export class BridgeClient {
  // Spawns bin with args and connects the SDK to its stdin and stdout.
  constructor(bin, args, { env = process.env } = {}) {
    this.child = spawn(bin, args, { stdio: ["pipe", "pipe", "pipe"], env });
    this.stderr = "";
    this.child.stderr.on("data", (d) => (this.stderr += d));
    this.spawnError = null;
    this.child.on("error", (e) => (this.spawnError = e));
    this.exited = once(this.child, "exit");
    this.wire = new WireCheck();
    this.sdkLog = [];
    this.delivered = []; // params of each session/update in the order the SDK handed them over
    this.clientCalls = []; // requests the agent made of the client
    openConnections.add(this);

    const wire = this.wire;
    const agentOut = Readable.toWeb(this.child.stdout).pipeThrough(
      new TransformStream({
        transform(chunk, controller) {
          wire.feed("agent", chunk);
          controller.enqueue(chunk);
        },
        flush() {
          wire.end();
        },
      }),
    );
    const agentIn = Writable.toWeb(this.child.stdin).getWriter();
    const clientOut = new WritableStream({
      write(chunk) {
        wire.feed("client", chunk);
        return agentIn.write(chunk);
      },
      close: () => agentIn.close(),
    });
    // A write after the bridge died fails the pending request; it must not end the test process.
    this.child.stdin.on("error", () => {});

    const refuse = (method) => (ctx) => {
      this.clientCalls.push({ method, params: ctx.params });
      throw acp.RequestError.methodNotFound(method);
    };
    const app = acp.client({ name: "corvane-acp-driver" }).onNotification(acp.methods.client.session.update, ({ params }) => {
      this.delivered.push(params);
      this.onUpdate?.(params);
    });
    for (const method of [
      acp.methods.client.session.requestPermission,
      acp.methods.client.fs.readTextFile,
      acp.methods.client.fs.writeTextFile,
      acp.methods.client.terminal.create,
    ]) {
      app.onRequest(method, refuse(method));
    }
    this.connection = app.connect(acp.ndJsonStream(clientOut, agentOut));
    this.agent = this.connection.agent;
  }

  // Sends one request through the SDK, failing after the step timeout. Aborting signal makes
  // the SDK send $/cancel_request for it, as it does when an editor gives up a request.
  request(method, params, { ms = kStepTimeoutMs, signal } = {}) {
    const options = signal ? { cancellationSignal: signal } : undefined;
    return withTimeout(this.agent.request(method, params, options), ms, `${method} ${JSON.stringify(params).slice(0, 120)}`);
  }

  // clientCapabilities defaults to kEditorCapabilities.
  initialize({ clientCapabilities = kEditorCapabilities } = {}) {
    return this.request(acp.methods.agent.initialize, {
      protocolVersion: acp.PROTOCOL_VERSION,
      clientCapabilities,
      clientInfo: { name: "corvane-acp-driver", version: "0.1.0" },
    });
  }

  async newSession(cwd) {
    const { sessionId } = await this.request(acp.methods.agent.session.new, { cwd, mcpServers: [] });
    return sessionId;
  }

  // Sends a prompt without waiting for its turn to end, as an editor does before the user may
  // press Stop. response settles with the answer or fails after the step timeout; from is where
  // the turn's updates begin in delivered; started() resolves once the bridge has logged the
  // start of this turn: a blocking turn shows the client nothing until it ends, so its log
  // line is the only sign that it is under way. content is a text or a list of content blocks;
  // aborting signal gives the prompt up by its request id.
  startPrompt(sessionId, content, { signal } = {}) {
    const from = this.delivered.length;
    const marker = `ACP prompt on session ${sessionId}:`;
    const logged = () => this.stderr.split(marker).length - 1;
    const before = logged();
    const prompt = typeof content === "string" ? [{ type: "text", text: content }] : content;
    const response = this.request(acp.methods.agent.session.prompt, { sessionId, prompt }, { signal });
    // A test that fails before it awaits the answer must not leave an unhandled rejection
    // behind to fail the scenarios that come after it.
    response.catch(() => {});
    const started = () => until(() => logged() > before, `start of the prompt turn on ${sessionId}`);
    return { from, response, started };
  }

  // Runs one prompt turn; resolves with the response and the updates the SDK delivered for
  // the session during the turn. content is a text or a list of content blocks.
  async prompt(sessionId, content) {
    const { from, response } = this.startPrompt(sessionId, content);
    const answer = await response;
    await this.settle();
    return { response: answer, updates: this.updatesSince(from, sessionId) };
  }

  // The updates for sessionId that the SDK delivered from index from on.
  updatesSince(from, sessionId) {
    return this.delivered.slice(from).filter((u) => u.sessionId === sessionId);
  }

  // Sends session/cancel, what an editor sends when the user presses Stop. It is a
  // notification: nothing answers it; the prompt it stops answers "cancelled".
  cancel(sessionId) {
    return this.agent.notify(acp.methods.agent.session.cancel, { sessionId });
  }

  // Loads a session; resolves with the response and the replayed updates.
  async load(sessionId, cwd) {
    const from = this.delivered.length;
    const response = await this.request(acp.methods.agent.session.load, { sessionId, cwd, mcpServers: [] });
    await this.settle();
    return { response, updates: this.updatesSince(from, sessionId) };
  }

  list(cwd) {
    return this.request(acp.methods.agent.session.list, cwd === undefined ? {} : { cwd });
  }

  // Resumes a session: what an editor sends to go on with a thread without its history shown.
  resume(sessionId, cwd) {
    return this.request(acp.methods.agent.session.resume, { sessionId, cwd, mcpServers: [] });
  }

  // Closes a session, as an editor does when the user closes its thread. Beware that the SDK
  // resolves a -32002 (resource not found) answer to this request as if it had succeeded.
  closeSession(sessionId) {
    return this.request(acp.methods.agent.session.close, { sessionId });
  }

  // The SDK hands notifications to their handler a few ticks after it read them, and may resolve
  // a response first. Waits until every session/update on the wire so far was delivered; what
  // is still missing then was dropped.
  async settle(ms = 2000) {
    const deadline = Date.now() + ms;
    while (this.delivered.length < this.wire.updates.length && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 5));
    }
  }

  // Everything that went wrong on this connection so far, as texts: lines that fail the
  // schemas, what the SDK logged, updates it did not deliver, requests the bridge made.
  faults() {
    const faults = [...this.wire.problems, ...this.sdkLog];
    const dropped = this.wire.updates.length - this.delivered.length;
    if (dropped > 0) faults.push(`the SDK delivered ${this.delivered.length} of ${this.wire.updates.length} session/update notifications`);
    for (const c of this.clientCalls) faults.push(`unexpected request of the client: ${c.method}`);
    return faults;
  }

  // Ends stdin as an editor does on close; resolves with the bridge's exit code.
  async close() {
    try {
      this.child.stdin.end();
      const code = await withTimeout(
        this.exited.then(() => this.child.exitCode),
        5000,
        "bridge exit after the end of its input",
      ).catch(async (e) => {
        this.child.kill("SIGKILL");
        throw e;
      });
      return code;
    } finally {
      this.connection.close();
      openConnections.delete(this);
    }
  }
}

// The command line of the bridge for a service URL, streaming or blocking.
export function bridgeArgs(serviceURL, { stream = true, agentName = "demo_agent" } = {}) {
  const args = ["-service-url", serviceURL, "-agent-name", agentName];
  if (!stream) args.push("-stream=false");
  return args;
}

// Folds one turn's updates into what a user sees: the agent's text, the user's text, and the
// tool calls, each with its final state.
export function transcriptOf(updates) {
  const t = { agentText: "", userText: [], agentChunks: [], toolCalls: [] };
  const byId = new Map();
  for (const { update } of updates) {
    switch (update.sessionUpdate) {
      case "agent_message_chunk":
        t.agentChunks.push(update.content.text);
        t.agentText += update.content.text;
        break;
      case "user_message_chunk":
        t.userText.push(update.content.text);
        break;
      case "tool_call": {
        const call = { ...update, updates: 0 };
        byId.set(update.toolCallId, call);
        t.toolCalls.push(call);
        break;
      }
      case "tool_call_update": {
        const call = byId.get(update.toolCallId);
        if (!call) {
          t.toolCalls.push({ ...update, orphan: true });
          break;
        }
        for (const [k, v] of Object.entries(update)) if (k !== "sessionUpdate" && v !== undefined) call[k] = v;
        call.updates++;
        break;
      }
    }
  }
  return t;
}
