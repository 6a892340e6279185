// Prometheus' text exposition format: families of samples, each family with its HELP and
// TYPE lines, label values escaped as the format wants.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace ledvar::metrics {

struct Label {
  std::string_view name;
  std::string_view value;
};

class Exposition {
 public:
  // Begins a family; `type` is "counter", "gauge" or "histogram". Its samples follow.
  void Family(std::string_view name, std::string_view type, std::string_view help);

  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }
  void Sample(std::string_view name, uint64_t value) { Sample(name, {}, value); }

  // One histogram's series: `counts[i]` observations fell at or below `bounds[i]` and above
  // the bound before it, and counts[bounds.size()] above the last bound; `sum` is their
  // total. Writes the cumulative _bucket series with le, then _sum and _count.
  void Histogram(std::string_view name, std::initializer_list<Label> labels,
                 std::span<const double> bounds, std::span<const uint64_t> counts, double sum);

  const std::string& Text() const { return out_; }

 private:
  void Name(std::string_view name, std::initializer_list<Label> labels,
            const Label* extra = nullptr);

  std::string out_;
};

}  // namespace ledvar::metrics
