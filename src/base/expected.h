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
  // What went wrong, for the callers that act on it; Text says the rest. One kind at a time:
  // a cancel is no lost connection, an unexpected status no cancel.
  enum class Kind {
    Other,
    Cancelled,      // the client asked to stop the work in progress
    ServiceStatus,  // an answer of the service with a status the caller did not expect: HTTP
    // A stream's connection failed after its 200 answer head came: the service had accepted the
    // work, which may still be going on there. Not a time limit, a cancel, the handler's own
    // failure, or a failure before any answer.
    ConnectionLost,
    FollowFailed,  // a lost stream whose run could then not be followed to its end
  };

  std::string Text;  // what the user or the log sees
  Kind What = Kind::Other;
  // The answer, with Kind::ServiceStatus; also with another kind that one answer caused (a
  // thread's creation refused), so that callers can tell what the service said.
  std::optional<HTTPError> HTTP;

  bool is(Kind kind) const { return What == kind; }
};

inline Failure fail(std::string text, Failure::Kind kind = Failure::Kind::Other) {
  Failure f;
  f.Text = std::move(text);
  f.What = kind;
  return f;
}

inline Failure httpFailure(HTTPError error) {
  Failure f = fail(error.text(), Failure::Kind::ServiceStatus);
  f.HTTP = std::move(error);
  return f;
}

// Puts context in front and keeps the cause, so its kind and HTTP survive wrapping.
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
