#include "platform/ids.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/log.h"
#include "platform/system.h"

namespace corvane {

std::optional<std::string> newToolCallID(const IDSource& ids) {
  Expected<std::string> id = ids();
  if (!id.ok()) {
    LOG("Skipping a tool call: no id could be made: " + id.error().Text);
    return std::nullopt;
  }
  return id.value();
}

Expected<std::string> newUUID() {
  uint8_t bytes[16];
  // Ids must not be guessable or repeat, so there is no weaker fallback.
  if (Status filled = randomBytes(bytes, sizeof bytes); !filled.ok()) return filled.error();
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < sizeof bytes; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0F];
  }
  return id;
}

std::string nowRFC3339() {
  LocalTime local = localTimeNow();
  char text[40];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local.Fields);
  std::string out(text, n);
  long offset = local.UTCOffsetSeconds;
  if (offset == 0) return out + "Z";
  out += offset < 0 ? '-' : '+';
  long minutes = std::labs(offset) / 60;
  char zone[24];
  std::snprintf(zone, sizeof zone, "%02ld:%02ld", minutes / 60, minutes % 60);
  return out + zone;
}

}  // namespace corvane
