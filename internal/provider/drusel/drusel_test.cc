#include "internal/provider/drusel/drusel.h"

#include <gtest/gtest.h>

#include "internal/apperror/apperror.h"

namespace provider::drusel {
namespace {

TEST(DruselTest, BindsTheSharedAdapterToTheSite) {
  auto p = New("instance", "secret", nullptr);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->name(), "drusel");

  // The connection test names the site and sends nothing.
  auto err = errs::ErrorOf((*p)->TestConnection(ctx::Context::Background()));
  ASSERT_TRUE(err);
  EXPECT_EQ(apperror::KindOf(err), "validation");
  EXPECT_EQ(err.Message(), "validation error: drusel connection test requires a DNS zone");
  EXPECT_TRUE(errs::Is(err, brontivo::ErrConnectionTestRequiresZone()));

  // A zone name is checked in the site's words.
  auto listed = (*p)->ListRecords(ctx::Context::Background(), " ");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), "validation error: drusel zone name is required");
}

TEST(DruselTest, RefusesBlankCredentials) {
  for (auto [id, secret] : {std::pair{"", "s"}, std::pair{"id", " "}, std::pair{" \t", "s"}}) {
    auto p = New(id, secret, nullptr);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "drusel id and secret must not be empty");
    EXPECT_EQ(errs::As<apperror::Error>(p.error()), nullptr);
  }
}

}  // namespace
}  // namespace provider::drusel
