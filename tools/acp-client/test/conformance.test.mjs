// Conformance of corvane-acp as the official ACP client SDK sees it: whole editor sessions
// against the demo service, in streaming and in blocking mode. Every line the bridge writes is
// checked against the SDK's schemas (see wire_check.mjs); a line the SDK would drop or repair,
// anything it logs, an update it does not deliver and a step without answer all fail the test.
//
//   CORVANE_ACP_BIN=build/corvane-acp CORVANE_DEMO_BIN=build/corvane-demo-service \
//     node --test test/
import assert from "node:assert/strict";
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
  mentionBlock,
  startDemoService,
  transcriptOf,
  until,
} from "../driver.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const acpBin = process.env.CORVANE_ACP_BIN ?? path.join(repo, "build/corvane-acp");
const demoBin = process.env.CORVANE_DEMO_BIN ?? path.join(repo, "build/corvane-demo-service");
const kAgent = "demo_agent";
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
// fails on anything the wire check or the SDK reported, or on an exit status other than 0.
async function withBridge(serviceURL, stream, body) {
  const client = new BridgeClient(acpBin, bridgeArgs(serviceURL, { stream }));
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
    it("stops a running prompt on session/cancel and serves the next one", async () => {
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
              : [
                  {
                    path_suffix: "/run",
                    body: JSON.stringify({
                      status: "success",
                      result: { type: "ai", content_type: "text", content: reply },
                      error: null,
                    }),
                    stall_ms: kSlowMs,
                  },
                ],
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
          assert.deepEqual(
            client.updatesSince(turn.from, sessionId).map((u) => u.update),
            stream ? [agentChunk("early "), agentChunk("late")] : [agentChunk(reply)],
          );
        });
      });
    });
  });
}
