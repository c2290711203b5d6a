// The SRV query of "_orvanta._tcp.<name>." with c-ares. Each lookup sets up a
// fresh resolver from the system's DNS configuration, runs the query on a
// short-lived thread of its own under the lookup's time limit, and hands the
// outcome back to the caller's executor.
#include "sdk/address/address.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <sys/select.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace orvanta::address {

namespace detail {
void debug_line(std::string_view line);
}

namespace {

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

QueryOutcome run_query(const std::string& qname, const std::optional<std::string>& servers, Clock::time_point deadline,
                       const std::atomic<bool>& cancelled) {
  static std::once_flag init_once;
  static int init_status = ARES_SUCCESS;
  std::call_once(init_once, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (init_status != ARES_SUCCESS) return {QueryOutcome::Kind::SetupFailed, {}, ares_strerror(init_status)};

  ares_channel channel = nullptr;
  ares_options opts{};
  int status = ares_init_options(&channel, &opts, 0);
  if (status != ARES_SUCCESS) return {QueryOutcome::Kind::SetupFailed, {}, ares_strerror(status)};
  std::unique_ptr<ares_channeldata, void (*)(ares_channel)> guard(channel, ares_destroy);
  if (servers) {
    status = ares_set_servers_ports_csv(channel, servers->c_str());
    if (status != ARES_SUCCESS) return {QueryOutcome::Kind::SetupFailed, {}, ares_strerror(status)};
  }

  Pending pending;
  ares_query(channel, qname.c_str(), ns_c_in, ns_t_srv, on_answer, &pending);
  while (!pending.done) {
    auto now = Clock::now();
    if (now >= deadline || cancelled.load()) {
      guard.reset();  // abandons the query; its callback sees ARES_EDESTRUCTION
      return {QueryOutcome::Kind::TimedOut, {}, {}};
    }
    // Wake at least every 50 ms to notice the deadline and cancellation.
    auto left = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50));
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    timeval max_tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    timeval tv{};
    fd_set readers, writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    int nfds = ares_fds(channel, &readers, &writers);
    timeval* wait = ares_timeout(channel, &max_tv, &tv);
    select(nfds, &readers, &writers, nullptr, wait);
    ares_process(channel, &readers, &writers);
  }

  if (pending.status != ARES_SUCCESS) return {QueryOutcome::Kind::Failed, {}, ares_strerror(pending.status)};
  ares_srv_reply* reply = nullptr;
  status = ares_parse_srv_reply(pending.answer.data(), static_cast<int>(pending.answer.size()), &reply);
  if (status == ARES_ENODATA) return {QueryOutcome::Kind::Answer, {}, {}};  // an answer without SRV records
  if (status != ARES_SUCCESS) return {QueryOutcome::Kind::Failed, {}, ares_strerror(status)};
  QueryOutcome out{QueryOutcome::Kind::Answer, {}, {}};
  for (auto* r = reply; r; r = r->next)
    out.records.push_back({r->priority, r->weight, r->port, r->host ? std::string(r->host) : std::string()});
  ares_free_data(reply);
  return out;
}

template <class Token>
auto async_query(std::string qname, LookupOptions options, Token&& token) {
  return asio::async_initiate<Token, void(QueryOutcome)>(
      [](auto handler, std::string qname, LookupOptions options) {
        auto deadline = Clock::now() + options.limit;
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([cancelled](asio::cancellation_type) { cancelled->store(true); });
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        std::thread([handler = std::move(handler), work = std::move(work), qname = std::move(qname),
                     servers = std::move(options.name_servers), deadline, cancelled]() mutable {
          QueryOutcome outcome = run_query(qname, servers, deadline, *cancelled);
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(outcome));
          });
          work.reset();
        }).detach();
      },
      token, std::move(qname), std::move(options));
}

}  // namespace

asio::awaitable<std::vector<SrvTarget>> lookup_srv(std::string srv_host, LookupOptions options) {
  while (!srv_host.empty() && srv_host.back() == '.') srv_host.pop_back();
  std::string qname = "_orvanta._tcp." + srv_host + ".";
  QueryOutcome outcome = co_await async_query(qname, std::move(options), asio::use_awaitable);
  switch (outcome.kind) {
    case QueryOutcome::Kind::SetupFailed:
      detail::debug_line("DNS nicht verfügbar, kein SRV für " + srv_host + ": " + outcome.error);
      co_return std::vector<SrvTarget>{};
    case QueryOutcome::Kind::TimedOut:
      detail::debug_line("SRV-Abfrage " + qname + " dauerte zu lange");
      co_return std::vector<SrvTarget>{};
    case QueryOutcome::Kind::Failed:
      detail::debug_line("kein SRV-Eintrag " + qname + ": " + outcome.error);
      co_return std::vector<SrvTarget>{};
    case QueryOutcome::Kind::Answer:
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
