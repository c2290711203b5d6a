// orvanta-shell-probe: the program's own start-up with a probe script in the
// page that drives the call bridge and prints its findings on standard output
// ("ORVANTA-PROBE {json}"), plus stand-ins for the commands whose real bodies
// live in other subsystems:
//   system_notify prints "<title> <body>" on standard output (the probe's
//                 report channel),
//   files_upload  answers {"size", "fnv", "headers"} of the raw body,
//   video_frame   answers the raw body unchanged,
//   video_subscribe sends ORVANTA_PROBE_MESSAGES (default 10000) messages of
//                 ORVANTA_PROBE_MESSAGE_BYTES (default 64) bytes on the
//                 channel, each starting with its number (u32, big-endian).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <chrono>
#include <thread>

#include "client/app/dispatcher.hpp"
#include "client/shell/run.hpp"
#include "platform/webkit/byte_channels.hpp"

namespace {

using namespace orvanta;
using client::CommandResult;
using client::Invocation;
using client::Json;

// Works in the top frame only, so the child frames it creates start no probe of their own. The
// order of steps matters: it listens for settings_changed before the settings_set that raises it,
// reads the settings after the foreign frame's attempt to write so that a write that got through
// would show, and tries to navigate last because success would take the page and its findings
// away. The paint stamp waits for two nested animation frames, so that one frame can be drawn
// before the time is taken.
const char* kProbeScript = R"JS(
(function () {
  if (window.top !== window) return;
  const out = (tag, value) => window.__ORVANTA_SHELL__.invoke('system_notify',
    JSON.stringify({ title: tag, body: JSON.stringify(value) }));
  window.addEventListener('load', () => {
    requestAnimationFrame(() => requestAnimationFrame(() =>
      out('ORVANTA-PAINT', { at: performance.timeOrigin + performance.now(), navigationStart: performance.timeOrigin, domContentLoaded: performance.timeOrigin + performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd })));
  });
  const shell = window.__ORVANTA_SHELL__;
  const withTimeout = (p, ms, what) => Promise.race([p, new Promise((_, rej) =>
    setTimeout(() => rej(new Error('timeout: ' + what)), ms))]);
  const fnv = (bytes) => {
    let h = 0x811c9dc5;
    for (let i = 0; i < bytes.length; i++) { h ^= bytes[i]; h = Math.imul(h, 0x01000193) >>> 0; }
    return h;
  };
  async function probe() {
    const r = { shell: !!shell };
    if (!shell) return r;
    r.windowLabel = shell.windowLabel;
    r.where = { href: location.href, origin: location.origin, urlOrigin: new URL(location.href).origin, title: document.title, text: document.body.innerText.slice(0, 200) };
    r.appInfo = await shell.invoke('get_app_info', '{}');
    r.unknown = await shell.invoke('no_such_command', '{}');
    r.badArgs = await shell.invoke('settings_set', '{"section":"probe"}');

    const changed = new Promise((resolve) => {
      shell.listen('orvanta://settings_changed', (payload) => resolve(payload));
    });
    r.settingsSet = await shell.invoke('settings_set', '{"section":"probe","values":{"answer":42}}');
    r.settingsChanged = await withTimeout(changed, 60000, 'settings_changed');

    const big = new Uint8Array(5 * 1024 * 1024);
    for (let i = 0; i < big.length; i++) big[i] = (i * 7 + (i >> 11)) & 255;
    const upload = await shell.invoke('files_upload', big,
      { headers: { instance: '7', name: encodeURIComponent('Bild ä.png'), 'strip-metadata': '1' } });
    r.upload = { reply: upload, expectFnv: fnv(big), expectSize: big.length };
    const echo = await shell.invoke('video_frame', big);
    let same = echo.ok && echo.bytes instanceof Uint8Array && echo.bytes.length === big.length;
    for (let i = 0; same && i < big.length; i++) if (echo.bytes[i] !== big[i]) same = false;
    r.echoSame = same;

    const expected = Number(new URLSearchParams(location.search).get('n') || 0);
    const got = [];
    let inOrder = true;
    let done;
    const finished = new Promise((resolve) => { done = resolve; });
    const channel = shell.createChannel((index, message) => {
      const v = new DataView(message.buffer, message.byteOffset, message.byteLength);
      if (index !== got.length || v.getUint32(0) !== got.length) inOrder = false;
      got.push(index);
      if (got.length === r.channelExpected) done();
    });
    const sub = await shell.invoke('video_subscribe', JSON.stringify({ channel: '__CHANNEL__:' + channel.id }));
    r.channelExpected = JSON.parse(sub.json).count;
    const t0 = performance.now();
    await withTimeout(finished, 60000, 'channel messages').catch((e) => { r.channelError = String(e); });
    r.channel = { received: got.length, inOrder, ms: performance.now() - t0, bytes: JSON.parse(sub.json).bytes };

    r.pluginIsMaximized = await shell.invoke('plugin:window|is_maximized', '{}');
    r.pluginSetTitle = await shell.invoke('plugin:window|set_title', '{"title":"x"}');
    r.pluginOpenFile = await shell.invoke('plugin:opener|open_url', '{"url":"file:///etc/passwd"}');
    r.pluginVersion = await shell.invoke('plugin:app|version', '{}');

    try { localStorage.setItem('orvanta.probe', '1'); r.localStorage = localStorage.getItem('orvanta.probe'); }
    catch (e) { r.localStorage = String(e); }

    // A frame of another origin (sandboxed: opaque origin) calls the bridge directly.
    const foreign = new Promise((resolve) => {
      window.addEventListener('message', (e) => { if (e.data && e.data.probe) resolve(e.data); });
    });
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.srcdoc = '<script>fetch("orvanta-ui://app/__orvanta/ipc",{method:"POST",headers:{"X-Orvanta-Command":"settings_set","Content-Type":"application/json"},body:JSON.stringify({section:"foreign",values:{x:1}})}).then(async (r)=>parent.postMessage({probe:1,status:r.status,reply:r.headers.get("X-Orvanta-Reply")},"*")).catch((e)=>parent.postMessage({probe:1,error:String(e)},"*"))<\/script>';
    document.body.appendChild(frame);
    r.foreign = await withTimeout(foreign, 60000, 'foreign frame').catch((e) => ({ error: String(e) }));
    // A same-origin child frame does not get the page object.
    const child = document.createElement('iframe');
    child.srcdoc = '<p>child</p>';
    const loaded = new Promise((resolve) => child.addEventListener('load', resolve));
    document.body.appendChild(child);
    await loaded;
    r.childHasShell = child.contentWindow.__ORVANTA_SHELL__ !== undefined;

    const settings = await shell.invoke('settings_get', '{}');
    r.settingsAfter = JSON.parse(settings.json);

    // Navigation away from the embedded origin is refused.
    const before = location.href;
    location.href = 'file:///etc/hostname';
    await new Promise((resolve) => setTimeout(resolve, 500));
    r.stayed = location.href === before;
    return r;
  }
  window.addEventListener('load', () => {
    probe().then((r) => out('ORVANTA-PROBE', r), (e) => out('ORVANTA-PROBE', { error: String(e) + ' @ ' + (e && e.stack) }));
  });
})();
)JS";

