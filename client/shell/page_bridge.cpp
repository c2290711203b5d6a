#include "client/shell/page_bridge.hpp"

#include <mutex>

namespace orvanta::client::shell {

namespace {

class ReplyResponder final : public Responder {
 public:
  explicit ReplyResponder(std::shared_ptr<platform::webkit::CallReply> reply)
      : reply_(std::move(reply)) {}
  void resolve(JsonText result) override { reply_->resolve_json(std::move(result.text)); }
  void resolve_bytes(Bytes result) override { reply_->resolve_bytes(std::move(result)); }
  void reject(Json value) override { reply_->reject(std::move(value)); }

 private:
  std::shared_ptr<platform::webkit::CallReply> reply_;
};

class BusSink final : public EventSink {
 public:
  explicit BusSink(std::shared_ptr<platform::webkit::PageEvents> events)
      : events_(std::move(events)) {}
  void deliver(std::string_view name, std::string_view payload_json) override {
    events_->deliver(name, payload_json);
  }

 private:
  std::shared_ptr<platform::webkit::PageEvents> events_;
};

}  // namespace

std::shared_ptr<Responder> page_responder(std::shared_ptr<platform::webkit::CallReply> reply) {
  return std::make_shared<ReplyResponder>(std::move(reply));
}

Call dispatcher_call(platform::webkit::PageCall call) {
  Call out;
  out.command = std::move(call.command);
  out.payload = std::move(call.payload);
  out.headers = std::move(call.headers);
  out.responder = page_responder(std::move(call.reply));
  out.stream = std::move(call.stream);
  return out;
}

platform::webkit::CallHandler page_call_handler(std::function<bool(Call)> invoke) {
  return [invoke = std::move(invoke)](platform::webkit::PageCall call) {
    return invoke(dispatcher_call(std::move(call)));
  };
}

platform::webkit::FacilityHandler page_facility(FacilityCall call) {
  return [call = std::move(call)](const std::string& op, Json args,
                                  std::shared_ptr<platform::webkit::CallReply> out) {
    call(op, args, page_responder(std::move(out)));
  };
}

platform::webkit::AssetSource page_assets(const assets::AssetTable* table, StartDocument start) {
  if (!table) return nullptr;
  return [table, start = std::move(start)](std::string_view path) -> std::optional<platform::webkit::PageAsset> {
    if (start && (path == "/" || path == "/index.html")) {
      if (std::string document = start(); !document.empty()) {
        if (auto body = table->lookup(document)) {
          return platform::webkit::PageAsset{std::string(assets::content_type_for(document)), std::move(*body)};
        }
      }
    }
    auto served = table->serve(path);
    if (!served) return std::nullopt;
    return platform::webkit::PageAsset{std::move(served->content_type), std::move(served->body)};
  };
}

std::shared_ptr<EventSink> page_event_sink(std::shared_ptr<platform::webkit::PageEvents> events) {
  return std::make_shared<BusSink>(std::move(events));
}

bool CallGate::invoke(Call call) {
  std::shared_lock lock(mu_);
  return target_ && target_(std::move(call));
}

bool CallGate::open() const {
  std::shared_lock lock(mu_);
  return static_cast<bool>(target_);
}

void CallGate::close() {
  std::unique_lock lock(mu_);
  target_ = nullptr;
}

}  // namespace orvanta::client::shell
