// The application context: the build configuration from the application
// manifest (identity, window "main", deep-link scheme, updater settings),
// the embedded front end and the page's access list. Built once at start,
// on its own thread, and read-only afterwards.
#pragma once

#include <string>
#include <string_view>

#include "client/app/app.hpp"
#include "client/assets/assets.hpp"
#include "client/shell/manifest.hpp"
#include "core/result.hpp"
#include "platform/webkit/access_list.hpp"

namespace orvanta::client::shell {

struct AppContext : Manifest {
  const assets::AssetTable* assets = nullptr;
  platform::webkit::AccessList access;

  const WindowEntry* window(std::string_view label) const;
};

// Builds the context from a manifest text and an asset table.
Result<AppContext, std::string> context_from_manifest(std::string_view manifest,
                                                      const assets::AssetTable& assets);

// The program's context: the embedded manifest and front end.
Result<AppContext, std::string> generate_context();

}  // namespace orvanta::client::shell
