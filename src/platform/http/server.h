// The HTTP/1.1 and HTTP/1.0 server: one io_context per I/O thread with connections spread
// across them, and a separate pool of threads on which handlers run, so that blocking store
// work never stalls socket I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http/message.h"
#include "platform/http/tls.h"
#include "platform/metrics/exposition.h"

namespace ledvar::http {

struct ServerLimits {
  std::chrono::milliseconds read{10'000};   // request line, headers and body
  std::chrono::milliseconds write{30'000};  // from the end of the request header
  std::chrono::milliseconds idle{120'000};  // between requests on a kept-alive connection
  // A TLS handshake, from acceptance; within the read limit, which runs on to the first
  // request's end. A stalled handshake holds far more than a silent plain connection.
  std::chrono::milliseconds handshake{5'000};
  size_t max_header = (1 << 20) + 4096;  // beyond it: 431 and close
  // Connections open at once; 0: no limit. At the limit the oldest connections that have
  // sent nothing or wait between requests are closed to make room, and only when there are
  // none is a new connection refused.
  size_t max_connections = 0;
  // Replies of streamed routes (Router::MarkStreamed) under way at once; beyond it 503 with
  // Retry-After. 0: a quarter of the read handler threads, at least 4.
  size_t max_streams = 0;
  // Bytes that the bodies of routes allowed more than kMaxBody (Router::AllowBody: the
  // imports) may hold at once, each counted at its declared length (chunked: at its route's
  // allowance) from its header on; a body beyond it gets 503 with Retry-After before it is
  // read. 0: no bound.
  size_t max_large_bodies = size_t{256} << 20;
};

struct ServerOptions {
  ServerLimits limits;
  unsigned io_threads = 0;       // 0: one per core the process may run on
  unsigned handler_threads = 0;  // per pool (reads, writes); 0: four per core, at least 16
  // How long the last handler thread of a pool to finish looks for the next task before it
  // sleeps. Waking a sleeping thread costs some 10 to 20 us and moves the work to a cold
  // core; a client that sends its next request once it has the reply is usually back
  // within this.
  std::chrono::microseconds handler_spin{100};
  // The same for an I/O thread that has run out of ready work: how long it looks for more
  // before it sleeps.
  std::chrono::microseconds io_spin{100};
  // Traces one request in this many of each I/O thread, stage by stage, for the metrics
  // (WriteMetrics); 0: none. A traced request costs a few clock reads.
  uint32_t trace_every = 0;
};

class Router;

class Server {
 public:
  // Every request is served by `handler` on the handler pool.
  Server(Handler handler, ServerOptions options = {});
  // Requests are routed on the connection's I/O thread (Router::Dispatch), where redirects,
  // 404, 405 and fast routes are answered at once; the other routes' handlers run on the
  // handler pool. The router, its routes all registered, must outlive the server.
  Server(const Router& router, ServerOptions options = {});
  // Cuts off open connections (cancelling their requests' contexts) and stops the threads.
  // A handler that has not returned a second later is left to end on its own.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on ":" + port: every local address, IPv4 and IPv6 on one dual-stack socket, and
  // serves until Shutdown(). Returns success when serving ended because of Shutdown(), and
  // the failure (for instance the address in use) otherwise.
  Status ListenAndServe(const std::string& port);

  // One connection held in memory rather than on a socket (MemoryStream): its client sends
  // `bytes` at once and reads until the server closes, and this returns what the server
  // sent. The same session, router and handlers serve it as a TCP connection, without the
  // cost of one. Starts the server's threads if ListenAndServe() has not; any thread.
  std::string Converse(std::string bytes);

  // The bound port once listening (useful with port 0), else 0.
  uint16_t LocalPort() const;

  // Makes the port speak TLS with this certificate chain and key (PEM files), from the next
  // connection on; connections open already keep what they began with. Before or while
  // serving, from any thread. On failure (see LoadTls()) nothing changes.
  Status UseTls(const std::string& cert_file, const std::string& key_file);
  // The same with settings loaded already (LoadTls()).
  void UseTls(std::shared_ptr<TlsContext> tls);

  // How long the oldest read (GET, HEAD) not yet given a handler thread has waited; zero
  // when none waits. Any thread, without waiting.
  std::chrono::steady_clock::duration ReadsWaiting() const;

  // The families ledvar_http_requests_total, ledvar_http_request_duration_seconds and
  // ledvar_http_connections_open, and with tracing on ledvar_http_traced_requests_total and
  // ledvar_http_stage_median_seconds. Any thread.
  void WriteMetrics(metrics::Exposition& out) const;

  // Graceful stop: the listener closes at once, idle connections close, busy connections
  // finish their request and then close. Polls for remaining connections from about 1 ms,
  // doubling up to 500 ms, until none is left or the deadline passes; then returns.
  void Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ledvar::http
