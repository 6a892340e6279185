/*
 * Splits comma-separated text into records with a state machine whose position is kept in members,
 * so that a piece may end anywhere, even inside a CRLF or a doubled quote. Feed gathers bytes in
 * field_, moves finished fields to fields_, and lets EndRecord hand them to the callback. Pieces
 * must come in order, followed by one Finish. Any fault, a refusal by the callback and Finish
 * itself leave the reader in kFailed, so one reader serves one text.
 */
#include "platform/csv/reader.h"

#include <algorithm>
#include <string>

namespace ledvar::csv {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool EndsUnquotedRun(char c) {
  return c == ',' || c == '\n' || c == '\r' || c == '"';
}

}  // namespace

Status Reader::FaultAt(int64_t line, std::string_view what) {
  state_ = State::kFailed;
  return Fail(ErrorKind::kInvalid, "line " + std::to_string(line) + ": " + std::string(what));
}

Status Reader::EndRecord(const RecordFn& on_record) {
  // An opening quote has already set record_begun_, so a line holding only "" is not blank: it
  // gives one empty field.
  if (!record_begun_ && fields_.empty() && field_.empty()) return {};  // a blank line
  fields_.push_back(std::move(field_));
  field_.clear();
  Status st = on_record(fields_, record_line_);
  fields_.clear();
  record_begun_ = false;
  if (!st) state_ = State::kFailed;
  return st;
}

Status Reader::Feed(std::string_view piece, const RecordFn& on_record) {
  if (state_ == State::kFailed)
    return Fail(ErrorKind::kInternal, "csv reader used after a failure");
  size_t i = 0;
  const size_t n = piece.size();

  // A byte order mark may arrive split across pieces; bytes that turn out not to be one are
  // the first field's text.
  while (state_ == State::kStartOfText && i < n) {
    if (piece[i] == kByteOrderMark[bom_seen_]) {
      ++i;
      if (++bom_seen_ == kByteOrderMark.size()) state_ = State::kStartOfField;
      continue;
    }
    state_ = State::kStartOfField;
    if (bom_seen_ > 0) {
      // The matched bytes may have come in an earlier piece, so they are rebuilt from the
      // constant. The byte that broke the match is not consumed and goes through the loop below.
      field_.assign(kByteOrderMark.substr(0, bom_seen_));
      record_begun_ = true;
      state_ = State::kUnquoted;
    }
  }

  // A line end outside quotes: CRLF or LF ends the record and the line.
  auto end_line = [&]() -> Status {
    Status st = EndRecord(on_record);
    ++line_;
    record_line_ = line_;
    // EndRecord may just have set kFailed, which must not be overwritten.
    if (state_ != State::kFailed) state_ = State::kStartOfField;
    return st;
  };

  for (; i < n; ++i) {
    const char c = piece[i];
    // A CR is held back until the next byte, perhaps in the next piece, tells whether it is half
    // of a CRLF. If not, it joins the field and the byte is then handled as usual.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') {
        if (Status st = end_line(); !st) return st;
        continue;
      }
      // A CR alone is text of the field, except after a closing quote.
      if (state_ == State::kQuoteInQuoted) return FaultAt(line_, "text after a closing quote");
      field_.push_back('\r');
      record_begun_ = true;
      state_ = State::kUnquoted;
    }
    switch (state_) {
      case State::kStartOfText:
      case State::kFailed:
        return FaultAt(line_, "csv reader in a bad state");
      case State::kStartOfField:
        if (c == '"') {
          state_ = State::kQuoted;
          record_begun_ = true;
          break;
        }
        state_ = State::kUnquoted;
        [[fallthrough]];
      case State::kUnquoted:
        if (c == ',') {
          fields_.push_back(std::move(field_));
          field_.clear();
          record_begun_ = true;
          state_ = State::kStartOfField;
        } else if (c == '\n') {
          if (Status st = end_line(); !st) return st;
        } else if (c == '\r') {
          after_cr_ = true;
        } else if (c == '"') {
          return FaultAt(line_, "a quote inside a field that does not begin with one");
        } else {
          // The run of plain text up to the next byte that means something.
          size_t end = i + 1;
          while (end < n && !EndsUnquotedRun(piece[end])) ++end;
          field_.append(piece.substr(i, end - i));
          record_begun_ = true;
          // The loop's ++i then lands on the byte that ended the run. For "ab," at i = 0, end is 2
          // and i becomes 1, so the comma comes next.
          i = end - 1;
        }
        break;
      case State::kQuoted: {
        const size_t quote = piece.find('"', i);
        const size_t end = quote == std::string_view::npos ? n : quote;
        const std::string_view text = piece.substr(i, end - i);
        // Line ends inside quotes advance line_ but not record_line_, so a record is still
        // reported at the line where it began.
        line_ += std::count(text.begin(), text.end(), '\n');
        field_.append(text);
        if (quote == std::string_view::npos) {
          // The piece is used up with the state still kQuoted, so the next piece carries on with
          // the same field.
          i = n - 1;
        } else {
          i = quote;
          state_ = State::kQuoteInQuoted;
        }
        break;
      }
      case State::kQuoteInQuoted:
        if (c == '"') {
          field_.push_back('"');
          state_ = State::kQuoted;
        } else if (c == ',') {
          fields_.push_back(std::move(field_));
          field_.clear();
          state_ = State::kStartOfField;
        } else if (c == '\n') {
          if (Status st = end_line(); !st) return st;
        } else if (c == '\r') {
          after_cr_ = true;
        } else {
          return FaultAt(line_, "text after a closing quote");
        }
        break;
    }
  }
  return {};
}

Status Reader::Finish(const RecordFn& on_record) {
  if (state_ == State::kFailed)
    return Fail(ErrorKind::kInternal, "csv reader used after a failure");
  // The open quote has swallowed everything after it, so the record's first line is named and not
  // the last line reached.
  if (state_ == State::kQuoted) return FaultAt(record_line_, "a quoted field is not closed");
  if (state_ == State::kStartOfText && bom_seen_ > 0) {
    field_.assign(kByteOrderMark.substr(0, bom_seen_));
    record_begun_ = true;
  }
  after_cr_ = false;
  // After a final line end nothing is pending and no record is passed on. A text ending in "a,"
  // still gives two fields, the second empty.
  Status st = EndRecord(on_record);
  state_ = State::kFailed;  // nothing more may be fed
  return st;
}

}  // namespace ledvar::csv
