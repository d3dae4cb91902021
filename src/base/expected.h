// expected.h: errors as values. Nothing in this program throws across a unit boundary.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane {

// An answer of the agent service whose status was not the one a run or stream relies on.
struct HTTPError {
  int StatusCode = 0;
  std::string Message;  // the whole answer body, as received; never shown to the user
  std::string text() const { return "Service error: " + std::to_string(StatusCode); }
};

struct Failure {
  std::string Text;               // what the user or the log sees
  std::optional<HTTPError> HTTP;  // set when the failure is an unexpected service status
  bool Cancelled = false;         // the client asked to stop the work in progress
  // A stream's connection failed after its 200 answer head came: the service had accepted the
  // work, which may still be going on there. Not set for a time limit, a cancel, the handler's
  // own failure, or a failure before any answer.
  bool ConnectionLost = false;
  // A lost stream whose run could then not be followed to its end on the service.
  bool FollowFailed = false;
};

inline Failure fail(std::string text) {
  return Failure{std::move(text), std::nullopt, false};
}

inline Failure httpFailure(HTTPError error) {
  Failure f;
  f.Text = error.text();
  f.HTTP = std::move(error);
  return f;
}

// Puts context in front and keeps the cause, so HTTP and the flags survive wrapping.
inline Failure wrap(Failure cause, const std::string& context) {
  cause.Text = context + ": " + cause.Text;
  return cause;
}

template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state(std::in_place_index<0>, std::move(value)) {}
  Expected(Failure failure) : state(std::in_place_index<1>, std::move(failure)) {}
  bool ok() const { return state.index() == 0; }
  T& value() { return std::get<0>(state); }
  const T& value() const { return std::get<0>(state); }
  const Failure& error() const { return std::get<1>(state); }

 private:
  std::variant<T, Failure> state;
};

using Status = Expected<std::monostate>;  // success: return std::monostate{};

}  // namespace corvane
