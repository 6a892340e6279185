#include "config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ledvar {
namespace {

TEST(RedactPassword, HidesEveryFormOfThePassword) {
  const struct {
    std::string url, logged;
  } cases[] = {
      {"postgresql://ledvar:s3cr%40t@db.example:5432/ledvar",
       "postgresql://ledvar:xxxxx@db.example:5432/ledvar"},
      {"postgres://ledvar:a:b@db/ledvar?sslmode=require",
       "postgres://ledvar:xxxxx@db/ledvar?sslmode=require"},
      {"postgresql://ledvar@db/ledvar?password=s3cret&sslmode=require",
       "postgresql://ledvar@db/ledvar?password=xxxxx&sslmode=require"},
      {"postgresql:///ledvar?host=/run/postgresql", "postgresql:///ledvar?host=/run/postgresql"},
      {"host=db dbname=ledvar password=s3cret user=ledvar",
       "host=db dbname=ledvar password=xxxxx user=ledvar"},
      {"host=db password = 'it\\'s a secret' user=ledvar", "host=db password = xxxxx user=ledvar"},
      // A word that only ends in "password" is another parameter.
      {"host=db oldpassword=x", "host=db oldpassword=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactPassword(c.url), c.logged) << c.url;
}

// A fake environment for one test: the variables it names, nothing else.
struct FakeEnv {
  static inline std::map<std::string, std::string> vars;
  static const char* Lookup(const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  }
};

TEST(ReadConfig, DefaultsWhenUnsetOrEmpty) {
  for (const std::map<std::string, std::string>& env :
       {std::map<std::string, std::string>{},
        {{"PORT", ""}, {"DB_PATH", ""}, {"DATABASE_URL", ""}, {"LEDVAR_DB_POOL_SIZE", ""}}}) {
    FakeEnv::vars = env;
    const Config c = ReadConfig(FakeEnv::Lookup);
    ASSERT_FALSE(c.invalid);
    EXPECT_EQ(c.port, "8080");
    EXPECT_EQ(c.db_path, "ledvar.db");
    EXPECT_FALSE(c.UsesPostgres());
    EXPECT_FALSE(c.UsesTls());
    EXPECT_EQ(c.db_pool_size, 16u);
    EXPECT_EQ(c.StoreLogName(), "ledvar.db");
  }
}

TEST(ReadConfig, AllowedHostsAreAListOfNames) {
  FakeEnv::vars = {{"LEDVAR_ALLOWED_HOSTS", " Ledvar.Example ,, 10.0.0.5:8080,"}};
  EXPECT_EQ(ReadConfig(FakeEnv::Lookup).allowed_hosts,
            (std::vector<std::string>{"ledvar.example", "10.0.0.5:8080"}));
  FakeEnv::vars = {};
  EXPECT_TRUE(ReadConfig(FakeEnv::Lookup).allowed_hosts.empty());
}

TEST(ReadConfig, TheConnectionLimitIsTheSettingElseWhatTheDescriptorsLeave) {
  FakeEnv::vars = {};
  EXPECT_EQ(ReadConfig(FakeEnv::Lookup).MaxConnections(1024), 768u);
  EXPECT_EQ(ReadConfig(FakeEnv::Lookup).MaxConnections(100), 1u);
  FakeEnv::vars = {{"LEDVAR_MAX_CONNECTIONS", "5000"}};
  EXPECT_EQ(ReadConfig(FakeEnv::Lookup).MaxConnections(1024), 5000u);
  for (const char* bad : {"0", "-1", "12x", "1000001", " 5"}) {
    FakeEnv::vars = {{"LEDVAR_MAX_CONNECTIONS", bad}};
    const Config c = ReadConfig(FakeEnv::Lookup);
    ASSERT_TRUE(c.invalid) << bad;
    EXPECT_EQ(c.invalid->text, std::string("LEDVAR_MAX_CONNECTIONS must be a whole number from 1 "
                                           "to 1000000, not \"") +
                                   bad + "\"");
  }
}

TEST(ReadConfig, RefusesABadPoolSizeOnlyWhereItIsUsed) {
  for (const char* size : {"0", "-1", "ten", "1001", "8 "}) {
    FakeEnv::vars = {{"DATABASE_URL", "postgresql:///nowhere"}, {"LEDVAR_DB_POOL_SIZE", size}};
    const Config c = ReadConfig(FakeEnv::Lookup);
    ASSERT_TRUE(c.invalid) << size;
    EXPECT_EQ(c.invalid->log_message, "failed to open database");
    EXPECT_EQ(c.invalid->text, std::string("LEDVAR_DB_POOL_SIZE must be a whole number from 1 to "
                                           "1000, not \"") +
                                   size + "\"");
    // The SQLite store has no pool size to read.
    FakeEnv::vars.erase("DATABASE_URL");
    EXPECT_FALSE(ReadConfig(FakeEnv::Lookup).invalid) << size;
  }
  FakeEnv::vars = {{"DATABASE_URL", "postgresql://u:pw@db/x"}, {"LEDVAR_DB_POOL_SIZE", "1000"}};
  const Config c = ReadConfig(FakeEnv::Lookup);
  ASSERT_FALSE(c.invalid);
  EXPECT_EQ(c.db_pool_size, 1000u);
  EXPECT_EQ(c.StoreLogName(), "postgresql://u:xxxxx@db/x");
}

TEST(ReadConfig, TlsNeedsBothFiles) {
  for (const char* set : {"LEDVAR_TLS_CERT", "LEDVAR_TLS_KEY"}) {
    FakeEnv::vars = {{set, "/x.pem"}};
    const Config c = ReadConfig(FakeEnv::Lookup);
    ASSERT_TRUE(c.invalid) << set;
    EXPECT_EQ(c.invalid->log_message, "failed to load TLS");
    EXPECT_EQ(c.invalid->text, "LEDVAR_TLS_CERT and LEDVAR_TLS_KEY must be set together");
  }
}

TEST(ReadConfig, TheReportingCurrencyIsAnIso4217Code) {
  FakeEnv::vars = {};
  EXPECT_EQ(ReadConfig(FakeEnv::Lookup).reporting_currency, "DKK");
  FakeEnv::vars = {{"LEDVAR_REPORTING_CURRENCY", "JPY"}};
  EXPECT_EQ(ReadConfig(FakeEnv::Lookup).reporting_currency, "JPY");
  for (const char* code : {"dkk", "EURO", "XAU", "ABC", " EUR"}) {
    FakeEnv::vars = {{"LEDVAR_REPORTING_CURRENCY", code}};
    const Config c = ReadConfig(FakeEnv::Lookup);
    ASSERT_TRUE(c.invalid) << code;
    EXPECT_EQ(c.invalid->log_message, "invalid reporting currency");
    EXPECT_EQ(c.invalid->text,
              std::string("LEDVAR_REPORTING_CURRENCY must be a currency code of ISO 4217, not \"") +
                  code + "\"");
  }
}

}  // namespace
}  // namespace ledvar
