// The conversation devices users registered, each with its pool of
// unclaimed key packages (kept as the base64 texts the client sent).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace orvanta::testserver {

struct Device {
  uint64_t id = 0;
  uint64_t user = 0;
  std::string signature_key;  // base64
  uint64_t created_ms = 0;
  std::deque<std::string> key_packages;  // unclaimed, oldest first
};

struct Devices {
  std::map<uint64_t, Device> by_id;
  uint64_t next_id = 1;
};

}  // namespace orvanta::testserver
