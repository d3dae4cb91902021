// A short scripted conversation through the real corvane-acp, as an editor would hold it:
// starts the demo service on a free loopback port, starts the bridge, and prints what the user
// would see, the agent's text as it streams in and its tool calls with their status and output.
// When the bridge offers a "model" config option (tools/demo.sh declares one), the demo
// switches it once and asks again: the demo agent's reply names the model its run got.
//
//   node tools/acp-client/demo.mjs [--acp build/corvane-acp] [--service build/corvane-demo-service]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { acp, BridgeClient, bridgeArgs, startDemoService } from "./driver.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const { values: opts } = parseArgs({
  options: {
    acp: { type: "string", default: path.join(repo, "build/corvane-acp") },
    service: { type: "string", default: path.join(repo, "build/corvane-demo-service") },
  },
});

const kPrompts = ["Hello there", "What is 6*7?", "What time is it?", "Search the docs and review the answer"];
const kAgent = "demo_agent";
const tty = process.stdout.isTTY;
const dim = (s) => (tty ? `\x1b[2m${s}\x1b[0m` : s);
const bold = (s) => (tty ? `\x1b[1m${s}\x1b[0m` : s);

// The printer keeps track of whether the agent's streamed text left a line open.
let lineOpen = false;
const out = (s) => process.stdout.write(s);
function line(s) {
  if (lineOpen) out("\n");
  lineOpen = false;
  out(s + "\n");
}
const short = (v) => {
  const s = typeof v === "string" ? v : JSON.stringify(v);
  return s.length > 60 ? s.slice(0, 57) + "..." : s;
};

const toolTitles = new Map(); // tool call id -> title, to name the tool in its updates

function show({ update }) {
  switch (update.sessionUpdate) {
    case "agent_message_chunk":
      if (!lineOpen) out(bold("agent> "));
      out(update.content.text);
      lineOpen = true;
      break;
    case "tool_call": {
      const input = update.rawInput === undefined ? "" : ` ${short(update.rawInput)}`;
      const status = update.status ?? "running";
      const output = update.rawOutput === undefined ? "" : `: ${short(update.rawOutput)}`;
      toolTitles.set(update.toolCallId, update.title);
      line(dim(`  [tool] ${update.title}${input} ${status}${output}`));
      break;
    }
    case "tool_call_update":
      line(dim(`  [tool] ${toolTitles.get(update.toolCallId) ?? update.toolCallId} ${update.status ?? "updated"}` +
          (update.rawOutput === undefined ? "" : `: ${short(update.rawOutput)}`)));
      break;
    case "user_message_chunk":
      line(`you  > ${update.content.text}`);
      break;
    case "session_info_update":
      // Editors name the thread after its first words; later turns only move its time.
      if (update.title) line(dim(`  [thread] titled "${update.title}"`));
      break;
  }
}

async function main() {
  const cwd = mkdtempSync(path.join(tmpdir(), "corvane-demo-"));
  const service = await startDemoService(opts.service, { delayMs: 30, fixedClock: "" });
  let client;
  try {
    const relative = path.relative(process.cwd(), opts.acp);
    line(`Demo agent service on ${service.url}; starting ${relative.startsWith("..") ? opts.acp : relative}.`);
    client = new BridgeClient(opts.acp, bridgeArgs(service.url));
    client.onUpdate = show;
    const init = await client.initialize();
    const created = await client.request(acp.methods.agent.session.new, { cwd, mcpServers: [] });
    const { sessionId } = created;
    line(`Connected over ACP (protocol ${init.protocolVersion}) to ${init.agentInfo?.name} ${init.agentInfo?.version}; session ${sessionId.slice(0, 8)}.`);
    const model = created.configOptions?.find((o) => o.id === "model");
    if (model) {
      const choices = model.options.map((o) => o.value).join(", ");
      line(`The editor shows a "${model.name}" picker (${choices}), set to ${model.currentValue}.`);
    }
    line("");

    const ask = async (prompt) => {
      line(bold(`you  > ${prompt}`));
      const { response } = await client.prompt(sessionId, prompt);
      if (response.stopReason !== "end_turn") line(dim(`       (stopped: ${response.stopReason})`));
      line("");
    };
    for (const prompt of kPrompts) await ask(prompt);

    if (model) {
      // The user picks the other model: the session's next run gets it.
      const other = model.options.find((o) => o.value !== model.currentValue).value;
      const { configOptions } = await client.request(acp.methods.agent.session.setConfigOption, {
        sessionId,
        configId: model.id,
        value: other,
      });
      const now = configOptions.find((o) => o.id === model.id).currentValue;
      line(dim(`  [picker] ${model.name} switched from ${model.currentValue} to ${now}`));
      await ask(kPrompts[0]);
    }

    const { sessions } = await client.list(cwd);
    line(`session/list: ${sessions.length} thread(s) on the service, e.g. "${sessions[0]?.title}".`);
    const threadID = sessions[0]?.sessionId;
    const exitCode = await client.close();
    if (exitCode !== 0) throw new Error(`the bridge exited with ${exitCode}`);
    const faults = client.faults();
    if (faults.length > 0) throw new Error(`protocol faults:\n  ${faults.join("\n  ")}`);

    // An editor restarted later resumes the conversation from the service's history.
    client = new BridgeClient(opts.acp, bridgeArgs(service.url));
    await client.initialize();
    const { updates } = await client.load(threadID, cwd);
    const kinds = (k) => updates.filter((u) => u.update.sessionUpdate === k).length;
    line(
      `session/load in a fresh bridge replayed ${updates.length} updates: ${kinds("user_message_chunk")} user messages, ` +
        `${kinds("agent_message_chunk")} agent messages, ${kinds("tool_call")} tool calls.`,
    );
    const again = await client.close();
    if (again !== 0) throw new Error(`the bridge exited with ${again}`);
    if (client.faults().length > 0) throw new Error(`protocol faults:\n  ${client.faults().join("\n  ")}`);
    client = undefined;
    line(`\nDone: every line the bridge wrote conformed to the ACP SDK's schemas.`);
    line(`To use the bridge from an editor, see "Using it from an editor" in README.md.`);
  } catch (e) {
    if (client) process.stderr.write(`--- bridge log ---\n${client.stderr.slice(-2000)}\n`);
    throw e;
  } finally {
    if (client) await client.close().catch(() => {});
    await service.stop();
    rmSync(cwd, { recursive: true, force: true });
  }
}

main().catch((e) => {
  line("");
  console.error(`demo failed: ${e.message}`);
  process.exit(1);
});
