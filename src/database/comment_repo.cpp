/*
 * Keeps report comments in report_comments and pairs each change with an audit record. Create,
 * SetText and Delete each run as one db_.Write whose steps have a fixed order: hold the audit
 * trail, read and check the stored row where there is one, change it, then record the change. A
 * failure at any step ends the write with that error. Reading takes no audit hold, and both
 * listings share one query.
 */
#include "database/comment_repo.h"

#include <cstdint>
#include <optional>
#include <string>

#include "model/json_forms.h"

namespace ledvar::database {
namespace {

// Scanning goes by position, so this order is shared with ScanComment and ReadComment. Adding or
// moving a column means changing both of them as well.
#define LEDVAR_COMMENT_COLUMNS                                                            \
  "id, fiscal_year, from_period, to_period, department, gl_code, version, text, author, " \
  "created_at, updated_at"

// RETURNING hands back the new id from the insert itself, which Create needs for the audit record.
constexpr std::string_view kInsertComment =
    "INSERT INTO report_comments (fiscal_year, from_period, to_period, department, gl_code, "
    "version, text, author, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "RETURNING id";
constexpr std::string_view kCommentByID =
    "SELECT " LEDVAR_COMMENT_COLUMNS " FROM report_comments WHERE id = ?";
// Numbered parameters let one value serve both as the "no filter" test and as the comparison. With
// from 4 and to 6, a comment on periods 4 to 5 is selected and one on 3 to 5 is not. The id
// condition together with ORDER BY and LIMIT gives paging: pass the last id seen to get the next
// page.
constexpr std::string_view kCommentsAfter =
    "SELECT " LEDVAR_COMMENT_COLUMNS
    " FROM report_comments "
    "WHERE id > ?1 AND (?2 = 0 OR fiscal_year = ?2) AND (?3 = 0 OR from_period >= ?3) "
    "AND (?4 = 0 OR to_period <= ?4) AND (?5 = '' OR version = ?5) "
    "AND (?6 = '' OR department = ?6) AND (?7 = '' OR gl_code = ?7) "
    "AND (?8 = '' OR author = ?8) ORDER BY id LIMIT ?9";
constexpr std::string_view kSetText =
    "UPDATE report_comments SET text = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kDeleteComment = "DELETE FROM report_comments WHERE id = ?";

#undef LEDVAR_COMMENT_COLUMNS

// Every listing of comments comes down to this many rows at most: a report's lines and the
// collection's pages are bounded far below it.
constexpr int64_t kAllComments = INT64_MAX;

Status ScanComment(Rows& rows, model::Comment& c) {
  return rows.Scan(c.id, c.fiscal_year, c.from_period, c.to_period, c.department, c.gl_code,
                   c.version, c.text, c.author, c.created_at, c.updated_at);
}

// Returns the store's error without a prefix, so that Get can add its own and the writers can pass
// "not found" through unchanged.
Result<model::Comment> ReadComment(DB& db, const Context& ctx, int64_t id) {
  model::Comment c;
  if (auto st = db.QueryRow(ctx, kCommentByID, {id}, c.id, c.fiscal_year, c.from_period,
                            c.to_period, c.department, c.gl_code, c.version, c.text, c.author,
                            c.created_at, c.updated_at);
      !st) {
    return std::unexpected(st.error());
  }
  return c;
}

}  // namespace

Result<model::Comment> CommentRepo::Create(const Context& ctx, const model::Comment& c) {
  model::Comment out = c;
  auto st = db_.Write(ctx, "create comment: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("create comment: ", h.error());
    // Starts again from the caller's comment, so values set in an earlier run of this function
    // would not carry over.
    out = c;
    // The author and the times of the passed comment are overwritten, so a caller cannot choose
    // them.
    out.author = ctx.Actor().empty() ? "anonymous" : std::string(ctx.Actor());
    // One reading serves both times, so a new comment has equal created_at and updated_at.
    out.created_at = out.updated_at = TrailTime();
    if (auto r = db_.QueryRow(
            ctx, kInsertComment,
            {out.fiscal_year, out.from_period, out.to_period, out.department, out.gl_code,
             out.version, out.text, out.author, out.created_at, out.updated_at},
            out.id);
        !r) {
      return Wrap("create comment: ", r.error());
    }
    // The id is known only after the insert, so the record comes last. The missing "before" state
    // marks a creation, just as Delete passes no "after" state.
    return RecordChange<model::Comment>(audit_, ctx, "create", "comment", std::to_string(out.id),
                                        std::nullopt, out);
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<model::Comment> CommentRepo::Get(const Context& ctx, int64_t id) {
  auto c = ReadComment(db_, ctx, id);
  if (!c) return Wrap("fetch comment: ", c.error());
  return c;
}

Result<std::vector<model::Comment>> CommentRepo::ListAfter(const Context& ctx,
                                                           const CommentFilter& f, int64_t after_id,
                                                           int64_t limit) {
  // The values are bound by position to ?1 through ?9, so their order must follow the query's
  // numbering, not the order of the filter's fields.
  auto rows = db_.Query(
      ctx, kCommentsAfter,
      {after_id, f.year, f.from, f.to, f.version, f.dept_code, f.gl_code, f.author, limit});
  if (!rows) return Wrap("list comments: ", rows.error());
  std::vector<model::Comment> out;
  while (rows->Next()) {
    if (auto st = ScanComment(*rows, out.emplace_back()); !st) {
      return Wrap("list comments: ", st.error());
    }
  }
  // Next returning false does not by itself mean that all rows were read. Without this check a
  // listing that broke off would look like a complete, shorter one.
  if (auto st = rows->Status(); !st) return Wrap("list comments: ", st.error());
  return out;
}

Result<std::vector<model::Comment>> CommentRepo::List(const Context& ctx, const CommentFilter& f) {
  // Starting after 0 covers every comment as long as ids are positive.
  return ListAfter(ctx, f, 0, kAllComments);
}

Result<model::Comment> CommentRepo::SetText(
    const Context& ctx, int64_t id, std::string_view text,
    const std::function<Status(const model::Comment&)>& allow) {
  const std::string prefix = "update comment " + std::to_string(id) + ": ";
  model::Comment out;
  auto st = db_.Write(ctx, prefix, [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap(prefix, h.error());
    // The row is read inside the write, so `allow` judges the same state that the update then
    // replaces.
    auto before = ReadComment(db_, ctx, id);
    if (!before) {
      // Not found goes back without the prefix, other failures with it.
      return before.error().IsNotFound() ? std::unexpected(before.error())
                                         : Wrap(prefix, before.error());
    }
    // A refusal is returned exactly as `allow` gave it and ends the write before anything has
    // changed.
    if (auto a = allow(*before); !a) return a;
    // Working on a copy keeps *before intact for the audit record, which needs both states.
    out = *before;
    out.text = text;
    out.updated_at = TrailTime();
    if (auto r = db_.Exec(ctx, kSetText, {out.text, out.updated_at, id}); !r) {
      return Wrap(prefix, r.error());
    }
    return RecordChange<model::Comment>(audit_, ctx, "update", "comment", std::to_string(id),
                                        *before, out);
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Status CommentRepo::Delete(const Context& ctx, int64_t id,
                           const std::function<Status(const model::Comment&)>& allow) {
  const std::string prefix = "delete comment " + std::to_string(id) + ": ";
  return db_.Write(ctx, prefix, [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap(prefix, h.error());
    auto before = ReadComment(db_, ctx, id);
    if (!before) {
      return before.error().IsNotFound() ? std::unexpected(before.error())
                                         : Wrap(prefix, before.error());
    }
    // The check has to precede the delete, and *before must be read by then, since it is all that
    // is left of the comment for the audit record.
    if (auto a = allow(*before); !a) return a;
    if (auto r = db_.Exec(ctx, kDeleteComment, {id}); !r) return Wrap(prefix, r.error());
    return RecordChange<model::Comment>(audit_, ctx, "delete", "comment", std::to_string(id),
                                        *before, std::nullopt);
  });
}

}  // namespace ledvar::database
