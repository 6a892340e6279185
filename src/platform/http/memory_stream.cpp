/*
 * Server and test threads share this state under mu_: sent bytes gather in out_ until Close() ends
 * the pending read and wakes Wait(), which moves them out.
 */
#include "platform/http/memory_stream.h"

namespace ledvar::http {

ssize_t MemoryStream::Send(const iovec* parts, size_t count) {
  MutexLock lock(mu_);
  if (closed_ || sent_all_) return -1;
  ssize_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    out_.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    n += ssize_t(parts[i].iov_len);
  }
  return n;
}

void MemoryStream::EndPending(error_code ec) {
  if (!pending_) return;
  // Posted, not called here: the callers hold mu_, and the handler may use the stream again.
  boost::asio::post(pending_executor_, boost::asio::append(std::move(*pending_), ec, size_t{0}));
  pending_.reset();
}

void MemoryStream::Cancel() {
  MutexLock lock(mu_);
  EndPending(boost::asio::error::operation_aborted);
}

void MemoryStream::ShutdownSend() {
  MutexLock lock(mu_);
  sent_all_ = true;
}

void MemoryStream::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    EndPending(boost::asio::error::operation_aborted);
  }
  // Signalled after mu_ is released, so the woken waiter can take it at once.
  closed_cv_.SignalAll();
}

std::string MemoryStream::Wait() {
  MutexLock lock(mu_);
  while (!closed_) closed_cv_.Wait(mu_);
  return std::move(out_);
}

}  // namespace ledvar::http
