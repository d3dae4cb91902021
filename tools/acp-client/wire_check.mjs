// Checks every raw line that passes between the client and the agent against the ACP SDK's own
// zod schemas, independently of what the SDK itself does with the line.
//
// The SDK is lenient on purpose: a session/update that fails its schema is dropped with a log
// line on the client's side only, a list item that fails is skipped, a field that fails falls
// back to a default, and unknown keys are stripped. An editor would show none of that to the
// user, so a line passes here only when the schema accepts it *and* its parsed form still holds
// every key and value that was sent.
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import * as acp from "@agentclientprotocol/sdk";

// The generated schemas are not among the package's exports. The default entry point
// (dist/v1/stable/acp.js) validates with the stable v1 schemas in dist/v1/schema/, the ones
// loaded here: the protocol the bridge speaks, without the SDK's unstable additions.
const entry = pathToFileURL(createRequire(import.meta.url).resolve("@agentclientprotocol/sdk"));
const zod = await import(new URL("../schema/zod.gen.js", entry).href);

// Result schemas of the agent methods that a client calls.
const resultSchemas = {
  [acp.methods.agent.initialize]: zod.zInitializeResponse,
  [acp.methods.agent.session.new]: zod.zNewSessionResponse,
  [acp.methods.agent.session.load]: zod.zLoadSessionResponse,
  [acp.methods.agent.session.list]: zod.zListSessionsResponse,
  [acp.methods.agent.session.resume]: zod.zResumeSessionResponse,
  [acp.methods.agent.session.close]: zod.zCloseSessionResponse,
  [acp.methods.agent.session.prompt]: zod.zPromptResponse,
  [acp.methods.agent.session.setConfigOption]: zod.zSetSessionConfigOptionResponse,
};

// Params schemas of what a client sends: the scenarios must send only what a conforming editor
// may, or a pass would prove nothing about editors.
const clientParamsSchemas = {
  [acp.methods.agent.initialize]: zod.zInitializeRequest,
  [acp.methods.agent.session.new]: zod.zNewSessionRequest,
  [acp.methods.agent.session.load]: zod.zLoadSessionRequest,
  [acp.methods.agent.session.list]: zod.zListSessionsRequest,
  [acp.methods.agent.session.resume]: zod.zResumeSessionRequest,
  [acp.methods.agent.session.close]: zod.zCloseSessionRequest,
  [acp.methods.agent.session.prompt]: zod.zPromptRequest,
  [acp.methods.agent.session.cancel]: zod.zCancelNotification,
  [acp.methods.agent.session.setConfigOption]: zod.zSetSessionConfigOptionRequest,
  [acp.methods.protocol.cancelRequest]: zod.zCancelRequestNotification,
};

// Params schemas of what the agent may send the client unasked.
const agentNotificationSchemas = {
  [acp.methods.client.session.update]: zod.zSessionNotification,
};
const agentRequestSchemas = {
  [acp.methods.client.session.requestPermission]: zod.zRequestPermissionRequest,
  [acp.methods.client.fs.readTextFile]: zod.zReadTextFileRequest,
  [acp.methods.client.fs.writeTextFile]: zod.zWriteTextFileRequest,
  [acp.methods.client.terminal.create]: zod.zCreateTerminalRequest,
  [acp.methods.client.terminal.output]: zod.zTerminalOutputRequest,
  [acp.methods.client.terminal.release]: zod.zReleaseTerminalRequest,
  [acp.methods.client.terminal.waitForExit]: zod.zWaitForTerminalExitRequest,
  [acp.methods.client.terminal.kill]: zod.zKillTerminalRequest,
};

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// Where parsed lost or changed something of raw: the schema's silent repairs.
function differences(raw, parsed, path, out) {
  if (Array.isArray(raw)) {
    if (!Array.isArray(parsed)) {
      out.push(`${path}: sent ${JSON.stringify(raw).slice(0, 80)}, the schema made it ${JSON.stringify(parsed)}`);
    } else if (parsed.length !== raw.length) {
      out.push(`${path}: ${raw.length - parsed.length} of ${raw.length} items failed the schema and were skipped`);
    } else {
      raw.forEach((item, i) => differences(item, parsed[i], `${path}[${i}]`, out));
    }
    return out;
  }
  if (isObject(raw)) {
    if (!isObject(parsed)) {
      out.push(`${path}: sent an object, the schema made it ${JSON.stringify(parsed)}`);
      return out;
    }
    for (const key of Object.keys(raw)) {
      if (!Object.hasOwn(parsed, key)) {
        out.push(`${path}.${key}: not in the schema, stripped`);
      } else {
        differences(raw[key], parsed[key], `${path}.${key}`, out);
      }
    }
    return out;
  }
  if (!Object.is(raw, parsed)) {
    out.push(`${path}: sent ${JSON.stringify(raw)}, the schema replaced it with ${JSON.stringify(parsed)}`);
  }
  return out;
}

