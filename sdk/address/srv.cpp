// The SRV query of "_orvanta._tcp.<name>." with c-ares. Each lookup sets up a
// fresh resolver from the system's DNS configuration and runs the query as a
// task on the caller's executor under the lookup's time limit: c-ares' sockets
// are polled without blocking, and the task sleeps on a timer between polls,
// so no thread waits on the network.
#include "sdk/address/address.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <sys/select.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

namespace orvanta::address {

namespace detail {
void debug_line(std::string_view line);
}

// Named rather than anonymous: the lookup's coroutine frame holds these
// types, and a frame with members of internal linkage draws GCC's warning.
namespace srv_query {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct QueryOutcome {
  enum class Kind { Answer, SetupFailed, Failed, TimedOut } kind = Kind::TimedOut;
  std::vector<SrvRecord> records;
  std::string error;
};

struct Pending {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> answer;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* p = static_cast<Pending*>(arg);
  if (p->done) return;
  p->done = true;
  p->status = status;
  if (abuf && alen > 0) p->answer.assign(abuf, abuf + alen);
}

// How often the task looks at c-ares' sockets while an answer is due.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

asio::awaitable<QueryOutcome> run_query(std::string qname, std::optional<std::string> servers,
                                        Clock::time_point deadline) {
  static std::once_flag init_once;
  static int init_status = ARES_SUCCESS;
  std::call_once(init_once, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (init_status != ARES_SUCCESS) co_return QueryOutcome{QueryOutcome::Kind::SetupFailed, {}, ares_strerror(init_status)};

  // Declared before the channel: destroying the channel calls back into it.
  Pending pending;
  ares_channel channel = nullptr;
  ares_options opts{};
  int status = ares_init_options(&channel, &opts, 0);
  if (status != ARES_SUCCESS) co_return QueryOutcome{QueryOutcome::Kind::SetupFailed, {}, ares_strerror(status)};
  std::unique_ptr<ares_channeldata, void (*)(ares_channel)> guard(channel, ares_destroy);
  if (servers) {
    status = ares_set_servers_ports_csv(channel, servers->c_str());
    if (status != ARES_SUCCESS) co_return QueryOutcome{QueryOutcome::Kind::SetupFailed, {}, ares_strerror(status)};
  }

  ares_query(channel, qname.c_str(), ns_c_in, ns_t_srv, on_answer, &pending);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Reads what has arrived and lets c-ares resend on its own schedule;
    // select() with a zero timeout never waits.
    fd_set readers, writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    int nfds = ares_fds(channel, &readers, &writers);
    timeval zero{0, 0};
    if (select(nfds, &readers, &writers, nullptr, &zero) < 0) {
      FD_ZERO(&readers);
      FD_ZERO(&writers);
    }
    ares_process(channel, &readers, &writers);
    if (pending.done) break;
    auto now = Clock::now();
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (now >= deadline || cancel.cancelled() != asio::cancellation_type::none) {
      guard.reset();  // abandons the query; its callback sees ARES_EDESTRUCTION
      co_return QueryOutcome{QueryOutcome::Kind::TimedOut, {}, {}};
    }
    timer.expires_after(std::min<Clock::duration>(deadline - now, kPollInterval));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  if (pending.status != ARES_SUCCESS) co_return QueryOutcome{QueryOutcome::Kind::Failed, {}, ares_strerror(pending.status)};
  ares_srv_reply* reply = nullptr;
  status = ares_parse_srv_reply(pending.answer.data(), static_cast<int>(pending.answer.size()), &reply);
  if (status == ARES_ENODATA) co_return QueryOutcome{QueryOutcome::Kind::Answer, {}, {}};  // an answer without SRV records
  if (status != ARES_SUCCESS) co_return QueryOutcome{QueryOutcome::Kind::Failed, {}, ares_strerror(status)};
  QueryOutcome out{QueryOutcome::Kind::Answer, {}, {}};
  for (auto* r = reply; r; r = r->next)
    out.records.push_back({r->priority, r->weight, r->port, r->host ? std::string(r->host) : std::string()});
  ares_free_data(reply);
  co_return out;
}

}  // namespace srv_query

boost::asio::awaitable<std::vector<SrvTarget>> lookup_srv(std::string srv_host, LookupOptions options) {
  while (!srv_host.empty() && srv_host.back() == '.') srv_host.pop_back();
  std::string qname = "_orvanta._tcp." + srv_host + ".";
  auto query = srv_query::run_query(qname, std::move(options.name_servers), srv_query::Clock::now() + options.limit);
  srv_query::QueryOutcome outcome = co_await std::move(query);
  switch (outcome.kind) {
    case srv_query::QueryOutcome::Kind::SetupFailed:
      detail::debug_line("DNS nicht verfügbar, kein SRV für " + srv_host + ": " + outcome.error);
      co_return std::vector<SrvTarget>{};
    case srv_query::QueryOutcome::Kind::TimedOut:
      detail::debug_line("SRV-Abfrage " + qname + " dauerte zu lange");
      co_return std::vector<SrvTarget>{};
    case srv_query::QueryOutcome::Kind::Failed:
      detail::debug_line("kein SRV-Eintrag " + qname + ": " + outcome.error);
      co_return std::vector<SrvTarget>{};
    case srv_query::QueryOutcome::Kind::Answer:
      break;
  }
  auto ranked = srv_targets(outcome.records);
  sort_srv_targets(ranked);
  std::vector<SrvTarget> out;
  out.reserve(ranked.size());
  for (auto& r : ranked) out.push_back(std::move(r.target));
  detail::debug_line("SRV " + qname + ": " + srv_diagnostic(out));
  co_return out;
}

}  // namespace orvanta::address
