/*
 * Checks the id and clock helpers. newUUID must give lowercase version-4 UUIDs, 200 of them all
 * distinct. nowRFC3339 must give local wall time with "Z" at zero offset and a signed
 * hours:minutes offset otherwise. ScopedTZ sets a POSIX TZ for each case and restores it
 * afterwards.
 */
#include "platform/ids.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>

namespace corvane {
namespace {

TEST(IdsTest, UUIDsAreVersionFourAndDistinct) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    Expected<std::string> id = newUUID();
    ASSERT_TRUE(id.ok()) << id.error().Text;
    EXPECT_TRUE(std::regex_match(id.value(), form)) << id.value();
    seen.insert(id.value());
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ, so the time functions called next see the new zone.
    tzset();
  }
  ~ScopedTZ() {
    if (saved.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string saved;
};

// Formats a second as UTC without a zone suffix; adding the zone's offset first gives the expected
// local wall time.
std::string utcText(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

TEST(IdsTest, NowIsLocalTimeWithOffset) {
  struct Case {
    const char* tz;
    long offsetSeconds;
    const char* suffix;
  };
  // POSIX TZ counts west as positive, so "IST-5:30" is 5 h 30 min east: 19800 s, suffix "+05:30".
  // "EST5" is -18000 s, suffix "-05:00".
  const Case cases[] = {
      {"UTC0", 0, "Z"},
      {"EST5", -5 * 3600, "-05:00"},
      {"IST-5:30", 5 * 3600 + 1800, "+05:30"},
      {"XYZ-1", 3600, "+01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTZ zone(c.tz);
    std::time_t before = std::time(nullptr);
    std::string now = nowRFC3339();
    std::time_t after = std::time(nullptr);
    // The wall clock may tick between the reads; either second is right.
    std::set<std::string> want;
    for (std::time_t t = before; t <= after; t++)
      want.insert(utcText(t + c.offsetSeconds) + c.suffix);
    EXPECT_TRUE(want.count(now)) << now;
  }
}

}  // namespace
}  // namespace corvane
