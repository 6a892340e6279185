/*
 * Keeps header fields as a plain list searched in order, hands a deferred reply from its handler
 * to the server, and holds two helpers for content types and error replies. Finish() and Arm() may
 * come in either order from different threads; under mu_ each records its arrival, and the one
 * that finds the other already there runs Complete(). That writes the reply, calls the hook and
 * then delivers the writer.
 */
#include "platform/http/message.h"

#include <algorithm>

#include "platform/ascii.h"

namespace ledvar::http {

// The new field goes to the end: setting A in the list A, B leaves B, A.
void Headers::Set(std::string_view name, std::string_view value) {
  Erase(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualsIgnoreAsciiCase(f.first, name); });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualsIgnoreAsciiCase(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualsIgnoreAsciiCase(f.first, name)) return true;
  return false;
}

void DeferredReply::Finish(Write write) {
  {
    MutexLock lock(mu_);
    finished_ = true;
    if (!armed_) {
      write_ = std::move(write);
      return;
    }
  }
  // Called without mu_, which Complete() locks again and which should not be held while `write`
  // runs.
  Complete(std::move(write));
}

void DeferredReply::OnWritten(std::function<void(int status)> hook) {
  MutexLock lock(mu_);
  on_written_ = std::move(hook);
}

void DeferredReply::Arm(ResponseWriter w, Deliver deliver) {
  Write ready;
  {
    MutexLock lock(mu_);
    w_ = std::make_unique<ResponseWriter>(std::move(w));
    deliver_ = std::move(deliver);
    armed_ = true;
    if (!finished_) return;
    ready = std::move(write_);
  }
  Complete(std::move(ready));
}

// Only one thread gets here, after both Arm() and Finish(): what they set is its own.
void DeferredReply::Complete(Write write) {
  bool ok = true;
  try {
    write(*w_);
  } catch (...) {
    ok = false;  // the connection closes, as for a handler that faults
  }
  std::function<void(int)> hook;
  {
    MutexLock lock(mu_);
    hook = std::move(on_written_);
  }
  // A reply whose `write` threw is still delivered, with ok false, but its hook is not told.
  if (ok && hook) hook(w_->Status());
  auto deliver = std::move(deliver_);
  deliver(std::move(*w_), ok);
}

bool CharsetIsUtf8(std::string_view content_type) {
  for (size_t semi = content_type.find(';'); semi != std::string_view::npos;
       semi = content_type.find(';', semi + 1)) {
    std::string_view param = content_type.substr(semi + 1);
    param = param.substr(0, param.find(';'));
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name, value;
    for (char c : param.substr(0, eq))
      if (c != ' ' && c != '\t') name.push_back(char(c >= 'A' && c <= 'Z' ? c + 32 : c));
    // The first charset parameter decides. In "text/csv; header=present; charset=us-ascii" the
    // first pass reads "header" and goes on, the second returns true.
    if (name != "charset") continue;
    for (char c : param.substr(eq + 1))
      if (c != ' ' && c != '\t' && c != '"')
        value.push_back(char(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return value == "utf-8" || value == "utf8" || value == "us-ascii";
  }
  return true;
}

void TextError(ResponseWriter& w, int status, std::string_view message) {
  auto& h = w.Header();
  // A length set for another body would not match the message written below.
  h.Erase("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

}  // namespace ledvar::http
