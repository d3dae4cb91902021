// flag_set.h: a set of command-line flags with the syntax, messages and listing of Go's flag
// package, so that scripts and people used to the original tool see the same behaviour: Go's
// rules for numbers, booleans and quoting, word for word.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class FlagKind { Text, Int, Bool };

// One flag as declared. Default is the text form of the default, as the listing shows it; a
// secret's default (a credential from the environment) never appears in the listing.
struct FlagDef {
  std::string Name;
  FlagKind Kind;
  std::string Default;
  std::string Help;
  bool Secret = false;
};

enum class ParseOutcome { Parsed, Help, Error };

class FlagSet {
 public:
  // name heads the listing: "Usage of <name>:".
  FlagSet(std::string name, std::vector<FlagDef> flags);

  // Parses args; on success rest holds the words after the flags. Help and errors have been
  // written to err when the outcome is not Parsed.
  ParseOutcome parse(const std::vector<std::string>& args, std::vector<std::string>& rest,
                     std::ostream& err);

  // A flag's value, its default when not given.
  const std::string& text(const std::string& flagName) { return values[flagName].Text; }
  long long integer(const std::string& flagName) { return values[flagName].Int; }
  bool boolean(const std::string& flagName) { return values[flagName].Bool; }

  // The listing that -h and every parse error print.
  void printListing(std::ostream& err) const;

 private:
  struct FlagValue {
    std::string Text;
    long long Int = 0;
    bool Bool = false;
  };

  const FlagDef* find(const std::string& flagName) const;
  // Takes value as the flag's, or writes why not.
  ParseOutcome set(const FlagDef& def, const std::string& value, std::ostream& err);
  ParseOutcome fail(std::ostream& err, const std::string& message) const;

  std::string name;
  std::vector<FlagDef> defs;  // by name, as the listing shows them
  std::map<std::string, FlagValue> values;
};

// Go's strconv.Quote, which the flag package's messages and listings use for %q: invalid UTF-8
// as \x escapes, byte by byte, and what Go does not count as printable escaped.
std::string goQuote(std::string_view s);

}  // namespace corvane
