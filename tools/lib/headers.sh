# shellcheck shell=bash
# The build machine's header-only dependencies, which the cross builds (tools/macos/,
# tools/portable/) copy apart from the machine's other headers.

# Prints the folder of libcurl's headers (Debian keeps them under the multiarch folder, other
# systems in /usr/include/curl), or nothing when they are not installed. Never fails: a missing
# folder is an answer, not an error.
curl_headers_dir() {
  local dir
  for dir in /usr/include/*/curl /usr/include/curl; do
    if [ -f "$dir/curl.h" ]; then
      echo "$dir"
      return 0
    fi
  done
  return 0
}

# True when nlohmann/json's headers and its CMake package are installed.
have_json_headers() {
  [ -d /usr/include/nlohmann ] && [ -d /usr/share/cmake/nlohmann_json ]
}
