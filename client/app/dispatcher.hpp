// The command dispatcher: the table of the front end's commands as
// command_list.hpp declares them (name, synchronous or asynchronous, argument
// keys with their readers, raw-body calls with headers) and the code that
// reads a call's arguments, runs the body on the calling thread or as a task,
// and answers the call once.
//
// Each subsystem plugs its bodies (and, for its own record types, stricter
// argument readers) into the table by name. The program's table has a body
// for every listed command (register_all_commands checks it); a table
// without one, as some tests build, answers UiError internal saying the
// function is not available in this program.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "client/app/command_list.hpp"
#include "core/byte_source.hpp"
#include "client/app/json_util.hpp"
#include "client/app/runtime.hpp"
#include "client/app/ui_error.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client {

class App;

using Bytes = std::vector<std::uint8_t>;
using Headers = std::map<std::string, std::string>;

// A command's successful answer: compact JSON text, raw bytes, or nothing at
// all (the process restarts).
struct JsonText {
  std::string text;
};
struct NoAnswer {};
using Output = std::variant<JsonText, Bytes, NoAnswer>;
using CommandResult = Result<Output, UiError>;

JsonText json_result(const Json& value);
JsonText json_result(const OrderedJson& value);
inline JsonText null_result() { return JsonText{"null"}; }
// The answer `value` as the JSON writer writes it: a record in the form its
// description gives, which is the form the page's generated type names.
template <class T>
JsonText written_result(const T& value) {
  JsonText out;
  wire::JsonWriter w(out.text);
  w.value(value);
  return out;
}

// The reply channel of one call. The dispatcher answers each call exactly once.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(JsonText result) = 0;
  virtual void resolve_bytes(Bytes result) = 0;
  // A `UiError` object for a failed body; a plain string for the argument
  // errors and unknown commands.
  virtual void reject(Json value) = 0;
};

using Payload = std::variant<Json, Bytes>;

struct Call {
  std::string command;
  Payload payload = Json::object();
  Headers headers;
  std::shared_ptr<Responder> responder;
  // A raw body read in blocks instead of held in `payload` (which then holds
  // no bytes): a large file handed over by the page or a test tool.
  std::shared_ptr<ByteSource> stream;
};

// What a command body receives: its arguments after reading, and for raw-body
// commands the body (bytes, or a stream) and the call headers.
struct Invocation {
  App& app;
  std::string command;
  std::map<std::string, Json, std::less<>> args;  // present arguments only
  bool raw = false;
  Bytes body;
  Headers headers;
  std::shared_ptr<ByteSource> stream;  // the raw body, when it came as a stream

  bool has(std::string_view key) const { return args.find(key) != args.end(); }
  const Json& value(std::string_view key) const;  // null when absent
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const { return static_cast<std::uint32_t>(u64(key)); }
};

// Checks one argument value; returns the value to hand to the body, or the
// reader's message for "invalid args `{}` for command `{}`: {}".
using ArgReader = std::function<Result<Json, std::string>(const Json& value)>;

namespace readers {
ArgReader u32();
ArgReader u64();
ArgReader boolean();
ArgReader number();
ArgReader text();
ArgReader any();
// The reader of an argument type; a record type takes any value unless its
// subsystem registers a stricter reader.
ArgReader for_type(ArgType type);
}  // namespace readers

struct ArgSpec {
  std::string key;
  bool optional = false;  // a missing member, null, or a payload that is not an object: absent
  ArgReader read;
};

using SyncBody = std::function<CommandResult(Invocation& call)>;
using AsyncBody = std::function<Task<CommandResult>(Invocation& call)>;

struct CommandSpec {
  std::string name;
  Mode mode = Mode::Async;
  std::vector<ArgSpec> args;
  bool raw_body = false;        // the content travels as the call's raw body
  bool refuses_json = false;    // a JSON payload is refused: invalid_input "Rohdaten erwartet"
  SyncBody sync;                // bodies; empty while no subsystem registered one
  AsyncBody async;
};

class CommandTable {
 public:
  // The commands of kCommands with their argument readers; no bodies.
  static CommandTable standard();

  const CommandSpec* find(std::string_view name) const;
  const std::vector<CommandSpec>& commands() const { return specs_; }

  // A subsystem's registration, before the table is handed to a Dispatcher
  // (the table is not changed afterwards; running tasks refer to the stored
  // bodies). False for an unknown name or key, or a body of the wrong mode.
  // An asynchronous body may be a capturing lambda: it stays alive in the
  // table while its tasks run.
  [[nodiscard]] bool set_sync(std::string_view name, SyncBody body);
  [[nodiscard]] bool set_async(std::string_view name, AsyncBody body);
  [[nodiscard]] bool set_reader(std::string_view name, std::string_view key, ArgReader reader);

  // The same for the subsystems' registration functions: a registration the
  // table refuses is a fault of the program and is kept in `refused()`
  // ("name" or "name.key"), which the program checks before it starts.
  void bind_sync(std::string_view name, SyncBody body);
  void bind_async(std::string_view name, AsyncBody body);
  void bind_reader(std::string_view name, std::string_view key, ArgReader reader);
  const std::vector<std::string>& refused() const { return refused_; }

  // The listed commands that have no body, in list order.
  std::vector<std::string> without_body() const;

 private:
  CommandSpec* find_mut(std::string_view name);
  std::vector<CommandSpec> specs_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::string> refused_;
};

// The detail of a command that this client knows but whose body this program
// does not hold.
std::string not_available_detail(std::string_view command);

// "invalid args `{key}` for command `{command}`: {message}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message);

class Dispatcher {
 public:
  Dispatcher(App& app, std::shared_ptr<const CommandTable> table, TaskRuntime& runtime)
      : app_(app), table_(std::move(table)), runtime_(runtime) {}

  // True when the name is one of the table's commands: the call is then
  // answered (synchronous commands before this returns, the others from a
  // task). False otherwise: the call is dropped unanswered and the shell
  // rejects it with "Command {} not found".
  bool invoke(Call call);

 private:
  App& app_;
  std::shared_ptr<const CommandTable> table_;
  TaskRuntime& runtime_;
};

}  // namespace orvanta::client
