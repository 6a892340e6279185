// The downloads: a table described once, by its header and by how a record fills a row,
// and written by either of two writers, a CSV file or a spreadsheet (.xlsx). A column added
// to a table therefore appears in both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handler/v2/exchange.h"
#include "platform/rfc3339.h"

namespace ledvar::handler::v2 {

enum class Form { kCsv, kXlsx };

// One table's row, cell by cell in the header's order.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual Rows& Text(std::string_view s) = 0;
  virtual Rows& Int(int64_t v) = 0;
  // An amount or percentage shown with `decimals` decimals. CSV writes the figure as it is
  // (the shortest text that reads back as it), a spreadsheet a number in that format; a
  // figure that is not finite is an empty cell.
  virtual Rows& Number(double v, int decimals) = 0;
  // A number given as its exact decimal text, such as a rate: CSV writes the text, a
  // spreadsheet a number shown with as many decimals as the text has.
  virtual Rows& Exact(std::string_view decimal) = 0;
  virtual Rows& Flag(bool v) = 0;
  virtual Rows& Time(const TimePoint& t) = 0;
  virtual Rows& Empty() = 0;
  // Ends the row; `bold` marks a subtotal or total in a spreadsheet.
  virtual void End(bool bold = false) = 0;

  Rows& Number(const std::optional<double>& v, int decimals) {
    return v ? Number(*v, decimals) : Empty();
  }
};

// What a download is: its file's name without the suffix, the spreadsheet's sheet name, the
// header as a CSV line, and whether it is a report (its CSV starts with a byte order mark,
// so that a spreadsheet program reads it as UTF-8; the collections' files, read by programs
// and imported again, have none).
struct Table {
  std::string_view file;
  std::string_view sheet;
  std::string_view header;
  bool report = false;
};

// The selection a file was made of, for the spreadsheet's second sheet.
using Selection = std::vector<std::pair<std::string, std::string>>;

// One download's reply. A CSV file is sent as it is written (Flush()); a spreadsheet is
// written to a temporary file, row by row, and sent when finished, so that a failure on the
// way is still a problem reply. A spreadsheet asked for by HEAD is not made: its rows go
// nowhere, and the reply is the fields a GET's would begin with, the file's name and type,
// sent as a reply in parts is, without a length.
class Download {
 public:
  Download(Call& c, Form form, const Table& table);
  ~Download();
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  Rows& Row();
  // Sends what is written so far, where the form allows it; false when the client is gone.
  bool Flush();
  // Whether more rows are worth reading: not for a spreadsheet asked for by HEAD, nor for
  // one that has failed (its failure is the reply, and rows after it are not kept).
  bool WantsMore() const;
  // A failure after rows were written: a spreadsheet's reply is the problem, a CSV file is
  // cut off so that no client takes part of it for all.
  void Failure(const Error& e);
  // Ends the file: a spreadsheet gets its second sheet, the selection and the time it was
  // made, and is sent.
  void Finish(Selection selection);

  class CsvRows;

 private:
  class XlsxRows;

  Call& c_;
  Form form_;
  Table table_;
  bool head_ = false;  // a spreadsheet asked for by HEAD
  std::unique_ptr<Rows> rows_;
};

// The media type of a form.
std::string_view MediaType(Form form);

// A CSV file's rows, appended to `out`.
std::unique_ptr<Rows> CsvRowsOf(std::string& out);

// A collection's download: `fetch(after, limit)`'s records a thousand at a time, each
// thousand written by `row` and sent before the next is read, until one comes back short.
// A failure before anything is sent is a problem reply; after, the download says what
// becomes of it. `key` gives the record after which the next thousand starts. A CSV file's
// next thousand is read only once the one before has been written, so that a client that
// reads slowly holds neither a thread nor a store connection: `fetch`, `key` and `row` must
// own what they use.
template <class T, class Fetch, class Key, class Row>
void SendCollection(Call& c, Form form, const Table& table, Selection selection, Fetch fetch,
                    Key key, Row row) {
  constexpr int64_t kChunk = 1000;
  auto chunk = fetch(std::string(), kChunk);
  if (!chunk) return c.Failure(chunk.error());
  Download d(c, form, table);
  if (form == Form::kCsv) {
    auto next = [records = std::move(*chunk), fetch = std::move(fetch), key = std::move(key),
                 row = std::move(row), late = c.Late(), after = std::string(),
                 first = true](http::ResponseWriter& w) mutable {
      if (!first) {
        auto more = fetch(after, kChunk);
        if (!more) {
          late.Note(more.error());
          w.Abort();
          return false;
        }
        records = std::move(*more);
      }
      first = false;
      auto rows = CsvRowsOf(w.Body());
      for (const T& r : records) row(*rows, r);
      if (static_cast<int64_t>(records.size()) < kChunk) return false;
      after = key(records.back());
      return true;
    };
    if (next(c.w)) c.w.Continue(std::move(next));
    return;
  }
  while (true) {
    for (const T& r : *chunk) row(d.Row(), r);
    if (static_cast<int64_t>(chunk->size()) < kChunk || !d.WantsMore()) break;
    const std::string after = key(chunk->back());
    if (!d.Flush()) return;
    chunk = fetch(after, kChunk);
    if (!chunk) return d.Failure(chunk.error());
  }
  d.Finish(std::move(selection));
}

}  // namespace ledvar::handler::v2
