// A minisign key pair made by the minisign tool in a temporary folder, and
// signatures made with it; tests skip when the tool is missing.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testkit/command_output.hpp"

namespace orvanta::client::updater::testing {

using testkit::read_file;

inline void spit(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

inline bool have_minisign() { return std::system("command -v minisign >/dev/null 2>&1") == 0; }

struct KeyPair {
  KeyPair() {
    char tmpl[] = "/tmp/orvanta-upd-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ok = std::system(("minisign -G -W -f -p '" + (dir / "key.pub").string() + "' -s '" +
                      (dir / "key.sec").string() + "' >/dev/null 2>&1").c_str()) == 0;
  }
  ~KeyPair() { std::filesystem::remove_all(dir); }

  // The whole public-key file as the build carries it: Base64 of its text.
  std::string build_key() const;
  // The signature file's text for `data`.
  std::string sign(const std::string& data, const std::string& trusted, bool legacy) const {
    auto file = dir / "pkg";
    spit(file, data);
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                      (dir / "key.sec").string() + "' -m '" + file.string() + "' -t '" + trusted +
                      "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return read_file(dir.string() + "/pkg.minisig");
  }

  std::filesystem::path dir;
  bool ok = false;
};

std::string base64(const std::string& bytes);

inline std::string KeyPair::build_key() const { return base64(read_file(dir / "key.pub")); }

inline std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += t[n >> 18 & 63], out += t[n >> 12 & 63], out += t[n >> 6 & 63], out += t[n & 63];
  }
  if (i + 1 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16;
    out += t[n >> 18 & 63], out += t[n >> 12 & 63], out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += t[n >> 18 & 63], out += t[n >> 12 & 63], out += t[n >> 6 & 63], out += '=';
  }
  return out;
}

}  // namespace orvanta::client::updater::testing
