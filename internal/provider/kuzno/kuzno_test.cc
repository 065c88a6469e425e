#include "internal/provider/kuzno/kuzno.h"

#include <gtest/gtest.h>

#include "internal/testing/adaptertest/adaptertest.h"

namespace provider::kuzno {
namespace {

auto Make() {
  return [](std::string id, std::string secret) { return New(std::move(id), std::move(secret), nullptr); };
}

TEST(KuznoTest, BindsTheSharedAdapterToTheSite) {
  adaptertest::ExpectRegistrarSite(Make(), "kuzno", brontivo::ErrConnectionTestRequiresZone());
}

TEST(KuznoTest, RefusesBlankCredentials) {
  adaptertest::ExpectRegistrarSiteRefusesBlankCredentials(Make(), "kuzno");
}

}  // namespace
}  // namespace provider::kuzno
