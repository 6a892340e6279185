#include "store.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(OpenStore, RefusesABadPoolSizeBeforeConnecting) {
  for (const char* size : {"0", "-1", "ten", "1001", "8 "}) {
    StoreSettings s;
    s.database_url = "postgresql:///nowhere?host=/nonexistent";
    s.pool_size = size;
    auto db = OpenStore(Context::Background(), s);
    ASSERT_FALSE(db) << size;
    EXPECT_EQ(db.error().message,
              std::string("LEDVAR_DB_POOL_SIZE must be a whole number from 1 to "
                          "1000, not \"") +
                  size + "\"");
  }
}

}  // namespace
}  // namespace ledvar
