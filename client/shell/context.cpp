/*
 * Joins a parsed manifest, an asset table and the standard access list into one context; a
 * manifest error is passed on unchanged.
 */
#include "client/shell/detail/context.hpp"

namespace orvanta::client::shell {

const WindowEntry* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

Result<AppContext, std::string> context_from_manifest(std::string_view manifest,
                                                      const assets::AssetTable& assets) {
  auto parsed = parse_manifest(manifest);
  if (!parsed) return unexpected(std::move(parsed).error());
  AppContext ctx;
  // Fills only the inherited manifest part; the two members below are set separately. The table is
  // held by pointer and must outlive the context.
  static_cast<Manifest&>(ctx) = std::move(*parsed);
  ctx.assets = &assets;
  ctx.access = platform::webkit::AccessList::standard();
  return ctx;
}

Result<AppContext, std::string> generate_context() {
  return context_from_manifest(embedded_manifest(), assets::embedded_assets());
}

}  // namespace orvanta::client::shell
