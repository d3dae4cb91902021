#include "ids.h"

namespace corvane {
Expected<std::string> newUUID() { return fail("not yet"); }
std::string nowRFC3339() { return ""; }
}  // namespace corvane