// zod reports a failed union as one "Invalid input". The variant that was meant is the one whose
// tag matched (no invalid_value issue among its own); its issues say what is wrong.
function explain(issues, path) {
  return issues.flatMap((issue) => {
    const at = [...path, ...issue.path];
    if (issue.code === "invalid_union" && issue.errors?.length) {
      const meant = issue.errors.filter((branch) => !branch.some((i) => i.code === "invalid_value"));
      if (meant.length === 1) return explain(meant[0], at);
    }
    return [`${at.join(".")}: ${issue.message}`];
  });
}

// The problems of value under schema; an empty list when it conforms strictly.
export function strictIssues(schema, value, path = "$") {
  const result = schema.safeParse(value);
  if (!result.success) return explain(result.error.issues, [path]);
  return differences(value, result.data, path, []);
}

export const schemas = { zod, resultSchemas };

// Follows one connection's two directions line by line. Feed it the bytes that each side wrote;
// it records every message in order and the problems of every line the agent wrote, and of the
// params of every request or notification the client sent.
export class WireCheck {
  constructor() {
    this.problems = []; // texts, each naming the offending line
    this.messages = []; // {from: "client"|"agent", message, line}, in arrival order per side
    this.updates = []; // params of every session/update the agent wrote
    this.pending = new Map(); // request id (as JSON text) -> {method, updatesAtRequest}
    // {method, message, updatesDuring} of every answer the agent wrote; updatesDuring counts the
    // session/update lines between the request and its answer.
    this.responses = [];
    this.buffers = { client: "", agent: "" };
    this.decoders = { client: new TextDecoder(), agent: new TextDecoder() };
  }

  feed(from, chunk) {
    this.buffers[from] += this.decoders[from].decode(chunk, { stream: true });
    let nl;
    while ((nl = this.buffers[from].indexOf("\n")) >= 0) {
      const line = this.buffers[from].slice(0, nl);
      this.buffers[from] = this.buffers[from].slice(nl + 1);
      from === "client" ? this.clientLine(line) : this.agentLine(line);
    }
  }

  // The agent's output ended: a partial last line is a framing fault.
  end() {
    if (this.buffers.agent !== "") this.problem(this.buffers.agent, "last line has no line end");
    this.buffers.agent = "";
  }

  clientLine(line) {
    const message = JSON.parse(line);
    this.messages.push({ from: "client", message, line });
    const schema = clientParamsSchemas[message.method];
    if (schema) strictIssues(schema, message.params, "params").forEach((i) => this.problem(line, `client sent: ${i}`));
    if ("method" in message && "id" in message) {
      this.pending.set(JSON.stringify(message.id), { method: message.method, updatesAtRequest: this.updates.length });
    }
  }

  problem(line, text) {
    this.problems.push(`${text}\n    line: ${line.length > 300 ? line.slice(0, 300) + "..." : line}`);
  }

  agentLine(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch (e) {
      return this.problem(line, `not JSON (${e.message})`);
    }
    this.messages.push({ from: "agent", message, line });
    if (!isObject(message)) return this.problem(line, "not a JSON object");
    if (message.jsonrpc !== "2.0") this.problem(line, `jsonrpc is ${JSON.stringify(message.jsonrpc)}, not "2.0"`);
    const report = (issues) => issues.forEach((i) => this.problem(line, i));

    if ("method" in message) {
      if (typeof message.method !== "string") return this.problem(line, "method is not a string");
      const isRequest = "id" in message;
      const schema = isRequest ? agentRequestSchemas[message.method] : agentNotificationSchemas[message.method];
      if (!schema) {
        return this.problem(line, `${isRequest ? "request" : "notification"} of a method a client does not serve: ${message.method}`);
      }
      report(strictIssues(schema, message.params, "params"));
      if (message.method === acp.methods.client.session.update) this.updates.push(message.params);
      return;
    }

    if (!("id" in message)) return this.problem(line, "neither a request, a notification nor a response");
    const key = JSON.stringify(message.id);
    const request = this.pending.get(key);
    if (request === undefined) return this.problem(line, `response to no open request (id ${key})`);
    this.pending.delete(key);
    const method = request.method;
    this.responses.push({ method, message, updatesDuring: this.updates.length - request.updatesAtRequest });
    const hasResult = "result" in message;
    const hasError = "error" in message;
    if (hasResult === hasError) return this.problem(line, "a response needs exactly one of result and error");
    if (hasError) return report(strictIssues(zod.zError, message.error, "error"));
    const schema = resultSchemas[method];
    if (!schema) return this.problem(line, `no result schema known for ${method}`);
    report(strictIssues(schema, message.result, "result"));
  }
}