// Reads a decimal number from the environment. Unset and empty give the fallback, but text without
// leading digits gives 0, because strtoull reports no error here: "abc" is 0 and "12x" is 12.
std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

// 32-bit FNV-1a, which has to match fnv in the probe script step for step: xor first, then
// multiply, wrapping at 32 bits. The single byte 0x61 turns the start value into 0x811c9da4 and
// then into 0xe40c292c; an empty body gives the start value itself.
std::uint32_t fnv1a(const client::Bytes& b) {
  std::uint32_t h = 0x811c9dc5u;
  for (auto c : b) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the test reads the lines as they come
  client::shell::RunHooks hooks;
  hooks.extra_scripts.push_back(kProbeScript);
  hooks.commands = [](client::CommandTable& table) {
    table.bind_sync("system_notify", [](Invocation& call) -> CommandResult {
      // A report stays on one line because the script builds the body with JSON.stringify, which
      // escapes line breaks. A raw line break in either text would split the report for whoever
      // reads the output by lines.
      std::printf("%s %s\n", call.text("title").c_str(), call.text("body").c_str());
      std::fflush(stdout);
      return client::null_result();
    });
    table.bind_async("files_upload", [](Invocation& call) -> client::Task<CommandResult> {
      Json headers = Json::object();
      // Goes back to the page as received: the script sends the name percent-encoded, and nothing
      // here decodes it.
      for (const auto& [k, v] : call.headers) headers[k] = v;
      // Size and hash are enough to show whether the 5,242,880 bytes arrived intact, without
      // sending them back. The script puts its own expectSize and expectFnv beside this reply.
      co_return client::json_result(Json{{"size", call.body.size()},
                                         {"fnv", fnv1a(call.body)},
                                         {"headers", headers}});
    });
    table.bind_async("video_frame", [](Invocation& call) -> client::Task<CommandResult> {
      // The body is moved into the answer, so call.body must not be read after this. The script
      // expects a Uint8Array and compares it byte by byte with what it sent.
      co_return client::Output(std::move(call.body));
    });
    table.bind_sync("video_subscribe", [](Invocation& call) -> CommandResult {
      auto channels = call.app.states().try_get<platform::ByteChannels>();
      // The type is checked before get, which throws on a value that is not a string. Such a value
      // is handed to the parser as empty text instead.
      auto id = platform::parse_channel_ref(call.value("channel").is_string()
                                                ? call.value("channel").get<std::string>()
                                                : std::string());
      // Refused before the thread is started, so the sender below can rely on both the channels
      // and the id.
      if (!channels || !id) return orvanta::unexpected(client::UiError{});
      std::size_t count = env_size("ORVANTA_PROBE_MESSAGES", 10000);
      // At least 4, because the number fills msg[0] to msg[3]; a smaller buffer would be written
      // past its end.
      std::size_t size = std::max<std::size_t>(4, env_size("ORVANTA_PROBE_MESSAGE_BYTES", 64));
      // Sending happens on a thread of its own so that the handler can return its reply meanwhile.
      // Count and size are captured by value because the handler's locals are gone by then.
      std::thread([channels, ch = *id, count, size] {
        // One buffer serves all messages: only the first four bytes change, the rest keeps the
        // filler.
        std::vector<std::uint8_t> msg(size, 0x5a);
        for (std::size_t i = 0; i < count; ++i) {
          // Highest byte first, which is how DataView.getUint32 reads by default: message 258
          // starts with 0, 0, 1, 2. The script compares this number with its own count to notice
          // lost or swapped messages.
          msg[0] = static_cast<std::uint8_t>(i >> 24);
          msg[1] = static_cast<std::uint8_t>(i >> 16);
          msg[2] = static_cast<std::uint8_t>(i >> 8);
          msg[3] = static_cast<std::uint8_t>(i);
          // A full backlog is waited out; a page that is gone ends the loop.
          int tries = 0;
          while (!channels->send_bytes(ch, msg)) {
            // The count starts again for each message: 20000 waits of 500 microseconds allow at
            // least 10 seconds before giving up. Giving up leaves the thread without closing the
            // channel.
            if (++tries > 20000) return;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        }
        // Reached only once the last message has been accepted, so closing cannot overtake one
        // that is still being retried.
        channels->close(ch);
      }).detach();
      // Reports the values really used, after defaults and the minimum: a requested size of 1 is
      // answered as 4. The script waits for exactly this count.
      return client::json_result(Json{{"count", count}, {"bytes", size}});
    });
  };
  hooks.ready = [](client::App&, platform::webkit::WebShell&) {
    // Wall-clock time since the epoch, so that it can be set against the page's stamps, which add
    // performance.now() to performance.timeOrigin. A steady clock would share no zero point with
    // them.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // Converts the clock's ticks to fractional milliseconds, the unit the page uses: 1,500,200
    // microseconds print as 1500.2.
    std::printf("ORVANTA-READY {\"at\":%.1f}\n", std::chrono::duration<double, std::milli>(now).count());
    std::fflush(stdout);
  };
  // The hooks live in this frame until run returns, and its result becomes the exit code.
  return orvanta::client::shell::run(argc, argv, hooks);
}
