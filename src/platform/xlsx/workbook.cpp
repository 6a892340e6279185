#include "platform/xlsx/workbook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/utf8.h"

namespace ledvar::xlsx {
namespace {

// Widths in characters: what a column needs, within reason.
constexpr double kMinWidth = 6;
constexpr double kMaxWidth = 60;
constexpr size_t kPart = 65536;

// Characters as a spreadsheet counts them, not bytes.
size_t DisplayLength(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8::Decode(s.substr(i)).width) ++n;
  return n;
}

std::string FormatOf(int decimals) {
  if (decimals < 0) return "0";
  std::string f = "#,##0";
  if (decimals > 0) f += "." + std::string(size_t(decimals), '0');
  return f;
}

// The width a number takes in its format: digits, separators, sign and decimals.
size_t NumberLength(const Number& n) {
  char buf[64];
  const int len = std::snprintf(buf, sizeof buf, "%.*f", std::clamp(n.decimals, 0, 9), n.value);
  const size_t digits = size_t(std::max(len, 0));
  return digits + digits / 3;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

}  // namespace

Workbook::Workbook(uint32_t max_rows) : max_rows_(max_rows) {}

Workbook::~Workbook() {
  if (wb_ != nullptr) lxw_workbook_free(wb_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void Workbook::Note(int error, std::string_view what) {
  if (error == LXW_NO_ERROR || !status_) return;
  status_ = Fail("xlsx: " + std::string(what) + ": " + lxw_strerror(lxw_error(error)));
}

bool Workbook::Open() {
  if (!status_) return false;
  if (wb_ != nullptr) return true;
  // The library writes to a named file: a private one in the temporary directory, removed
  // when it has been read or the workbook goes. In constant-memory mode it keeps each sheet's
  // rows in a temporary file of its own there until it assembles the workbook.
  tmpdir_ = TempDir();
  path_ = tmpdir_ + "/ledvar-xlsx-XXXXXX";
  const int fd = ::mkstemp(path_.data());
  if (fd < 0) {
    path_.clear();
    status_ = Fail("xlsx: temporary file: " + std::string(std::strerror(errno)));
    return false;
  }
  ::close(fd);
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = tmpdir_.data();  // the library only reads it
  wb_ = workbook_new_opt(path_.c_str(), &options);
  if (wb_ == nullptr) {
    status_ = Fail("xlsx: cannot make a workbook");
    return false;
  }
  bold_ = workbook_add_format(wb_);
  format_set_bold(bold_);
  return true;
}

lxw_format* Workbook::NumberFormat(int decimals, bool bold) {
  auto& slot = formats_[{decimals, bold}];
  if (slot == nullptr) {
    slot = workbook_add_format(wb_);
    format_set_num_format(slot, FormatOf(decimals).c_str());
    if (bold) format_set_bold(slot);
  }
  return slot;
}

lxw_format* Workbook::IntegerFormat(bool bold) {
  return NumberFormat(-1, bold);
}

// Widths and the filter are known once every row is written; the library keeps them for
// the sheet's assembly, so they may come after the rows.
void Workbook::EndSheet() {
  if (sheet_ == nullptr || !status_) return;
  for (size_t c = 0; c < widths_.size(); ++c) {
    const double width = std::clamp(double(widths_[c]) + 2, kMinWidth, kMaxWidth);
    Note(worksheet_set_column(sheet_, lxw_col_t(c), lxw_col_t(c), width, nullptr), "width");
  }
  if (table_ && !widths_.empty()) {
    Note(worksheet_autofilter(sheet_, 0, 0, row_ - 1, lxw_col_t(widths_.size() - 1)), "filter");
  }
  sheet_ = nullptr;
}

bool Workbook::StartSheet(std::string_view name, bool table, size_t columns) {
  if (!Open()) return false;
  EndSheet();
  const std::string n(name);
  sheet_ = workbook_add_worksheet(wb_, n.c_str());
  if (sheet_ == nullptr) {
    status_ = Fail("xlsx: cannot add the sheet \"" + n + "\"");
    return false;
  }
  table_ = table;
  row_ = 0;
  widths_.assign(columns, 0);
  return true;
}

void Workbook::AddTable(std::string_view name, const std::vector<std::string>& header) {
  if (!StartSheet(name, true, header.size())) return;
  for (size_t c = 0; c < header.size(); ++c) {
    Note(worksheet_write_string(sheet_, 0, lxw_col_t(c), header[c].c_str(), bold_), "header");
    widths_[c] = DisplayLength(header[c]);
  }
  worksheet_freeze_panes(sheet_, 1, 0);
  row_ = 1;
}

void Workbook::AddRow(const std::vector<Cell>& cells, bool bold) {
  if (!status_ || sheet_ == nullptr) return;
  if (row_ >= max_rows_) {
    status_ = Fail(ErrorKind::kInvalid,
                   "selects more than the " + std::to_string(max_rows_ - 1) +
                       " rows a spreadsheet holds under its header: narrow the selection, "
                       "or take the CSV file");
    return;
  }
  const lxw_row_t r = row_;
  for (size_t c = 0; c < cells.size() && c < widths_.size(); ++c) {
    lxw_error e = LXW_NO_ERROR;
    const auto col = lxw_col_t(c);
    if (const auto* s = std::get_if<std::string>(&cells[c])) {
      e = worksheet_write_string(sheet_, r, col, s->c_str(), bold ? bold_ : nullptr);
      widths_[c] = std::max(widths_[c], DisplayLength(*s));
    } else if (const auto* n = std::get_if<Number>(&cells[c])) {
      e = worksheet_write_number(sheet_, r, col, n->value,
                                 NumberFormat(std::clamp(n->decimals, 0, 9), bold));
      widths_[c] = std::max(widths_[c], NumberLength(*n));
    } else if (const auto* i = std::get_if<Integer>(&cells[c])) {
      e = worksheet_write_number(sheet_, r, col, double(i->value), IntegerFormat(bold));
      widths_[c] = std::max(widths_[c], std::to_string(i->value).size());
    } else if (const auto* b = std::get_if<bool>(&cells[c])) {
      e = worksheet_write_boolean(sheet_, r, col, *b ? 1 : 0, bold ? bold_ : nullptr);
      widths_[c] = std::max(widths_[c], size_t(5));
    } else if (bold) {
      e = worksheet_write_blank(sheet_, r, col, bold_);
    }
    Note(e, "cell");
  }
  ++row_;
}

void Workbook::AddDetails(std::string_view name,
                          const std::vector<std::pair<std::string, std::string>>& entries) {
  if (!StartSheet(name, false, 2)) return;
  for (const auto& [k, v] : entries) {
    Note(worksheet_write_string(sheet_, row_, 0, k.c_str(), bold_), "cell");
    Note(worksheet_write_string(sheet_, row_, 1, v.c_str(), nullptr), "cell");
    widths_[0] = std::max(widths_[0], DisplayLength(k));
    widths_[1] = std::max(widths_[1], DisplayLength(v));
    ++row_;
  }
}

File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<bool> File::ReadPart(std::string& out) {
  const size_t at = out.size();
  out.resize(at + kPart);
  for (;;) {
    const ssize_t n = ::read(fd_, out.data() + at, kPart);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      out.resize(at);
      return Fail("xlsx: read: " + std::string(std::strerror(err)));
    }
    out.resize(at + size_t(n));
    // A regular file reads short only at its end.
    return size_t(n) == kPart;
  }
}

Result<File> Workbook::Finish() {
  if (wb_ == nullptr && status_) status_ = Fail("xlsx: a workbook needs a sheet");
  EndSheet();
  if (wb_ != nullptr) {
    // Closing writes the file and frees the workbook whatever happened; after a failure
    // there is nothing worth writing.
    if (status_) {
      Note(workbook_close(wb_), "write");
    } else {
      lxw_workbook_free(wb_);
    }
    wb_ = nullptr;
  }
  if (!status_) return std::unexpected(status_.error());
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("xlsx: open " + path_ + ": " + std::strerror(errno));
  // Open, the file needs no name: it goes with its descriptor.
  ::unlink(path_.c_str());
  path_.clear();
  File f;
  f.fd_ = fd;
  return f;
}

Result<std::string> Workbook::Write() {
  auto file = Finish();
  if (!file) return std::unexpected(file.error());
  std::string out;
  for (;;) {
    auto more = file->ReadPart(out);
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
  }
}

}  // namespace ledvar::xlsx
