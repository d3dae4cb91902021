// Conformance of corvane-acp as the official ACP client SDK sees it: whole editor sessions
// against the demo service, in streaming and in blocking mode. Every line the bridge writes is
// checked against the SDK's schemas (see wire_check.mjs); a line the SDK would drop or repair,
// anything it logs, an update it does not deliver and a step without answer all fail the test.
//
//   CORVANE_ACP_BIN=build/corvane-acp CORVANE_DEMO_BIN=build/corvane-demo-service \
//     node --test test/
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import {
  acp,
  BridgeClient,
  bridgeArgs,
  closedPort,
  kEditorCapabilities,
  mentionBlock,
  startDemoService,
  transcriptOf,
  until,
} from "../driver.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const acpBin = process.env.CORVANE_ACP_BIN ?? path.join(repo, "build/corvane-acp");
const demoBin = process.env.CORVANE_DEMO_BIN ?? path.join(repo, "build/corvane-demo-service");
const kAgent = "demo_agent";
// Set by tests/windows/run.sh, which runs the Windows build under Wine. Wine's WinHTTP hands over
// the bytes of a chunked answer only once the next chunk begins, so an event that the service
// follows with silence never arrives: the streaming scenarios built on such a stall are skipped
// there, with this reason.
const kWineHoldsTheLastEvent = process.env.CORVANE_ACP_UNDER_WINE
  ? "under Wine, an event followed by silence arrives only when the next one begins"
  : false;
// Wine's WinHTTP also ends a chunked answer that the connection cut short as if it were whole.
const kWineTakesACutStreamForWhole = process.env.CORVANE_ACP_UNDER_WINE
  ? "under Wine, a stream cut short looks whole"
  : false;
const kUUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// What the demo agent answers each prompt with (its keywords pick the behaviour), and what an
// editor must show of it when the bridge streams: the tool calls with their final state, and
// the text of nodes other than the agent that follows the agent's reply.
const kTurns = [
  { prompt: "Hello there", reply: "You said: Hello there", tools: [] },
  {
    prompt: "What is 6*7?",
    reply: "6*7 = 42.",
    tools: [{ title: "calculator", rawInput: { expression: "6*7" }, rawOutput: "42" }],
  },
  {
    prompt: "What time is it?",
    reply: "The time is 12:00:00 UTC.",
    tools: [{ title: "clock", rawInput: {}, rawOutput: "12:00:00 UTC" }],
  },
  {
    prompt: "Make a plan, search the docs and review the answer",
    reply: "The search found 3 documents.",
    streamedAfterReply: "Review: the answer is complete.",
    tools: [
      { title: "planner", rawOutput: "Plan: work out the answer, then reply." },
      { title: "search", rawOutput: "Found 3 documents.", content: "Found 3 documents." },
      { title: "reviewer", rawOutput: "Review: the answer is complete." },
    ],
  },
  {
    prompt: "Ask the supervisor, then interrupt",
    reply: "You said: Ask the supervisor, then interrupt",
    tools: [
      { title: "supervisor", rawOutput: "Routing the request to the agent." },
      { title: "interrupt", rawOutput: "Approval requested; the demo carries on without waiting." },
    ],
  },
  { prompt: "Please fail now", reply: "[error] demo failure requested", failed: true, tools: [] },
];

// Runs body with a fresh bridge on serviceURL, then closes the bridge as an editor does and
// fails on anything the wire check or the SDK reported, or on an exit status other than 0. env
// adds to the bridge's environment.
async function withBridge(serviceURL, stream, body, env = {}) {
  const client = new BridgeClient(acpBin, bridgeArgs(serviceURL, { stream }), { env: { ...process.env, ...env } });
  let failure;
  try {
    await body(client);
  } catch (e) {
    failure = e;
  }
  let exitCode;
  try {
    exitCode = await client.close();
  } catch (e) {
    failure ??= e;
  }
  // Protocol faults go into every failure's text: a repaired or dropped line is often what made
  // a later assertion fail.
  const faults = client.faults();
  const faultText = faults.length > 0 ? `protocol faults:\n  ${faults.join("\n  ")}` : "";
  if (!failure && faultText) failure = new Error(faultText);
  else if (failure && faultText) failure.message += `\n${faultText}`;
  if (!failure && exitCode !== 0) failure = new Error(`bridge exited with ${exitCode}`);
  if (failure) {
    failure.message += `\n--- bridge stderr (last 3000 bytes) ---\n${client.stderr.slice(-3000)}`;
    throw failure;
  }
}

// A fresh demo service for one scenario.
async function withService(body) {
  const service = await startDemoService(demoBin);
  try {
    await body(service);
  } finally {
    await service.stop();
  }
}

// One event of the service's stream: a token of the agent's reply.
const tokenEvent = (text) => `data: ${JSON.stringify({ event: "token_stream", node: "agent", update_content: text })}\n\n`;

