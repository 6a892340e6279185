// The CSV reader that imports read uploads with, fed as the network feeds it: in pieces.
//
// Beyond crashes it checks what an import relies on: where the text is cut into pieces
// changes nothing (the records, their lines, the fault and where it is); a text that reads
// is written by the CSV writer and read back as the same records; and a reader that failed
// takes no more text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/csv/reader.h"
#include "platform/csv/writer.h"

namespace {

using namespace ledvar;

[[noreturn]] void Fault(std::string_view what, std::string_view a = {}, std::string_view b = {}) {
  std::fprintf(stderr, "csv fuzz: %.*s\n  got:  %.*s\n  want: %.*s\n", int(what.size()),
               what.data(), int(a.size()), a.data(), int(b.size()), b.data());
  std::abort();
}

struct Record {
  std::vector<std::string> fields;
  int64_t line;
  bool operator==(const Record&) const = default;
};

struct Outcome {
  std::vector<Record> records;
  std::string fault;  // empty when the whole text read
};

// The text read in pieces of at most `piece` bytes (all of it at once when 0).
Outcome ReadInPieces(std::string_view text, size_t piece) {
  Outcome out;
  csv::Reader reader;
  const csv::RecordFn keep = [&out](const std::vector<std::string>& fields, int64_t line) {
    out.records.push_back({fields, line});
    return Status{};
  };
  if (piece == 0) piece = text.size() + 1;
  for (size_t at = 0; at < text.size(); at += piece) {
    if (auto st = reader.Feed(text.substr(at, piece), keep); !st) {
      out.fault = st.error().message;
      // A failed reader reads nothing more, and says so again.
      const size_t before = out.records.size();
      if (reader.Feed("a,b\r\nc,d\r\n", keep)) Fault("a failed reader took more text");
      if (out.records.size() != before) Fault("a failed reader passed on a record");
      return out;
    }
  }
  if (auto st = reader.Finish(keep); !st) out.fault = st.error().message;
  return out;
}

std::string Describe(const Outcome& o) {
  std::string s = o.fault.empty() ? "read" : "fault " + o.fault;
  s += ", " + std::to_string(o.records.size()) + " records";
  for (const Record& r : o.records) {
    s += "\n  line " + std::to_string(r.line) + ":";
    for (const std::string& f : r.fields) s += " [" + f + "]";
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so that every split is reached.
  const size_t piece = data[0] % 17 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = ReadInPieces(text, 0);
  const Outcome split = ReadInPieces(text, piece);
  if (split.fault != whole.fault || split.records != whole.records)
    Fault("cutting the text into pieces changed what it reads as", Describe(split),
          Describe(whole));
  for (size_t i = 1; i < whole.records.size(); ++i) {
    if (whole.records[i].line <= whole.records[i - 1].line)
      Fault("record lines do not increase", Describe(whole));
  }
  if (!whole.fault.empty()) return 0;

  // Written back by the writer, the records read as they were, but for their lines: the
  // writer's quoting may move where a record begins. The service's files begin with a
  // header record, so a first cell that starts like a byte order mark is never at the
  // text's start; the header here keeps it so too.
  std::string written;
  csv::Writer writer(written);
  writer.Text("header");
  writer.EndRecord();
  for (const Record& r : whole.records) {
    // A record of one empty field is a line that holds nothing, which the reader skips.
    for (const std::string& f : r.fields) writer.Text(f);
    writer.EndRecord();
  }
  Outcome again = ReadInPieces(written, piece);
  if (!again.fault.empty()) Fault("the writer's text does not read", again.fault, written);
  if (!again.records.empty()) again.records.erase(again.records.begin());
  std::vector<Record> expected;
  for (const Record& r : whole.records) {
    if (r.fields.size() == 1 && r.fields[0].empty()) continue;
    expected.push_back(r);
  }
  if (again.records.size() != expected.size())
    Fault("writing and reading back changed the records", Describe(again), Describe(whole));
  for (size_t i = 0; i < expected.size(); ++i) {
    if (again.records[i].fields != expected[i].fields)
      Fault("writing and reading back changed a record", Describe(again), Describe(whole));
  }
  return 0;
}
