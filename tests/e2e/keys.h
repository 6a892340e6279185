// API keys for tests that run the server with a keys file: one key a role, made by
// `ledvar keys new`, and requests made as each.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command.h"
#include "harness.h"

namespace e2e {

struct Key {
  std::string key;   // what a client sends
  std::string line;  // the keys file's line for it
};

inline Key MakeKey(const std::string& name, const std::string& role) {
  auto r = RunTool(Binary() + " keys new " + name + " " + role + " 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  const size_t nl = r.out.find('\n');
  return {r.out.substr(0, nl), r.out.substr(nl + 1)};
}

// A keys file with this text in a temporary directory of its own.
inline std::string KeysFile(const std::string& text) {
  std::string t = (std::filesystem::temp_directory_path() / "ledvar-keys.XXXXXX").string();
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  const std::string file = t + "/keys";
  WriteTextFile(file, text);
  return file;
}

// A server with a read key "rita", a write key "wes", a second write key "wyn" and an admin
// key "ada".
class WithRoles : public ::testing::Test {
 protected:
  WithRoles()
      : reader_(MakeKey("rita", "read")),
        writer_(MakeKey("wes", "write")),
        other_writer_(MakeKey("wyn", "write")),
        admin_(MakeKey("ada", "admin")),
        app_({.env = {{"LEDVAR_KEYS_FILE", KeysFile(reader_.line + writer_.line +
                                                    other_writer_.line + admin_.line)}}}) {}

  Response As(const Key& k, const std::string& method, const std::string& target,
              const std::string& body = "",
              std::vector<std::string> headers = {"Content-Type: application/json"}) {
    headers.push_back("Authorization: Bearer " + k.key);
    return app_.Connect().Request(method, target, body, headers);
  }

  Key reader_, writer_, other_writer_, admin_;
  Ledvar app_;
};

}  // namespace e2e
