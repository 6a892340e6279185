#include "platform/xlsx/workbook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/utf8.h"

namespace ledvar::xlsx {
namespace {

// Widths in characters: what a column needs, within reason.
constexpr double kMinWidth = 6;
constexpr double kMaxWidth = 60;

// Characters as a spreadsheet counts them, not bytes.
size_t DisplayLength(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8::Decode(s.substr(i)).width) ++n;
  return n;
}

std::string NumberFormat(int decimals) {
  std::string f = "#,##0";
  if (decimals > 0) f += "." + std::string(size_t(decimals), '0');
  return f;
}

// The workbook being written, with its formats made once per kind.
class Writer {
 public:
  explicit Writer(lxw_workbook* wb) : wb_(wb) {
    bold_ = workbook_add_format(wb_);
    format_set_bold(bold_);
  }

  lxw_format* Bold() const { return bold_; }
  lxw_format* Text(bool bold) const { return bold ? bold_ : nullptr; }
  lxw_format* Num(int decimals, bool bold) {
    auto& slot = numbers_[{decimals, bold}];
    if (slot == nullptr) {
      slot = workbook_add_format(wb_);
      format_set_num_format(slot, NumberFormat(decimals).c_str());
      if (bold) format_set_bold(slot);
    }
    return slot;
  }

 private:
  lxw_workbook* wb_;
  lxw_format* bold_ = nullptr;
  std::map<std::pair<int, bool>, lxw_format*> numbers_;
};

Status Check(lxw_error e, std::string_view what) {
  if (e == LXW_NO_ERROR) return {};
  return Fail("xlsx: " + std::string(what) + ": " + lxw_strerror(e));
}

// The width a number takes in its format: digits, separators, sign and decimals.
size_t NumberLength(const Number& n) {
  char buf[64];
  const int len = std::snprintf(buf, sizeof buf, "%.*f", n.decimals, n.value);
  const size_t digits = size_t(std::max(len, 0));
  return digits + digits / 3;
}

Status WriteTable(Writer& w, lxw_worksheet* ws, const std::vector<std::string>& header,
                  const std::vector<std::pair<std::vector<Cell>, bool>>& rows) {
  std::vector<size_t> widths(header.size(), 0);
  for (size_t c = 0; c < header.size(); ++c) {
    if (auto st = Check(worksheet_write_string(ws, 0, lxw_col_t(c), header[c].c_str(), w.Bold()),
                        "header");
        !st)
      return st;
    widths[c] = DisplayLength(header[c]);
  }
  lxw_row_t r = 1;
  for (const auto& [cells, bold] : rows) {
    for (size_t c = 0; c < cells.size() && c < header.size(); ++c) {
      lxw_error e = LXW_NO_ERROR;
      if (const auto* s = std::get_if<std::string>(&cells[c])) {
        e = worksheet_write_string(ws, r, lxw_col_t(c), s->c_str(), w.Text(bold));
        widths[c] = std::max(widths[c], DisplayLength(*s));
      } else if (const auto* n = std::get_if<Number>(&cells[c])) {
        e = worksheet_write_number(ws, r, lxw_col_t(c), n->value, w.Num(n->decimals, bold));
        widths[c] = std::max(widths[c], NumberLength(*n));
      } else if (bold) {
        e = worksheet_write_blank(ws, r, lxw_col_t(c), w.Bold());
      }
      if (auto st = Check(e, "cell"); !st) return st;
    }
    ++r;
  }
  for (size_t c = 0; c < widths.size(); ++c) {
    const double width = std::clamp(double(widths[c]) + 2, kMinWidth, kMaxWidth);
    if (auto st =
            Check(worksheet_set_column(ws, lxw_col_t(c), lxw_col_t(c), width, nullptr), "width");
        !st)
      return st;
  }
  worksheet_freeze_panes(ws, 1, 0);
  if (!header.empty()) {
    if (auto st = Check(
            worksheet_autofilter(ws, 0, 0, lxw_row_t(rows.size()), lxw_col_t(header.size() - 1)),
            "filter");
        !st)
      return st;
  }
  return {};
}

// Reads the whole file and removes it.
Result<std::string> Slurp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("xlsx: open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail("xlsx: read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

}  // namespace

void Table::AddRow(std::vector<Cell> cells, bool bold) {
  rows_.emplace_back(std::move(cells), bold);
}

Table& Workbook::AddTable(std::string name, std::vector<std::string> header) {
  auto t = std::make_unique<Table>();
  t->name_ = std::move(name);
  t->header_ = std::move(header);
  Table& ref = *t;
  sheets_.push_back(Sheet{std::move(t), {}});
  return ref;
}

void Workbook::AddDetails(std::string name,
                          std::vector<std::pair<std::string, std::string>> entries) {
  auto t = std::make_unique<Table>();
  t->name_ = std::move(name);
  sheets_.push_back(Sheet{std::move(t), std::move(entries)});
}

Result<std::string> Workbook::Write() const {
  // The library writes to a named file: a private one in the temporary directory, removed
  // before this returns.
  std::string path = TempDir() + "/ledvar-xlsx-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return Fail("xlsx: temporary file: " + std::string(std::strerror(errno)));
  ::close(fd);
  const std::string tmpdir = TempDir();
  lxw_workbook_options options{};
  options.constant_memory = LXW_FALSE;
  options.tmpdir = const_cast<char*>(tmpdir.c_str());  // the library only reads it
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
  if (wb == nullptr) {
    ::unlink(path.c_str());
    return Fail("xlsx: cannot make a workbook");
  }
  Writer w(wb);
  Status st;
  for (const Sheet& s : sheets_) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, s.table->name_.c_str());
    if (ws == nullptr) {
      st = Fail("xlsx: cannot add the sheet \"" + s.table->name_ + "\"");
      break;
    }
    if (!s.details.empty() || s.table->header_.empty()) {
      size_t key_width = 0, value_width = 0;
      lxw_row_t r = 0;
      for (const auto& [k, v] : s.details) {
        worksheet_write_string(ws, r, 0, k.c_str(), w.Bold());
        worksheet_write_string(ws, r, 1, v.c_str(), nullptr);
        key_width = std::max(key_width, DisplayLength(k));
        value_width = std::max(value_width, DisplayLength(v));
        ++r;
      }
      worksheet_set_column(ws, 0, 0, std::clamp(double(key_width) + 2, kMinWidth, kMaxWidth),
                           nullptr);
      worksheet_set_column(ws, 1, 1, std::clamp(double(value_width) + 2, kMinWidth, kMaxWidth),
                           nullptr);
      continue;
    }
    st = WriteTable(w, ws, s.table->header_, s.table->rows_);
    if (!st) break;
  }
  const lxw_error closed = workbook_close(wb);  // frees the workbook whatever happened
  if (st && closed != LXW_NO_ERROR) st = Check(closed, "write");
  if (!st) {
    ::unlink(path.c_str());
    return std::unexpected(st.error());
  }
  auto bytes = Slurp(path);
  ::unlink(path.c_str());
  return bytes;
}

}  // namespace ledvar::xlsx
