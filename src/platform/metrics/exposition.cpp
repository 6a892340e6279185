/*
 * Builds metrics text in the Prometheus exposition format by appending to one output string.
 * Family() writes the HELP and TYPE lines, and the sample and histogram methods write value lines
 * that belong beneath them. That order is up to the caller; nothing here checks it. Name()
 * produces the metric name and label set for all the value lines.
 */
#include "platform/metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace ledvar::metrics {
namespace {

void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // Plain notation where it is short ("0.0001" rather than "1e-04"), as people read it.
    const double mag = std::fabs(v);
    // Zero is named separately because it lies below the 1e-6 limit. The limits also keep fixed
    // notation within the 64-byte buffer: 1e300 written plainly would need 301 digits.
    const auto format = mag == 0 || (mag >= 1e-6 && mag < 1e15) ? std::chars_format::fixed
                                                                : std::chars_format::general;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, format);
    out.append(buf, r.ptr);
  }
}

// Label values stand in quotes and need theirs escaped; help text is unquoted and keeps them as
// they are.
void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).append(" ");
  AppendEscaped(out_, help, false);
  out_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::Name(std::string_view name, std::initializer_list<Label> labels,
                      const Label* extra) {
  out_.append(name);
  // Without labels the braces are left out altogether.
  if (labels.size() == 0 && extra == nullptr) return;
  out_.push_back('{');
  bool first = true;
  auto label = [&](const Label& l) {
    if (!first) out_.push_back(',');
    first = false;
    out_.append(l.name).append("=\"");
    AppendEscaped(out_, l.value, true);
    out_.push_back('"');
  };
  for (const Label& l : labels) label(l);
  if (extra != nullptr) label(*extra);
  out_.push_back('}');
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  Name(name, labels);
  out_.push_back(' ');
  AppendDouble(out_, value);
  out_.push_back('\n');
}

// Counts stay integers, since a double cannot hold every whole number above 2^53.
void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels,
                        uint64_t value) {
  Name(name, labels);
  out_.push_back(' ');
  out_.append(std::to_string(value));
  out_.push_back('\n');
}

// Takes separate counts per bucket and writes running totals; bounds must be ascending. Bounds {1,
// 5} with counts {2, 3, 1} give le="1" 2, le="5" 5, le="+Inf" 6 and a _count of 6.
void Exposition::Histogram(std::string_view name, std::initializer_list<Label> labels,
                           std::span<const double> bounds, std::span<const uint64_t> counts,
                           double sum) {
  const std::string base(name);
  const std::string bucket = base + "_bucket";
  uint64_t cumulative = 0;
  // Runs one step past the last bound to write the +Inf bucket, so empty bounds still give one
  // bucket.
  for (size_t i = 0; i <= bounds.size(); ++i) {
    // Missing counts are taken as zero; entries beyond the +Inf bucket are ignored.
    cumulative += i < counts.size() ? counts[i] : 0;
    std::string le;
    if (i < bounds.size()) {
      AppendDouble(le, bounds[i]);
    } else {
      le = "+Inf";
    }
    const Label extra{"le", le};
    Name(bucket, labels, &extra);
    out_.push_back(' ');
    out_.append(std::to_string(cumulative));
    out_.push_back('\n');
  }
  Name(base + "_sum", labels);
  out_.push_back(' ');
  AppendDouble(out_, sum);
  out_.push_back('\n');
  Name(base + "_count", labels);
  out_.push_back(' ');
  // Reuses the running total, so _count equals the +Inf bucket as the format requires.
  out_.append(std::to_string(cumulative));
  out_.push_back('\n');
}

}  // namespace ledvar::metrics
