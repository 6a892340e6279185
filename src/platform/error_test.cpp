/*
 * Checks how errors are built, wrapped and classified. Wrapping must change only the message,
 * since callers branch on the kind, and each tested predicate must answer for one kind alone. The
 * last test covers the kinds given where an error is first made.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include "platform/context.h"

namespace ledvar {
namespace {

TEST(ErrorTest, WrapKeepsTheKindAndPutsThePrefixInFront) {
  for (ErrorKind kind :
       {ErrorKind::kInternal, ErrorKind::kNotFound, ErrorKind::kInvalid, ErrorKind::kConstraint,
        ErrorKind::kBusy, ErrorKind::kCancelled, ErrorKind::kIO}) {
    const Error inner{"sql: no rows in result set", kind};
    // Wrap returns an unexpected; error() takes the Error out so that it can be wrapped again. The
    // outermost prefix ends up first.
    const Error once = Wrap("fetch department by code: ", inner).error();
    const Error twice = Wrap("department \"X\" not found: ", once).error();
    EXPECT_EQ(twice.message,
              "department \"X\" not found: fetch department by code: sql: no rows in result set");
    EXPECT_EQ(twice.kind, kind) << ErrorKindName(kind);
  }
}

TEST(ErrorTest, EachPredicateAnswersOnlyItsKind) {
  struct Case {
    ErrorKind kind;
    bool (Error::*is)() const;
  };
  const Case cases[] = {
      {ErrorKind::kInternal, &Error::IsInternal},
      {ErrorKind::kNotFound, &Error::IsNotFound},
      {ErrorKind::kInvalid, &Error::IsInvalid},
      {ErrorKind::kConstraint, &Error::IsConstraint},
      {ErrorKind::kBusy, &Error::IsBusy},
      {ErrorKind::kCancelled, &Error::IsCancelled},
      {ErrorKind::kIO, &Error::IsIOError},
      {ErrorKind::kTooLarge, &Error::IsTooLarge},
      {ErrorKind::kConflict, &Error::IsConflict},
      {ErrorKind::kPrecondition, &Error::IsPrecondition},
      {ErrorKind::kUnavailable, &Error::IsUnavailable},
  };
  for (const Case& c : cases) {
    // Asks each predicate about each kind in the table, 121 pairs, so one that also accepts a
    // second kind is caught. A new kind needs its own row to be covered.
    for (const Case& other : cases) {
      const Error e{"x", other.kind};
      EXPECT_EQ((e.*c.is)(), c.kind == other.kind)
          << ErrorKindName(c.kind) << " asked of " << ErrorKindName(other.kind);
    }
  }
}

TEST(ErrorTest, BornKinds) {
  // A bare message is a fault nobody placed, never a success of some kind.
  EXPECT_TRUE(Fail("sql: database is closed").error().IsInternal());
  // The kind, not the wording, marks a cancellation, but the message text is fixed here as well.
  const Error cancelled = CancelledError();
  EXPECT_TRUE(cancelled.IsCancelled());
  EXPECT_EQ(cancelled.message, "context canceled");
}

}  // namespace
}  // namespace ledvar
