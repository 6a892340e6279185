// A reader of comma-separated records (RFC 4180) that takes its text in pieces as it arrives,
// so that a large upload is read without holding more than the record being read.
//
// Accepted: fields separated by ',', records ended by CRLF or LF (the last one may be
// unended), fields in double quotes holding commas, line ends and doubled quotes, and one
// UTF-8 byte order mark at the very start. Lines that hold nothing are skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ledvar::csv {

// One record's fields, and the line (1-based, counting every line end of the text, those
// inside quoted fields too) on which the record begins.
using RecordFn = std::function<Status(const std::vector<std::string>& fields, int64_t line)>;

class Reader {
 public:
  // Reads the next piece of the text, calling `on_record` for every record it completes. A
  // failure of `on_record` ends the reading and is returned; so is a fault in the text
  // ("line N: ..."), after which the reader takes no more text.
  Status Feed(std::string_view piece, const RecordFn& on_record);

  // Ends the text: the last record, if unended, is passed on. Fails when the text ends inside
  // a quoted field.
  Status Finish(const RecordFn& on_record);

 private:
  enum class State {
    kStartOfText,  // the byte order mark may follow
    kStartOfField,
    kUnquoted,
    kQuoted,
    kQuoteInQuoted,  // a quote inside a quoted field: doubled, or the field's end
    kFailed,
  };

  Status EndRecord(const RecordFn& on_record);
  Status FaultAt(int64_t line, std::string_view what);

  State state_ = State::kStartOfText;
  size_t bom_seen_ = 0;      // bytes of a byte order mark matched so far
  bool after_cr_ = false;    // the last byte was a CR outside quotes
  int64_t line_ = 1;         // the line being read
  int64_t record_line_ = 1;  // the line on which the current record began
  std::string field_;
  std::vector<std::string> fields_;
  bool record_begun_ = false;  // the current record has any text
};

}  // namespace ledvar::csv
