/*
 * Takes a named call, checks its arguments against a command table, runs the bound body and
 * answers through the call's Responder. CommandTable::standard() builds the specs from kCommands,
 * and the bind functions then attach bodies and replace readers. Dispatcher::invoke finds the
 * spec, read_call turns the payload into an Invocation, and the body runs at once or as a spawned
 * task, depending on the mode. Unreadable arguments are rejected with plain text, failures of a
 * body with a UiError value. A body must be bound before its command is called, or the answer is
 * "not available".
 */
#include "client/app/dispatcher.hpp"

#include <atomic>
#include <exception>

#include "client/app/app.hpp"
#include "client/app/log.hpp"
#include "client/app/log_targets.hpp"

namespace orvanta::client {

JsonText json_result(const Json& value) { return JsonText{dump_compact(value)}; }
JsonText json_result(const OrderedJson& value) { return JsonText{dump_compact(value)}; }

// Never fails: an absent key gives a shared static null, which the typed getters below treat like
// a value of the wrong type. The reference otherwise points into `args` and is valid only as long
// as that entry.
const Json& Invocation::value(std::string_view key) const {
  static const Json null_value = nullptr;
  auto it = args.find(key);
  return it == args.end() ? null_value : it->second;
}
std::string Invocation::text(std::string_view key) const {
  const Json& v = value(key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
std::optional<std::string> Invocation::opt_text(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}
bool Invocation::boolean(std::string_view key) const {
  const Json& v = value(key);
  return v.is_boolean() && v.get<bool>();
}
std::optional<bool> Invocation::opt_boolean(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}
// Absent, signed and fractional values all give 0; opt_u64 tells those apart from a real 0.
std::uint64_t Invocation::u64(std::string_view key) const {
  const Json& v = value(key);
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
}
std::optional<std::uint64_t> Invocation::opt_u64(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

namespace readers {
namespace {
// Builds a reader for whole numbers from 0 to `max`. For u32, 4294967295 passes and 4294967296 is
// an invalid value; -1 is an invalid value too, while 1.5 or "7" is an invalid type.
ArgReader unsigned_reader(std::uint64_t max, std::string expected) {
  return [max, expected](const Json& v) -> Result<Json, std::string> {
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() > max) {
        return unexpected("invalid value: " + describe_unexpected(v) + ", expected " + expected);
      }
      return v;
    }
    // Also true for unsigned numbers, but those have returned above, so only signed storage gets
    // here. The sign is tested before the cast, which would turn -1 into a huge number.
    if (v.is_number_integer()) {
      if (v.get<std::int64_t>() < 0) {
        return unexpected("invalid value: " + describe_unexpected(v) + ", expected " + expected);
      }
      std::uint64_t u = static_cast<std::uint64_t>(v.get<std::int64_t>());
      if (u > max) {
        return unexpected("invalid value: " + describe_unexpected(v) + ", expected " + expected);
      }
      // Stored again as unsigned, because Invocation::u64 and opt_u64 accept only that form and
      // would otherwise treat a signed 5 as no number.
      return Json(u);
    }
    return unexpected(invalid_type(v, expected));
  };
}
}  // namespace

ArgReader u32() { return unsigned_reader(0xFFFFFFFFull, "u32"); }
ArgReader u64() { return unsigned_reader(~0ull, "u64"); }
ArgReader boolean() {
  return [](const Json& v) -> Result<Json, std::string> {
    if (v.is_boolean()) return v;
    return unexpected(invalid_type(v, "a boolean"));
  };
}
// Passes on whatever JSON number it gets, without a range check or rounding; "f32" appears only in
// the error text.
ArgReader number() {
  return [](const Json& v) -> Result<Json, std::string> {
    if (v.is_number()) return v;
    return unexpected(invalid_type(v, "f32"));
  };
}
ArgReader text() {
  return [](const Json& v) -> Result<Json, std::string> {
    if (v.is_string()) return v;
    return unexpected(invalid_type(v, "a string"));
  };
}
ArgReader any() {
  return [](const Json& v) -> Result<Json, std::string> { return v; };
}
ArgReader for_type(ArgType type) {
  switch (type) {
    case ArgType::U32: return u32();
    case ArgType::U64: return u64();
    case ArgType::Bool: return boolean();
    case ArgType::Num: return number();
    case ArgType::Text: return text();
    // These types are accepted unchecked here, so their shape is left to the body or to a reader
    // set with bind_reader.
    case ArgType::Json:
    case ArgType::Object:
    case ArgType::List:
    case ArgType::IdList:
    case ArgType::TextList:
    case ArgType::Channel: break;
  }
  return any();
}
}  // namespace readers

namespace {

// Answers a call exactly once, whatever the code paths do.
class AnswerOnce {
 public:
  explicit AnswerOnce(std::shared_ptr<Responder> r) : r_(std::move(r)) {}
  // Turns an error into a rejection and hands text or bytes to the matching resolve function.
  // Later calls do nothing.
  void answer(CommandResult result) {
    if (!take()) return;
    if (!result) {
      r_->reject(ui_error_to_value(std::move(result).error()));
      return;
    }
    std::visit(
        [this](auto&& out) {
          using T = std::decay_t<decltype(out)>;
          if constexpr (std::is_same_v<T, JsonText>) {
            r_->resolve(std::move(out));
          } else if constexpr (std::is_same_v<T, Bytes>) {
            r_->resolve_bytes(std::move(out));
          }
        },
        std::move(*result));
  }
  void reject_text(std::string text) {
    if (take()) r_->reject(Json(std::move(text)));
  }

 private:
  // The atomic exchange lets only the first caller through, even from several threads. Without a
  // responder it returns false and nothing is sent.
  bool take() { return r_ && !done_.exchange(true); }
  std::shared_ptr<Responder> r_;
  std::atomic<bool> done_{false};
};

// Reads the arguments in table order; the first one that cannot be read
// gives the rejection text.
Result<Invocation, std::string> read_call(App& app, const CommandSpec& spec, Call& call) {
  Invocation inv{app, spec.name, {}, false, {}, {}};
  const Json* object = nullptr;
  if (auto* json = std::get_if<Json>(&call.payload)) {
    if (json->is_object()) object = json;
  }
  // A stream counts as a bytes payload. Replacing the payload invalidates `object`, which does no
  // harm only because the loop below returns before using it when `bytes_payload` is set.
  if (call.stream) call.payload = Bytes();
  const bool bytes_payload = std::holds_alternative<Bytes>(call.payload);
  for (const ArgSpec& arg : spec.args) {
    // Bytes have no keys, so a command that takes a raw body must declare no arguments; even an
    // optional one leads to this rejection.
    if (bytes_payload) {
      return unexpected(invalid_args_text(
          arg.key, spec.name,
          "command " + spec.name + " expected a value for key " + arg.key +
              " but the IPC call used a bytes payload"));
    }
    const Json* member = nullptr;
    if (object != nullptr) {
      auto it = object->find(arg.key);
      if (it != object->end()) member = &*it;
    }
    // An optional argument that is absent or null gets no entry in `inv.args`, so the opt_ getters
    // give nullopt. A required null goes on to its reader, which decides.
    if (arg.optional) {
      if (member == nullptr || member->is_null()) continue;
    } else if (member == nullptr) {
      return unexpected(invalid_args_text(
          arg.key, spec.name, "command " + spec.name + " missing required key " + arg.key));
    }
    auto read = arg.read(*member);
    if (!read) return unexpected(invalid_args_text(arg.key, spec.name, read.error()));
    inv.args.emplace(arg.key, std::move(*read));
  }
  if (bytes_payload) {
    inv.raw = true;
    inv.body = std::move(std::get<Bytes>(call.payload));
    inv.stream = std::move(call.stream);
  }
  inv.headers = std::move(call.headers);
  return inv;
}

CommandResult not_available(std::string_view command) {
  return unexpected(ui_error(UiErrorCode::Internal, not_available_detail(command)));
}

// A command body that threw: answered as `internal` with the exception's
// text, and logged.
UiError thrown(std::string_view command, const std::exception& e) {
  log_error(log_target::kDispatch, std::string(command) + ": " + e.what());
  return ui_error(UiErrorCode::Internal, e.what());
}

// The body kind is checked before the missing body, so JSON sent to a raw-only command gives
// InvalidInput even when nothing is bound. An exception derived from std::exception becomes an
// ordinary error result.
CommandResult run_sync_body(const CommandSpec& spec, Invocation& inv) {
  if (spec.refuses_json && !inv.raw) {
    return unexpected(ui_error(UiErrorCode::InvalidInput, "Rohdaten erwartet"));
  }
  if (!spec.sync) return not_available(spec.name);
  try {
    return spec.sync(inv);
  } catch (const std::exception& e) {
    return unexpected(thrown(spec.name, e));
  }
}

// The parameters live in the coroutine frame: `table` keeps the object behind `spec` alive while
// the task is suspended, and `call` is owned by value because invoke returns before the task ends.
// `app` is a plain reference and must outlive the task.
Task<void> run_async(App& app, std::shared_ptr<const CommandTable> table, const CommandSpec* spec,
                     Call call) {
  AnswerOnce reply(call.responder);
  auto inv = read_call(app, *spec, call);
  if (!inv) {
    reply.reject_text(std::move(inv).error());
    co_return;
  }
  CommandResult result;
  if (spec->refuses_json && !inv->raw) {
    result = unexpected(ui_error(UiErrorCode::InvalidInput, "Rohdaten erwartet"));
  } else if (!spec->async) {
    result = not_available(spec->name);
  } else {
    try {
      // The body receives a reference to `inv`, which stays in this frame until the body has
      // finished, so it may use its arguments after a suspension.
      result = co_await spec->async(*inv);
    } catch (const std::exception& e) {
      result = unexpected(thrown(spec->name, e));
    }
  }
  reply.answer(std::move(result));
}

}  // namespace

std::string not_available_detail(std::string_view command) {
  return "Die Funktion „" + std::string(command) + "“ ist in diesem Programm nicht verfügbar";
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += message;
  return out;
}

CommandTable CommandTable::standard() {
  CommandTable table;
  table.specs_.reserve(std::size(kCommands));
  for (const CommandDef& def : kCommands) {
    CommandSpec spec;
    spec.name = std::string(def.name);
    spec.mode = def.mode;
    spec.raw_body = def.body != Body::Json;
    spec.refuses_json = def.body == Body::RawOnly;
    for (const ArgDef& a : def.args()) {
      spec.args.push_back(ArgSpec{std::string(a.key), a.optional, readers::for_type(a.type)});
    }
    // The current size is the position the spec is about to take, so this must come before
    // push_back, and before `spec` is moved from. Positions, unlike pointers, stay right when the
    // table is moved or copied.
    table.index_.emplace(spec.name, table.specs_.size());
    table.specs_.push_back(std::move(spec));
  }
  return table;
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &specs_[it->second];
}

CommandSpec* CommandTable::find_mut(std::string_view name) {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &specs_[it->second];
}

// Accepts a body only for a known command whose mode in the table is Sync, so a body cannot change
// how a command is run. Setting it again replaces the earlier body.
bool CommandTable::set_sync(std::string_view name, SyncBody body) {
  CommandSpec* spec = find_mut(name);
  if (spec == nullptr || spec->mode != Mode::Sync) return false;
  spec->sync = std::move(body);
  return true;
}

bool CommandTable::set_async(std::string_view name, AsyncBody body) {
  CommandSpec* spec = find_mut(name);
  if (spec == nullptr || spec->mode != Mode::Async) return false;
  spec->async = std::move(body);
  return true;
}

bool CommandTable::set_reader(std::string_view name, std::string_view key, ArgReader reader) {
  CommandSpec* spec = find_mut(name);
  if (spec == nullptr) return false;
  for (ArgSpec& arg : spec->args) {
    if (arg.key == key) {
      arg.read = std::move(reader);
      return true;
    }
  }
  return false;
}

// Returns nothing: a name that is unknown or has the other mode is noted in `refused_`, and
// binding goes on. bind_reader notes the pair as "name.key".
void CommandTable::bind_sync(std::string_view name, SyncBody body) {
  if (!set_sync(name, std::move(body))) refused_.emplace_back(name);
}

void CommandTable::bind_async(std::string_view name, AsyncBody body) {
  if (!set_async(name, std::move(body))) refused_.emplace_back(name);
}

void CommandTable::bind_reader(std::string_view name, std::string_view key, ArgReader reader) {
  if (!set_reader(name, key, std::move(reader))) refused_.push_back(std::string(name) + "." + std::string(key));
}

std::vector<std::string> CommandTable::without_body() const {
  std::vector<std::string> out;
  for (const CommandSpec& spec : specs_) {
    // Looks only at the body that fits the mode, the one a call would run.
    if (spec.mode == Mode::Sync ? !spec.sync : !spec.async) out.push_back(spec.name);
  }
  return out;
}

// False means the command is unknown and the responder was left untouched, so the caller still has
// to answer. True means only that the call was taken over, even if it was rejected. A Sync command
// has finished on the calling thread by then; an Async one may still be running.
bool Dispatcher::invoke(Call call) {
  const CommandSpec* spec = table_->find(call.command);
  if (spec == nullptr) return false;
  if (spec->mode == Mode::Sync) {
    AnswerOnce reply(call.responder);
    auto inv = read_call(app_, *spec, call);
    if (!inv) {
      reply.reject_text(std::move(inv).error());
      return true;
    }
    reply.answer(run_sync_body(*spec, *inv));
    return true;
  }
  runtime_.spawn(run_async(app_, table_, spec, std::move(call)));
  return true;
}

}  // namespace orvanta::client