// What the SDK hands an editor for a chunk of the agent's reply.
const agentChunk = (text) => ({ sessionUpdate: "agent_message_chunk", content: { type: "text", text } });

// The service's answer to a blocking run that says text.
const runAnswer = (text) =>
  JSON.stringify({ status: "success", result: { type: "ai", content_type: "text", content: text }, error: null });

// An RFC 3339 time with seconds, as updatedAt carries it.
const kStamp = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/;

// The session_info_update that a successful turn ends with: the last of the turn's updates and
// its only one of that kind, stamped with the time of the turn. Returns it.
function turnEnd(updates, where) {
  const last = updates.at(-1)?.update;
  assert.equal(last?.sessionUpdate, "session_info_update", `${where}: the turn ends with session_info_update`);
  const infos = updates.filter((u) => u.update.sessionUpdate === "session_info_update");
  assert.equal(infos.length, 1, `${where}: one session_info_update`);
  assert.match(last.updatedAt, kStamp, `${where}: updatedAt`);
  const age = Math.abs(Date.parse(last.updatedAt) - Date.now());
  assert.ok(age < 120000, `${where}: updatedAt ${last.updatedAt} is now`);
  return last;
}

// Where on the wire the agent wrote its answer to the first prompt on sessionId.
function promptAnswerIndex(client, sessionId) {
  const { messages } = client.wire;
  const asked = messages.find(
    (m) => m.from === "client" && m.message.method === "session/prompt" && m.message.params.sessionId === sessionId,
  );
  assert.ok(asked, `a prompt on ${sessionId} was sent`);
  const at = messages.findIndex((m) => m.from === "agent" && !("method" in m.message) && m.message.id === asked.message.id);
  assert.ok(at >= 0, `the prompt on ${sessionId} was answered`);
  return at;
}

// Where on the wire the agent wrote the chunks of the agent's reply for sessionId.
function chunkIndexes(client, sessionId) {
  const at = [];
  client.wire.messages.forEach((m, i) => {
    const p = m.from === "agent" && m.message.method === "session/update" ? m.message.params : undefined;
    if (p?.sessionId === sessionId && p.update.sessionUpdate === "agent_message_chunk") at.push(i);
  });
  return at;
}

// The user text of the last turn that reached the service, read from the run's request body.
async function lastUserInput(service) {
  const runs = (await service.requests()).filter((r) => r.method === "POST" && /\/(stream|run)$/.test(r.path));
  assert.ok(runs.length > 0, "a run reached the service");
  return JSON.parse(runs.at(-1).body).inputs.user_input;
}

// The agent's reply to a turn as the editor shows it; the demo agent answers "You said: " and
// the user text it received.
const replyOf = (updates) => transcriptOf(updates).agentText;

function assertToolCalls(calls, want, where) {
  assert.deepEqual(
    calls.map((c) => c.title),
    want.map((w) => w.title),
    `${where}: tool call titles`,
  );
  calls.forEach((call, i) => {
    const w = want[i];
    const at = `${where}: tool call ${w.title}`;
    assert.equal(call.status, "completed", `${at} ends completed`);
    assert.ok(!call.orphan, `${at}: an update for an id never started`);
    if ("rawInput" in w) assert.deepEqual(call.rawInput, w.rawInput, `${at}: rawInput`);
    assert.deepEqual(call.rawOutput, w.rawOutput, `${at}: rawOutput`);
    if ("content" in w) {
      assert.deepEqual(call.content, [{ type: "content", content: { type: "text", text: w.content } }], `${at}: content`);
    }
  });
}

