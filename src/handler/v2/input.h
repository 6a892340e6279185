// The client API's input rules, each checked for every member so that one reply lists every
// problem: bodies read member by member (unknown members refused), query parameters (unknown
// ones refused), and the pages of a collection.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/budget_repo.h"
#include "database/rate_repo.h"
#include "handler/v2/exchange.h"
#include "model/model.h"
#include "platform/json/value.h"

namespace ledvar::handler::v2 {

inline constexpr int64_t kMinYear = 1900;
inline constexpr int64_t kMaxYear = 9999;
inline constexpr double kMaxAmount = 1e15;
inline constexpr size_t kMaxCode = 32;
inline constexpr size_t kMaxText = 1000;
inline constexpr int64_t kDefaultLimit = 100;
inline constexpr int64_t kMaxLimit = 1000;

inline constexpr std::string_view kVersions[] = {"original", "forecast_1", "forecast_2",
                                                 "forecast_3"};

// Whether a code keeps the rule: 1 to 32 ASCII letters, digits, '-', '_' and '.'.
bool IsCode(std::string_view s);
// A code that ISO 4217 lists for a currency (DKK, EUR, JPY; not XAU or XXX).
bool IsCurrency(std::string_view s);

// Reads the members of one body object. A member given as null counts as absent. Problems
// go into `errors` with their JSON Pointers, below `prefix`.
class Members {
 public:
  Members(const json::Value& body, std::vector<InputError>& errors, std::string prefix = {});

  // Each reads the member into `out` when present and valid; a required member that is
  // absent is a problem. Returns whether `out` was set.
  bool Integer(std::string_view name, int64_t& out, int64_t min, int64_t max, bool required);
  bool Amount(std::string_view name, double& out, bool required);
  bool Code(std::string_view name, std::string& out, bool required);
  bool Currency(std::string_view name, std::string& out, bool required);
  // An exchange rate: a positive number below 10^9, kept to nine decimals.
  bool Rate(std::string_view name, Decimal& out, bool required);
  bool Text(std::string_view name, std::string& out, bool required, size_t max = kMaxText);
  bool OneOf(std::string_view name, std::string& out, std::span<const std::string_view> values,
             bool required);
  bool Flag(std::string_view name, bool& out, bool required);
  // A member that may be given only with this value (a record's key, in its own path).
  void Fixed(std::string_view name, std::string_view value);

  // Members the store sets (ids, timestamps): refused with "is read-only".
  void ReadOnly(std::initializer_list<std::string_view> names);

  // Every member not read by one of the above is a problem: "is not a member of <what>".
  void RefuseOthers(std::string_view what);

 private:
  const json::Value* Take(std::string_view name, bool required);
  void Problem(std::string_view name, std::string detail);

  const json::Value& body_;
  std::vector<InputError>& errors_;
  std::string prefix_;
  std::vector<std::string_view> read_;
};

// The query's parameters in order, decoded as forms decode them; a piece that cannot be
// decoded is a problem.
class Params {
 public:
  Params(std::string_view raw_query, std::vector<InputError>& errors);

  std::optional<std::string> Get(std::string_view name) const;
  bool Integer(std::string_view name, int64_t& out, int64_t min, int64_t max);
  bool Code(std::string_view name, std::string& out);
  bool OneOf(std::string_view name, std::string& out, std::span<const std::string_view> values);
  bool Number(std::string_view name, double& out);
  // Every parameter not in `known` is a problem.
  void RefuseOthers(std::initializer_list<std::string_view> known);
  // Every parameter as given, decoded, in order.
  const std::vector<std::pair<std::string, std::string>>& All() const { return params_; }

  void Problem(std::string_view name, std::string detail);

 private:
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<InputError>& errors_;
};

// A collection's limit and cursor: `limit` 1 to 1000 (default 100), `cursor` one that this
// collection gave, of this `kind`. The cursor's key is the last listed record's.
struct PageRequest {
  int64_t limit = kDefaultLimit;
  std::string after;  // the key after which the page starts; empty for the first page
};
PageRequest ReadPage(Params& q, char kind);

// The opaque cursor of a page that ended at this key.
std::string MakeCursor(char kind, std::string_view key);

// A page of a collection: its items and the cursor of the next page, null after the last.
template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> next_cursor;
};

// Replies 200 with the page; with a next page, also Link: <...>; rel="next" (the request's
// own path and query, with the next cursor).
template <class T>
void SendPage(Call& c, Page<T>& page);

std::string NextLink(const http::Request& r, std::string_view cursor);

// The filters of a collection of figures (`version` for budgets only), checked together.
database::RecordFilter ReadFigureFilter(Params& q, bool budgets);

// The members of one figure and of one budget line of an import, by their rules; problems
// go into `errors` below `prefix`.
model::IngestActualsRequest ActualFrom(const json::Value& v, std::vector<InputError>& errors,
                                       std::string prefix);
model::ImportBudgetLine BudgetLineFrom(const json::Value& v, std::vector<InputError>& errors,
                                       std::string prefix);
// One exchange rate: fiscal_year, fiscal_period, currency and rate.
database::RateInput RateFrom(const json::Value& v, std::vector<InputError>& errors,
                             std::string prefix);

}  // namespace ledvar::handler::v2

namespace ledvar::json {

template <class T>
struct Record<handler::v2::Page<T>> {
  using P = handler::v2::Page<T>;
  static constexpr std::string_view kName = "Page";
  static constexpr auto kMembers = std::tuple{
      Member("items", &P::items),
      Member("next_cursor", &P::next_cursor),
  };
};

}  // namespace ledvar::json

namespace ledvar::handler::v2 {

template <class T>
void SendPage(Call& c, Page<T>& page) {
  if (page.next_cursor) c.w.Header().Set("Link", NextLink(c.r, *page.next_cursor));
  c.Json(200, page);
}

}  // namespace ledvar::handler::v2
