// The wire check is the conformance tests' oracle: it must flag what the SDK would drop or
// quietly repair, and pass what an editor shows as sent.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { WireCheck } from "../wire_check.mjs";

const enc = new TextEncoder();
const update = (u) => JSON.stringify({ jsonrpc: "2.0", method: "session/update", params: { sessionId: "s1", update: u } });
const answer = (id, result) => JSON.stringify({ jsonrpc: "2.0", id, result });

// Feeds the client's requests, then the agent's lines cut into pieces of size n, and returns the
// problems found.
function problemsOf(requests, agentLines, n = 7) {
  const wire = new WireCheck();
  for (const r of requests) wire.feed("client", enc.encode(JSON.stringify({ jsonrpc: "2.0", ...r }) + "\n"));
  const bytes = enc.encode(agentLines.map((l) => l + "\n").join(""));
  for (let i = 0; i < bytes.length; i += n) wire.feed("agent", bytes.slice(i, i + n));
  wire.end();
  return wire.problems;
}

const list = { id: 0, method: "session/list", params: {} };
const prompt = { id: 1, method: "session/prompt", params: { sessionId: "s1", prompt: [] } };
const resume = { id: 2, method: "session/resume", params: { sessionId: "s1", cwd: "/w", mcpServers: [] } };
const close = { id: 3, method: "session/close", params: { sessionId: "s1" } };

describe("WireCheck", () => {
  it("passes conforming lines, whatever the cut", () => {
    const lines = [
      update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "héllo <&>" } }),
      update({ sessionUpdate: "tool_call", toolCallId: "c1", title: "calc", rawInput: { a: [1, null] } }),
      update({ sessionUpdate: "tool_call_update", toolCallId: "c1", status: "completed", rawOutput: "42" }),
      update({
        sessionUpdate: "tool_call",
        toolCallId: "c2",
        title: "search",
        content: [{ type: "content", content: { type: "text", text: "" } }],
      }),
      answer(0, { sessions: [{ sessionId: "t1", cwd: "/w", title: "x", updatedAt: "2025-01-01T00:00:00Z" }] }),
      update({ sessionUpdate: "session_info_update", title: "Fix m.c", updatedAt: "2025-01-01T00:00:00Z" }),
      update({ sessionUpdate: "session_info_update", updatedAt: "2025-01-01T00:00:00+01:00" }),
      answer(1, { stopReason: "end_turn" }),
      answer(2, {}),
      answer(3, {}),
    ];
    for (const n of [1, 3, 4096]) {
      assert.deepEqual(problemsOf([list, prompt, resume, close], lines, n), [], `pieces of ${n}`);
    }
  });

  it("flags what the SDK drops, repairs or cannot match", () => {
    const cases = [
      ["update without content", [update({ sessionUpdate: "agent_message_chunk" })], /content/],
      ["unknown update kind", [update({ sessionUpdate: "agent_chunk", content: { type: "text", text: "" } })], /./],
      ["status outside the enum", [update({ sessionUpdate: "tool_call", toolCallId: "c", title: "t", status: "done" })], /status: sent "done"/],
      ["key not in the schema", [update({ sessionUpdate: "tool_call_update", toolCallId: "c", extra: 1 })], /extra: not in the schema/],
      ["null session list", [answer(0, { sessions: null })], /sessions: sent null/],
      ["session entry without cwd", [answer(0, { sessions: [{ sessionId: "t1" }] })], /1 of 1 items failed/],
      ["response to no request", [answer(7, { stopReason: "end_turn" })], /no open request \(id 7\)/],
      ["id of another type", [answer("1", { stopReason: "end_turn" })], /no open request \(id "1"\)/],
      ["both result and error", [JSON.stringify({ jsonrpc: "2.0", id: 1, result: {}, error: { code: 1, message: "" } })], /exactly one/],
      ["error without message", [JSON.stringify({ jsonrpc: "2.0", id: 1, error: { code: -32602 } })], /message/],
      ["not JSON", ["{oops"], /not JSON/],
      ["wrong version", [JSON.stringify({ jsonrpc: "1.0", id: 1, result: { stopReason: "end_turn" } })], /jsonrpc/],
      ["stop reason outside the enum", [answer(1, { stopReason: "done" })], /stopReason/],
      ["title that is no text", [update({ sessionUpdate: "session_info_update", title: 5 })], /title: sent 5/],
    ];
    for (const [name, lines, want] of cases) {
      const problems = problemsOf([list, prompt], lines);
      assert.ok(problems.some((p) => want.test(p)), `${name}: ${JSON.stringify(problems)}`);
    }
  });

  it("flags client requests that a conforming editor would not send", () => {
    const mention = (block) => ({ id: 1, method: "session/prompt", params: { sessionId: "s1", prompt: [block] } });
    const cases = [
      ["link without name", mention({ type: "resource_link", uri: "file:///w/a" }), /name/],
      ["resource without uri", mention({ type: "resource", resource: { text: "x" } }), /./],
      ["resume without cwd", { ...resume, params: { sessionId: "s1" } }, /cwd/],
    ];
    for (const [name, request, want] of cases) {
      const problems = problemsOf([request], []);
      assert.ok(problems.some((p) => /client sent/.test(p) && want.test(p)), `${name}: ${JSON.stringify(problems)}`);
    }
    const embedded = { type: "resource", resource: { uri: "file:///w/a", text: "x" } };
    assert.deepEqual(problemsOf([mention(embedded), mention({ type: "resource_link", name: "", uri: "file:///w/" })], []), []);
  });

  it("flags a last line without line end", () => {
    const wire = new WireCheck();
    wire.feed("agent", enc.encode(update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "" } })));
    wire.end();
    assert.match(wire.problems.join("\n"), /no line end/);
  });
});
