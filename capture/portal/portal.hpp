// The desktop portal's ScreenCast interface on the session bus: the
// system's own dialog chooses a monitor or a window, and the portal hands
// out a PipeWire stream of it. Each session has its own bus connection and
// its own main context, so nothing here depends on the toolkit's main loop.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/capture.hpp"
#include "core/result.hpp"

namespace orvanta::capture::portal {

// The ScreenCast interface answers on the session bus within `limit`.
bool available(std::chrono::milliseconds limit = std::chrono::seconds(2));

class Session {
 public:
  // Runs the portal's exchange: a session, the kind of source, the user's
  // choice in the system dialog (as long as the user takes), and the remote
  // of the chosen stream. A dismissed dialog is Cancelled.
  static Result<std::unique_ptr<Session>, CaptureError> open(SourceKind kind);
  ~Session();  // closes the portal's session
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The PipeWire node of the chosen source.
  std::uint32_t node() const { return node_; }
  // The connection to the PipeWire daemon the portal opened; the caller owns it.
  int take_remote();
  // Delivers the bus's pending signals; true once the portal closed the
  // session (the user ended it from the system's own indicator). Call from
  // one thread at a time.
  bool poll_closed();

 private:
  Session() = default;
  Result<GVariant*, CaptureError> request(const char* method, GVariant* args, const std::string& token,
                                          std::chrono::milliseconds limit);

  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::string handle_;
  guint closed_signal_ = 0;
  bool closed_ = false;
  std::uint32_t node_ = 0;
  int remote_ = -1;
};

}  // namespace orvanta::capture::portal