for (const stream of [true, false]) {
  const mode = stream ? "streaming" : "blocking";

  describe(`corvane-acp through the ACP SDK, ${mode} mode`, () => {
    let cwd;
    before(() => (cwd = mkdtempSync(path.join(tmpdir(), "corvane-acp-conformance-"))));
    after(() => rmSync(cwd, { recursive: true, force: true }));

    it("answers initialize, the SDK's first request (id 0), with its capabilities", async () => {
      await withService(async (service) => {
        await withBridge(service.url, stream, async (client) => {
          const init = await client.initialize();
          const first = client.wire.messages.find((m) => m.from === "client").message;
          assert.equal(first.method, "initialize");
          assert.equal(first.id, 0);
          assert.equal(init.protocolVersion, acp.PROTOCOL_VERSION);
          assert.equal(init.agentCapabilities.loadSession, true);
          assert.equal(init.agentCapabilities.promptCapabilities.embeddedContext, true);
          assert.deepEqual(init.agentCapabilities.sessionCapabilities, { close: {}, list: {}, resume: {} });
          assert.equal(init.agentInfo.name, kAgent);
          assert.equal(typeof init.agentInfo.version, "string");
        });
      });
    });

    it("runs a conversation, lists its thread and replays it in a new bridge", async (t) => {
      await withService(async (service) => {
        let threadID;
        await withBridge(service.url, stream, async (client) => {
          await client.initialize();
          const sessionId = await client.newSession(cwd);

          await t.test("prompts with tokens, tool calls and node output", async () => {
            for (const turn of kTurns) {
              const { response, updates } = await client.prompt(sessionId, turn.prompt);
              assert.equal(response.stopReason, "end_turn", turn.prompt);
              const seen = transcriptOf(updates);
              assert.deepEqual(seen.userText, [], `${turn.prompt}: no user chunks in a live turn`);
              if (stream) {
                assert.equal(seen.agentText, turn.reply + (turn.streamedAfterReply ?? ""), turn.prompt);
                assertToolCalls(seen.toolCalls, turn.tools, turn.prompt);
              } else {
                assert.deepEqual(seen.agentChunks, [turn.reply], turn.prompt);
                assert.deepEqual(seen.toolCalls, [], `${turn.prompt}: a blocking run shows no tool calls`);
              }
            }
          });

          // What the agent said, as the service stored it, is what the editor was shown.
          const threads = Object.keys(await service.threads(kAgent));
          assert.equal(threads.length, 1, "one session, one thread");
          threadID = threads[0];
          const history = await service.history(threadID);
          assert.equal(history.node_executions.length, kTurns.length);
          history.node_executions.forEach((run, i) => {
            const turn = kTurns[i];
            assert.equal(run.messages[0].content, turn.prompt);
            if (turn.failed) return;
            const replies = run.messages.filter((m) => m.type === "ai" && m.name === "agent" && m.content);
            assert.equal(replies.at(-1).content, turn.reply);
          });

          await t.test("session/list offers the thread under its id", async () => {
            const { sessions } = await client.list(cwd);
            const entry = sessions.find((s) => s.sessionId === threadID);
            assert.ok(entry, `thread ${threadID} in ${JSON.stringify(sessions)}`);
            assert.equal(entry.cwd, cwd);
            assert.equal(entry.title, kTurns[0].prompt);
          });
        });

        await t.test("session/load in a new bridge replays the thread, then prompts go on", async () => {
          await withBridge(service.url, stream, async (client) => {
            await client.initialize();
            const { response, updates } = await client.load(threadID, cwd);
            assert.deepEqual(response, {});
            const replay = transcriptOf(updates);
            const loadAnswer = client.wire.responses.at(-1);
            assert.equal(loadAnswer.method, "session/load");
            assert.equal(loadAnswer.updatesDuring, updates.length, "every replayed update precedes the answer");

            assert.deepEqual(replay.userText, kTurns.map((t) => t.prompt));
            for (const turn of kTurns.filter((t) => !t.failed)) {
              assert.ok(replay.agentChunks.includes(`[agent]\n${turn.reply}`), `replay shows: ${turn.reply}`);
            }
            assert.ok(replay.agentChunks.includes("[tools]\n42"));
            const ids = replay.toolCalls.map((c) => c.toolCallId);
            assert.equal(new Set(ids).size, ids.length, "replayed tool call ids are unique");
            for (const call of replay.toolCalls) {
              assert.match(call.toolCallId, kUUID);
              assert.equal(call.status, "completed", `replayed ${call.title}`);
              assert.equal(call.updates, 0, `replayed ${call.title} gets no updates`);
            }
            const calculator = replay.toolCalls.find((c) => c.title === "calculator");
            assert.deepEqual(calculator?.rawInput, { expression: "6*7" });

            const next = await client.prompt(threadID, "What is 6*7?");
            assert.equal(next.response.stopReason, "end_turn");
            assert.equal(transcriptOf(next.updates).agentText, "6*7 = 42.");
            const history = await service.history(threadID);
            assert.equal(history.node_executions.length, kTurns.length + 1, "the loaded thread went on");
          });
        });
      });
    });

    it("rejects a prompt on an unknown session with -32602", async () => {
      await withService(async (service) => {
        await withBridge(service.url, stream, async (client) => {
          await client.initialize();
          await assert.rejects(client.prompt("no-such-session", "Hello"), (e) => {
            assert.equal(e.code, -32602);
            assert.equal(e.message, "Unknown session: no-such-session");
            return true;
          });
          // The connection is still good after the error.
          const sessionId = await client.newSession(cwd);
          assert.equal((await client.prompt(sessionId, "Hello")).response.stopReason, "end_turn");
        });
      });
    });

    // "Fix @m.c please" from an editor that embeds the file it has open, since the bridge
    // announced embedded context: the text around the mention comes as two text blocks.
    it("passes an @-mention sent as embedded context on to the agent", async () => {
      await withService(async (service) => {
        await withBridge(service.url, stream, async (client) => {
          const init = await client.initialize();
          const sessionId = await client.newSession(cwd);
          const mention = mentionBlock(init.agentCapabilities, { uri: "file:///w/m.c", name: "m.c", text: "int main(){}\n" });
          assert.equal(mention.type, "resource", "the editor embeds the file");

          const { response, updates } = await client.prompt(sessionId, [
            { type: "text", text: "Fix " },
            mention,
            { type: "text", text: " please" },
          ]);
          assert.equal(response.stopReason, "end_turn");
          const want = 'Fix \n[@m.c](file:///w/m.c)\n please\n\n<context ref="file:///w/m.c">\nint main(){}\n\n</context>';
          assert.equal(await lastUserInput(service), want);
          assert.equal(replyOf(updates), `You said: ${want}`);
        });
      });
    });

    // Mentions an editor sends as links even to an agent that takes embedded context: a file
    // whose text it does not hold, and a folder, which it names with an empty name here.
    it("passes @-mentions sent as resource links on to the agent", async () => {
      await withService(async (service) => {
        await withBridge(service.url, stream, async (client) => {
          const init = await client.initialize();
          const sessionId = await client.newSession(cwd);
          const file = mentionBlock(init.agentCapabilities, { uri: "file:///w/src/a.rs", name: "a.rs" });
          const folder = mentionBlock(init.agentCapabilities, { uri: "file:///w/lib/", name: "" });
          assert.deepEqual([file.type, folder.type], ["resource_link", "resource_link"]);

          const { response, updates } = await client.prompt(sessionId, [
            { type: "text", text: "Compare" },
            file,
            { type: "text", text: "with" },
            folder,
          ]);
          assert.equal(response.stopReason, "end_turn");
          const want = "Compare\n[@a.rs](file:///w/src/a.rs)\nwith\n[@lib](file:///w/lib/)";
          assert.equal(await lastUserInput(service), want);
          assert.equal(replyOf(updates), `You said: ${want}`);
        });
      });
    });

    it("stays usable when the service is down", async () => {
      const url = `http://127.0.0.1:${await closedPort()}`;
      await withBridge(url, stream, async (client) => {
        await client.initialize();
        assert.deepEqual((await client.list(cwd)).sessions, [], "nothing to list yet");

        const sessionId = await client.newSession(cwd);
        const { response, updates } = await client.prompt(sessionId, "Hello");
        assert.equal(response.stopReason, "end_turn");
        const seen = transcriptOf(updates);
        assert.equal(seen.agentChunks.length, 1, JSON.stringify(seen.agentChunks));
        assert.match(seen.agentChunks[0], /^\[error\] Stream failed: /);

        const { sessions } = await client.list(cwd);
        assert.deepEqual(
          sessions.map((s) => [s.sessionId, s.cwd, s.title, s.updatedAt]),
          [[sessionId, cwd, `Session with ${kAgent}`, undefined]],
        );

        const loaded = await client.load("0f0e0d0c-0b0a-4908-8706-050403020100", cwd);
        assert.deepEqual(loaded.response, {});
        assert.deepEqual(loaded.updates, []);
      });
    });

    it("reports a service that answers 500 and recovers", async () => {
      await withService(async (service) => {
        await withBridge(service.url, stream, async (client) => {
          await client.initialize();
          const sessionId = await client.newSession(cwd);
          const fail500 = (method, path_suffix) => ({ method, path_suffix, status: 500, body: '{"detail":"boom"}' });

          await service.setRules([fail500("POST", "/stream"), fail500("POST", "/run")]);
          const failed = await client.prompt(sessionId, "Hello");
          assert.equal(failed.response.stopReason, "end_turn");
          assert.deepEqual(transcriptOf(failed.updates).agentChunks, ["[error] Service error: 500"]);
          assert.equal(failed.updates.length, 1);

          await service.setRules([fail500("GET", "/thread/"), fail500("GET", "/history")]);
          const { sessions } = await client.list(cwd);
          assert.deepEqual(sessions.map((s) => s.sessionId), [sessionId], "the bridge's own sessions");
          const loaded = await client.load(sessionId, cwd);
          assert.deepEqual(loaded.response, {});
          assert.deepEqual(loaded.updates, []);

          await service.clearRules();
          const recovered = await client.prompt(sessionId, "Hello");
          assert.equal(transcriptOf(recovered.updates).agentText, "You said: Hello");
        });
      });
    });

    // The user presses Stop while the agent is busy: the service sends a first token (streaming)
    // or nothing (blocking), then holds the connection silent until the bridge hangs up.
    it("stops a running prompt on session/cancel and serves the next one", {
      skip: stream && kWineHoldsTheLastEvent,
    }, async () => {
      await withService(async (service) => {
        await withBridge(service.url, stream, async (client) => {
          await client.initialize();
          const sessionId = await client.newSession(cwd);
          await service.setRules(
            stream
              ? [{ path_suffix: "/stream", pieces: [tokenEvent("early ")], stall_ms: -1 }]
              : [{ path_suffix: "/run", stall_ms: -1 }],
          );

          const turn = client.startPrompt(sessionId, "Hello");
          if (stream) {
            const early = () => client.updatesSince(turn.from, sessionId).length > 0;
            await until(early, "the token sent before the stall");
          } else {
            await turn.started();
          }
          await client.cancel(sessionId);
          assert.deepEqual(await turn.response, { stopReason: "cancelled" });

          // Cancels that name no running prompt: the session now idle and a session the bridge
          // never had. Neither is answered, and the list answer after them is a barrier: any
          // late update of the stopped turn would be on the wire before it.
          await client.cancel(sessionId);
          await client.cancel("no-such-session");
          await client.list(cwd);
          await client.settle();
          assert.deepEqual(
            client.updatesSince(turn.from, sessionId).map((u) => u.update),
            stream ? [agentChunk("early ")] : [],
            "the stopped turn shows what came before the Stop, no more and no [error] chunk",
          );

          await service.clearRules();
          const next = await client.prompt(sessionId, "Hello");
          assert.equal(next.response.stopReason, "end_turn");
          const seen = transcriptOf(next.updates);
          if (stream) assert.equal(seen.agentText, "You said: Hello");
          else assert.deepEqual(seen.agentChunks, ["You said: Hello"]);
        });
      });
    });

    // The editor gives prompts up by request id, as the SDK does when its caller aborts: one
    // waiting in line behind a hung turn, then the hung turn. Each answers -32800 (request
    // cancelled), the turn shows nothing more, and the session serves the next prompt.
    it("gives up prompts by request id with $/cancel_request", {
      skip: stream && kWineHoldsTheLastEvent,
    }, async () => {
      await withService(async (service) => {
        await withBridge(service.url, stream, async (client) => {
          await client.initialize();
          const sessionId = await client.newSession(cwd);
          await service.setRules(
            stream
              ? [{ path_suffix: "/stream", pieces: [tokenEvent("early ")], stall_ms: -1 }]
              : [{ path_suffix: "/run", stall_ms: -1 }],
          );
          const running = new AbortController();
          const turn = client.startPrompt(sessionId, "Hello", { signal: running.signal });
          if (stream) await until(() => client.updatesSince(turn.from, sessionId).length > 0, "the token before the stall");
          else await turn.started();
          const waiting = new AbortController();
          const queued = client.startPrompt(sessionId, "Hello again", { signal: waiting.signal });

          const cancelled = (e) => {
            assert.equal(e.code, -32800, e.message);
            return true;
          };
          waiting.abort();
          await assert.rejects(queued.response, cancelled, "the prompt waiting in line");
          running.abort();
          await assert.rejects(turn.response, cancelled, "the running prompt");
          await client.list(cwd); // a barrier: a late update of the stopped turn would come before it
          await client.settle();
          assert.deepEqual(
            client.updatesSince(turn.from, sessionId).map((u) => u.update),
            stream ? [agentChunk("early ")] : [],
            "the stopped turn shows what came before, no more",
          );

          await service.clearRules();
          const next = await client.prompt(sessionId, "Hello");
          assert.equal(next.response.stopReason, "end_turn");
          const runs = (await service.requests()).filter((r) => r.method === "POST" && /\/(stream|run)$/.test(r.path));
          // The first run may not have reached the service before its cancel; the one given up
          // in line never does.
          const inputs = runs.map((r) => JSON.parse(r.body).inputs.user_input);
          assert.ok(!inputs.includes("Hello again"), `the prompt given up in line ran: ${inputs}`);
          assert.equal(inputs.at(-1), "Hello");
        });
      });
    });

    // An operator offers a model picker (ACP_CONFIG_OPTIONS). The editor shows it with each
    // session's value and switches it; the session's next run gets the chosen model as its
    // "model" input, which the demo agent names in its reply. Another session keeps its own.
    it("offers config options and sends the chosen value with each run", async () => {
      const values = [
        { value: "fast", name: "Fast" },
        { value: "deep", name: "Deep", description: "Slower, thorough" },
      ];
      const declared = [{ id: "model", name: "Model", category: "model", input: "model", values, default: "fast" }];
      const picker = (currentValue) => [
        { id: "model", name: "Model", category: "model", type: "select", currentValue, options: values },
      ];
      await withService(async (service) => {
        await withBridge(
          service.url,
          stream,
          async (client) => {
            await client.initialize();
            const created = await client.request(acp.methods.agent.session.new, { cwd, mcpServers: [] });
            assert.deepEqual(created.configOptions, picker("fast"));
            const { sessionId } = created;
            assert.equal(replyOf((await client.prompt(sessionId, "Hello")).updates), "[model fast] You said: Hello");

            const set = (value) =>
              client.request(acp.methods.agent.session.setConfigOption, { sessionId, configId: "model", value });
            assert.deepEqual(await set("deep"), { configOptions: picker("deep") });
            assert.equal(replyOf((await client.prompt(sessionId, "Hello")).updates), "[model deep] You said: Hello");
            await assert.rejects(set("huge"), (e) => {
              assert.equal(e.code, -32602);
              assert.equal(e.message, 'Invalid config value: "huge" is not a value of "model" (fast, deep)');
              return true;
            });

            const other = await client.newSession(cwd);
            assert.equal(replyOf((await client.prompt(other, "Hello")).updates), "[model fast] You said: Hello");
            // The editor reopening the thread sees the value it chose.
            assert.deepEqual(await client.resume(sessionId, cwd), { configOptions: picker("deep") });
          },
          { ACP_CONFIG_OPTIONS: JSON.stringify(declared) },
        );
      });
    });

    // The connection drops while the calculator runs; the run goes on on the service. The bridge
    // says that it follows the run, then shows the rest of it: the open card completes and the
    // reply follows, each once, and the turn ends as any turn does. It says so in a notice to an
    // editor that announced notices, and in the agent's text to any other.
    for (const notices of [false, true]) {
      it(`follows a turn whose connection drops and shows the rest of its run once (${notices ? "notice" : "agent text"})`, {
        skip: !stream ? "a blocking run has no stream to drop" : kWineTakesACutStreamForWhole,
      }, async () => {
        await withService(async (service) => {
          await withBridge(service.url, stream, async (client) => {
            const announced = notices ? { ...kEditorCapabilities, session: { notices: {} } } : kEditorCapabilities;
            await client.initialize({ clientCapabilities: announced });
            const sessionId = await client.newSession(cwd);
            const turn = kTurns[1];
            await service.setRules([{ path_suffix: "/stream", times: 1, cut_after_events: 1 }]);
            const { response, updates } = await client.prompt(sessionId, turn.prompt);
            assert.equal(response.stopReason, "end_turn");
            const seen = transcriptOf(updates);
            const text = "\n\n(The connection to the service dropped; following the run there.)\n\n";
            const shown = updates.filter((u) => u.update.sessionUpdate === "notice").map((u) => u.update);
            if (notices) {
              assert.deepEqual(shown, [
                {
                  sessionUpdate: "notice",
                  severity: "warning",
                  title: "The connection to the service dropped",
                  description: "The run goes on there; following it to show the rest of this turn.",
                },
              ]);
              assert.equal(seen.agentText, turn.reply, "no word of the drop in the conversation");
            } else {
              assert.deepEqual(shown, [], "no notice for an editor that did not announce them");
              assert.equal(seen.agentChunks.filter((c) => c === text).length, 1, "one word of the drop");
              assert.equal(seen.agentText.replace(text, ""), turn.reply);
            }
            assertToolCalls(seen.toolCalls, turn.tools, turn.prompt);
            turnEnd(updates, turn.prompt);
          });
        });
      });
    }

    it("leaves prompts alone when a cancel names no running prompt", async () => {
      await withService(async (service) => {
        await withBridge(service.url, stream, async (client) => {
          await client.initialize();
          const sessionId = await client.newSession(cwd);
          const other = await client.newSession(cwd);
          // Nothing runs yet: a bridge that kept these for later would stop the turn below.
          await client.cancel(sessionId);
          await client.cancel("no-such-session");

          // A turn slow enough for cancels to arrive while it runs, that then ends by itself.
          const kSlowMs = 500;
          const reply = stream ? "early late" : "slow answer";
          await service.setRules(
            stream
              ? [{ path_suffix: "/stream", pieces: [tokenEvent("early "), tokenEvent("late")], piece_delay_ms: kSlowMs }]
              : [{ path_suffix: "/run", body: runAnswer(reply), stall_ms: kSlowMs }],
          );
          const turn = client.startPrompt(sessionId, "Hello");
          if (stream) {
            await until(() => client.updatesSince(turn.from, sessionId).length > 0, "the first token");
          } else {
            await turn.started();
          }
          // The Stop of another session's editor tab, and one for a session that does not exist.
          await client.cancel(other);
          await client.cancel("no-such-session");
          assert.deepEqual(await turn.response, { stopReason: "end_turn" });
          await client.settle();
          const updates = client.updatesSince(turn.from, sessionId);
          const info = turnEnd(updates, "the turn that went on");
          assert.deepEqual(
            updates.map((u) => u.update),
            [
              ...(stream ? [agentChunk("early "), agentChunk("late")] : [agentChunk(reply)]),
              { sessionUpdate: "session_info_update", title: "Hello", updatedAt: info.updatedAt },
            ],
          );
        });
      });
    });

    // The editor names a thread after the agent's session_info_update. The first line the user
    // wrote names it, blank lines and spaces around it aside; later turns only move its time.
    it("names a new thread after its first turn, then only updates its time", async () => {
      await withService(async (service) => {
        await withBridge(service.url, stream, async (client) => {
          await client.initialize();
          const sessionId = await client.newSession(cwd);

          const first = await client.prompt(sessionId, "\n   Rename the helper  \nin the parser, please");
          assert.equal(first.response.stopReason, "end_turn");
          const named = turnEnd(first.updates, "first turn");
          const { updatedAt } = named;
          assert.deepEqual(named, { sessionUpdate: "session_info_update", title: "Rename the helper", updatedAt });
          const answer = client.wire.responses.at(-1);
          assert.equal(answer.updatesDuring, first.updates.length, "every update precedes the answer");

          const second = await client.prompt(sessionId, "What is 6*7?");
          assert.equal(second.response.stopReason, "end_turn");
          const touched = turnEnd(second.updates, "second turn");
          assert.deepEqual(touched, { sessionUpdate: "session_info_update", updatedAt: touched.updatedAt });
          assert.ok(Date.parse(touched.updatedAt) >= Date.parse(named.updatedAt), "time moves forward");

          // Without the service's list the bridge offers its own, which holds the same name and time.
          await service.setRules([{ method: "GET", path_suffix: "/thread/", status: 500, body: '{"detail":"boom"}' }]);
          const { sessions } = await client.list(cwd);
          assert.deepEqual(sessions, [{ sessionId, cwd, title: "Rename the helper", updatedAt: touched.updatedAt }]);
        });
      });
    });

    // Two threads of one editor, each turn paced by the service: the second starts while the
    // first is under way and ends before it, and neither shows anything of the other. Both are
    // loaded, so that their session ids are the thread ids the service's rules name.
    it("runs the turns of two sessions at the same time", async () => {
      await withService(async (service) => {
        await withBridge(service.url, stream, async (client) => {
          await client.initialize();
          const [a, b] = [randomUUID(), randomUUID()];
          for (const id of [a, b]) await client.load(id, cwd);
          const said = stream
            ? { [a]: ["a1 ", "a2 ", "a3 ", "a4 ", "a5"], [b]: ["b1 ", "b2 ", "b3"] }
            : { [a]: ["slow answer"], [b]: ["quick answer"] };
          await service.setRules(
            stream
              ? [
                  { path_suffix: `/${a}/stream`, pieces: said[a].map(tokenEvent), piece_delay_ms: 400 },
                  { path_suffix: `/${b}/stream`, pieces: said[b].map(tokenEvent), piece_delay_ms: 100 },
                ]
              : [
                  { path_suffix: `/${a}/run`, body: runAnswer(said[a][0]), stall_ms: 1500 },
                  { path_suffix: `/${b}/run`, body: runAnswer(said[b][0]) },
                ],
          );

          const turnA = client.startPrompt(a, "Thread A");
          if (stream) await until(() => client.updatesSince(turnA.from, a).length > 0, "the first token of A");
          else await turnA.started();
          const turnB = client.startPrompt(b, "Thread B");
          assert.deepEqual(await turnB.response, { stopReason: "end_turn" });
          assert.deepEqual(await turnA.response, { stopReason: "end_turn" });
          await client.settle();

          for (const [id, name] of [[a, "A"], [b, "B"]]) {
            const updates = client.updatesSince(turnA.from, id);
            assert.deepEqual(transcriptOf(updates).agentChunks, said[id], `${name}: its own text, in order`);
            turnEnd(updates, name);
          }
          const both = client.updatesSince(turnA.from, a).length + client.updatesSince(turnA.from, b).length;
          assert.equal(both, client.delivered.length - turnA.from, "every update names one of the two sessions");

          // B was answered while A's turn still ran; streaming, their chunks interleaved.
          const chunksA = chunkIndexes(client, a);
          const answeredB = promptAnswerIndex(client, b);
          if (stream) {
            assert.ok(chunksA[0] < chunkIndexes(client, b)[0], "A streamed first");
            assert.ok(answeredB < chunksA.at(-1), "B ended before the last chunk of A");
          } else {
            assert.ok(answeredB < promptAnswerIndex(client, a), "B ended before A");
          }
        });
      });
    });

    // An editor that goes on with a thread of an earlier run without showing its history
    // resumes it: nothing is fetched or replayed, and the next prompt runs on that thread.
    it("resumes a thread in a new bridge without replay, then prompts go on", async () => {
      await withService(async (service) => {
        let threadID;
        await withBridge(service.url, stream, async (client) => {
          await client.initialize();
          const sessionId = await client.newSession(cwd);
          assert.equal((await client.prompt(sessionId, "What is 6*7?")).response.stopReason, "end_turn");
          [threadID] = Object.keys(await service.threads(kAgent));
        });

        await withBridge(service.url, stream, async (client) => {
          await client.initialize();
          const seenBefore = (await service.requests()).length;
          assert.deepEqual(await client.resume(threadID, cwd), {});
          await client.settle();
          assert.deepEqual(client.delivered, [], "nothing replayed");
          assert.equal(client.wire.updates.length, 0, "no update on the wire");
          assert.equal((await service.requests()).length, seenBefore, "nothing fetched");

          const next = await client.prompt(threadID, "Hello again");
          assert.equal(next.response.stopReason, "end_turn");
          assert.equal(replyOf(next.updates), "You said: Hello again");
          const info = turnEnd(next.updates, "turn on the resumed thread");
          const { updatedAt } = info;
          assert.deepEqual(info, { sessionUpdate: "session_info_update", updatedAt }, "a service thread keeps its title");

          // The turn went to the thread that holds the earlier one, and made no new thread.
          const sent = (await service.requests()).slice(seenBefore);
          for (const r of sent) assert.ok(r.path.startsWith(`/api/v1/thread/${threadID}/`), `${r.method} ${r.path}`);
          const history = await service.history(threadID);
          assert.deepEqual(
            history.node_executions.map((run) => run.messages[0].content),
            ["What is 6*7?", "Hello again"],
          );
          assert.deepEqual(Object.keys(await service.threads(kAgent)), [threadID]);
        });
      });
    });

    // The user closes a thread while its turn hangs and another thread's turn runs: the closed
    // thread's prompts (the running one and one waiting behind it) answer cancelled, the other
    // turn ends intact, and the closed id is unknown from then on. Both sessions are loaded, so
    // that their ids are the thread ids the service's rules name.
    it("closes a session during its turn while another session's turn runs", {
      skip: stream && kWineHoldsTheLastEvent,
    }, async () => {
      await withService(async (service) => {
        await withBridge(service.url, stream, async (client) => {
          await client.initialize();
          const [a, b] = [randomUUID(), randomUUID()];
          for (const id of [a, b]) await client.load(id, cwd);
          const saidB = stream ? ["b1 ", "b2 ", "b3"] : ["answer of B"];
          await service.setRules(
            stream
              ? [
                  { path_suffix: `/${a}/stream`, pieces: [tokenEvent("early ")], stall_ms: -1 },
                  { path_suffix: `/${b}/stream`, pieces: saidB.map(tokenEvent), piece_delay_ms: 300 },
                ]
              : [
                  { path_suffix: `/${a}/run`, stall_ms: -1 },
                  { path_suffix: `/${b}/run`, body: runAnswer(saidB[0]), stall_ms: 900 },
                ],
          );

          const running = client.startPrompt(a, "Hello");
          if (stream) await until(() => client.updatesSince(running.from, a).length > 0, "the token before the stall");
          else await running.started();
          const waiting = client.startPrompt(a, "Hello again");
          const turnB = client.startPrompt(b, "Thread B");
          if (stream) await until(() => client.updatesSince(turnB.from, b).length > 0, "the first token of B");
          else await turnB.started();

          assert.deepEqual(await client.closeSession(a), {});
          assert.deepEqual(await running.response, { stopReason: "cancelled" });
          assert.deepEqual(await waiting.response, { stopReason: "cancelled" });

          assert.deepEqual(await turnB.response, { stopReason: "end_turn" });
          await client.settle();
          const updatesB = client.updatesSince(turnB.from, b);
          assert.deepEqual(transcriptOf(updatesB).agentChunks, saidB, "B's turn is whole");
          turnEnd(updatesB, "B");

          const unknown = (e) => {
            assert.equal(e.code, -32602);
            assert.equal(e.message, `Unknown session: ${a}`);
            return true;
          };
          await assert.rejects(client.prompt(a, "Hello"), unknown, "a prompt on the closed session");
          // A second close answers the same empty result as the first: the editor that closes
          // twice shows no error.
          assert.deepEqual(await client.closeSession(a), {}, "a second close");
          const second = client.wire.responses.at(-1);
          assert.equal(second.method, "session/close");
          assert.deepEqual(second.message.result, {}, JSON.stringify(second.message));
          await client.settle();
          assert.deepEqual(
            client.updatesSince(running.from, a).map((u) => u.update),
            stream ? [agentChunk("early ")] : [],
            "the closed session shows what came before the close, no more",
          );
        });
      });
    });

    // An editor need not wait for the answer to session/load before it closes the session: the
    // close follows the load in the session's order, so it closes the session the load opened.
    it(
      "closes a session right after loading it",
      async () => {
        await withService(async (service) => {
          await withBridge(service.url, stream, async (client) => {
            await client.initialize();
            const id = randomUUID();
            const [loaded, closed] = await Promise.allSettled([client.load(id, cwd), client.closeSession(id)]);
            assert.deepEqual(loaded.value?.response, {});
            assert.deepEqual(closed.value ?? { code: closed.reason.code, message: closed.reason.message }, {});
            await assert.rejects(client.prompt(id, "Hello"), (e) => e.code === -32602, "the session is closed");
          });
        });
      },
    );
  });
}
