/*
 * Reads the rows of a statement already sent on a PostgreSQL connection and converts their text
 * values into the caller's typed fields. Begin() fetches the first result, Next() steps from row
 * to row, and ScanRow() passes each column to ScanPgValue(). Results come straight from the
 * connection until another statement needs it; ReadRest() then moves the remainder into a buffer,
 * which Fetch() serves first. Close() detaches the cursor and returns an owned connection to its
 * pool, and it also runs by itself once the rows end or fail.
 */
#include "database/postgres/pg_cursor.h"

#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "platform/rfc3339.h"
#include "platform/strconv.h"

namespace ledvar::database {
namespace {

// PostgreSQL's fixed type OIDs, in the form PQftype() reports them; they decide which conversions
// a value's text may take.
constexpr unsigned kBoolOid = 16;
constexpr unsigned kFloat4Oid = 700;
constexpr unsigned kFloat8Oid = 701;
constexpr unsigned kNumericOid = 1700;

const char* TargetName(Field::Type t) {
  switch (t) {
    case Field::Type::kInt:
      return "int64";
    case Field::Type::kReal:
      return "double";
    case Field::Type::kText:
      return "string";
    case Field::Type::kBool:
      return "bool";
    case Field::Type::kTime:
      return "time";
  }
  return "?";
}

// A number with trailing characters, such as "12x", parses without an error code, so everything
// except out of range is worded as a syntax failure.
std::string Syntax(std::string_view s, std::string_view target, std::errc ec) {
  return "converting text " + strconv::Quote(s) + " to " + std::string(target) +
         (ec == std::errc::result_out_of_range ? ": value out of range" : ": invalid syntax");
}

// The value as a 64-bit integer: an integer, a boolean as 1 or 0, or a number without a
// fraction.
Result<int64_t> ToInt(std::string_view s, unsigned type, std::string_view target) {
  if (type == kBoolOid && (s == "t" || s == "f")) return s == "t" ? 1 : 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && end == s.data() + s.size()) return v;
  // The integer parse of "12.00" stops at the dot, so for these types the whole text is read again
  // as a double and gives 12, while "12.5" is refused. NaN fails the trunc comparison and infinity
  // the range check.
  if (type == kFloat4Oid || type == kFloat8Oid || type == kNumericOid) {
    double d = 0;
    auto [dend, dec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (dec == std::errc() && dend == s.data() + s.size()) {
      // 2^63 is exact in a double; every integral value below it in magnitude fits.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
      return Fail("converting real " + std::string(s) + " to " + std::string(target) +
                  ": not an integer");
    }
  }
  return Fail(Syntax(s, target, ec));
}

// timestamptz as the session prints it in UTC, "2026-03-20 13:05:09.5+00", or a timestamp
// without a zone, which is taken as UTC.
std::optional<TimePoint> ParseServerTime(std::string_view s) {
  if (s.size() < 19 || s[10] != ' ') return std::nullopt;
  std::string t(s);
  t[10] = 'T';
  // Starting at index 19 skips the hyphens of the date. In "2026-03-20 13:05:09.5+00" the sign is
  // at index 21 of 24 characters, so the three-character zone gains ":00" and becomes "+00:00".
  const size_t sign = t.find_first_of("+-", 19);
  if (sign == std::string::npos) {
    t += 'Z';
  } else if (t.size() - sign == 3) {
    t += ":00";
  }
  return rfc3339::Parse(t);
}

}  // namespace

Status ScanPgValue(const Field& field, const char* value, bool null, unsigned type_oid, int col,
                   std::string_view name) {
  // libpq gives an empty string for NULL, so only this flag tells the two apart.
  if (null) {
    return ScanError(
        col, name, std::string("converting NULL to ") + TargetName(field.type) + " is unsupported");
  }
  const std::string_view s(value);
  switch (field.type) {
    case Field::Type::kInt:
    case Field::Type::kBool: {
      auto v = ToInt(s, type_oid, TargetName(field.type));
      if (!v) return ScanError(col, name, v.error().message);
      if (field.type == Field::Type::kInt) {
        *static_cast<int64_t*>(field.out) = *v;
      } else {
        *static_cast<bool*>(field.out) = *v == 1;
      }
      return {};
    }
    case Field::Type::kReal: {
      if (type_oid == kBoolOid && (s == "t" || s == "f")) {
        *static_cast<double*>(field.out) = s == "t" ? 1 : 0;
        return {};
      }
      double d = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (ec != std::errc() || end != s.data() + s.size()) {
        return ScanError(col, name, Syntax(s, "double", ec));
      }
      *static_cast<double*>(field.out) = d;
      return {};
    }
    case Field::Type::kText:
      // Copied, because the value's memory is freed with its result.
      static_cast<std::string*>(field.out)->assign(s);
      return {};
    case Field::Type::kTime: {
      auto t = rfc3339::ParseStored(s);
      if (!t) t = ParseServerTime(s);
      if (!t) {
        return ScanError(col, name,
                         "converting text " + strconv::Quote(s) +
                             " to time: not of the form YYYY-MM-DDTHH:MM:SSZ or "
                             "YYYY-MM-DD HH:MM:SS");
      }
      *static_cast<TimePoint*>(field.out) = *t;
      return {};
    }
  }
  return {};
}

// `owned` is null when the connection belongs to a transaction; Close() chooses by it how to end
// the statement and whether to release the connection.
PgCursor::PgCursor(PgPool* pool, std::unique_ptr<PgConnection> owned, PgConnection* conn,
                   Context ctx)
    : pool_(pool), owned_(std::move(owned)), conn_(conn), ctx_(std::move(ctx)) {}

void PgCursor::Begin() {
  // Fetching here puts a failure that comes before any row into status_ without waiting for
  // Next().
  current_ = Fetch();
  if (!current_) {
    Close();
    return;
  }
  // Rows still to come are read off before another statement uses the connection.
  if (!read_all_) conn_->SetStream(this);
}

PgResult PgCursor::Fetch() {
  // Buffered results precede a deferred failure: if three rows were buffered before the failure,
  // the caller gets all three and then the failure.
  if (!buffered_.empty()) {
    PgResult r = std::move(buffered_.front());
    buffered_.pop_front();
    return r;
  }
  if (read_all_) {
    if (!deferred_) status_ = std::exchange(deferred_, {});
    return nullptr;
  }
  auto r = conn_->NextResult(ctx_);
  if (!r) {
    status_ = std::unexpected(r.error());
    read_all_ = true;
    return nullptr;
  }
  if (!*r) read_all_ = true;
  return std::move(*r);
}

bool PgCursor::Next() {
  on_row_ = false;
  if (conn_ == nullptr) return false;
  ++row_;
  // A loop, because a result may hold no rows: in single-row mode libpq ends a successful query
  // with an empty one.
  while (!current_ || row_ >= PQntuples(current_.get())) {
    current_ = Fetch();
    row_ = 0;
    if (!current_) {
      // Hand the connection back as soon as the rows are used up.
      Close();
      return false;
    }
  }
  on_row_ = true;
  return true;
}

void PgCursor::ReadRest() {
  // Called by the connection, which has already forgotten this stream.
  while (!read_all_) {
    // This waits under the cursor's own context, not that of the statement about to be sent. A
    // failure is deferred because buffered rows may still come before it.
    auto r = conn_->NextResult(ctx_);
    if (!r) {
      deferred_ = std::unexpected(r.error());
      read_all_ = true;
    } else if (!*r) {
      read_all_ = true;
    } else {
      buffered_.push_back(std::move(*r));
    }
  }
}

Status PgCursor::ScanRow(std::span<const Field> fields) {
  if (!on_row_) return ScanCalledWithoutRow(/*closed=*/conn_ == nullptr);
  pg_result* r = current_.get();
  const auto columns = static_cast<size_t>(PQnfields(r));
  // Checked before any field is written; a conversion failure further down leaves the earlier
  // fields already set.
  if (fields.size() != columns) return ScanArity(columns, fields.size());
  for (size_t i = 0; i < columns; ++i) {
    const int c = static_cast<int>(i);
    if (auto st = ScanPgValue(fields[i], PQgetvalue(r, row_, c), PQgetisnull(r, row_, c) != 0,
                              PQftype(r, c), c, PQfname(r, c));
        !st) {
      return st;
    }
  }
  return {};
}

void PgCursor::Close() {
  on_row_ = false;
  // A null conn_ marks the cursor as closed, so closing again does nothing.
  if (conn_ == nullptr) return;
  // Otherwise the connection's next Send() would call ReadRest() on a closed or destroyed cursor.
  if (conn_->Stream() == this) conn_->SetStream(nullptr);
  if (!read_all_) {
    if (owned_) {
      // The connection is the cursor's alone: the statement may be cancelled.
      conn_->Abandon();
    } else {
      // A transaction's: a cancel would abort the transaction, so the rows are read off.
      ReadRest();
    }
  }
  current_.reset();
  buffered_.clear();
  conn_ = nullptr;
  // Released last, once the statement has ended and the cursor no longer refers to the connection,
  // since the pool may lend it out again.
  if (owned_) pool_->Release(std::move(owned_));
}

}  // namespace ledvar::database
