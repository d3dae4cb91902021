/*
 * Records what one turn has shown. Tokens grow their node's newest open text until noteMessageEnd
 * closes it. nodeStreamed reports whether any sent token showed a named node's text. noteCallCard
 * logs every card and keeps pending ones by id.
 */
#include "bridge/turn_record.h"

namespace corvane {

void TurnRecord::noteToken(const std::string& node, const std::string& token, bool sent) {
  // Searched from the newest back, so tokens after a closed message start a new text.
  for (auto it = Texts.rbegin(); it != Texts.rend(); ++it) {
    if (it->Node == node && it->Open) {
      it->Content += token;
      it->Streamed = it->Streamed || sent;
      return;
    }
  }
  Texts.push_back(Text{node, token, true, sent});
}

void TurnRecord::noteMessageEnd(const std::string& node) {
  for (Text& text : Texts) {
    if (text.Node == node) text.Open = false;
  }
}

bool TurnRecord::nodeStreamed(const std::string& node) const {
  if (node.empty()) return false;
  for (const Text& text : Texts) {
    if (text.Node == node && text.Streamed) return true;
  }
  return false;
}

void TurnRecord::noteCallCard(const std::string& id, const std::string& name, CallState state) {
  if (state == CallState::Pending) pendingToolCalls[id] = name;
  CallCards.push_back(Card{id, name});
}

}  // namespace corvane
