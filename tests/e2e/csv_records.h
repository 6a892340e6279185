// CSV replies read back into records, for tests that hold them to the JSON forms.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/csv/reader.h"

namespace e2e {

using Records = std::vector<std::vector<std::string>>;

// Every record of the text; a fault in it fails the test.
inline Records ReadCSV(const std::string& text) {
  Records out;
  ledvar::csv::Reader reader;
  auto collect = [&](const std::vector<std::string>& fields, int64_t) -> ledvar::Status {
    out.push_back(fields);
    return {};
  };
  auto fed = reader.Feed(text, collect);
  EXPECT_TRUE(fed) << fed.error().message;
  auto finished = reader.Finish(collect);
  EXPECT_TRUE(finished) << finished.error().message;
  return out;
}

}  // namespace e2e
