// The application manifest (ui/manifest/orvanta.manifest.json, built into
// the program): identity, windows, deep-link scheme and updater settings.
// The window and orvanta-headless start from the same manifest, so both
// answer alike about what the build is configured for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/app/app.hpp"
#include "core/result.hpp"

namespace orvanta::client::shell {

struct WindowEntry {
  std::string label;
  std::string page = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool visible = true;
};

struct Manifest {
  AppConfig config;
  std::string description;
  std::string development_url;
  std::vector<WindowEntry> windows;
  Json facilities;  // {"deep-link": ..., "updater": ...}
};

// The manifest text built into the program.
std::string_view embedded_manifest();

// Reads a manifest text; an error names the first member that is wrong.
Result<Manifest, std::string> parse_manifest(std::string_view text);

}  // namespace orvanta::client::shell
