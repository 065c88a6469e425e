#include "internal/provider/gomiri/gomiri.h"

#include <gtest/gtest.h>

#include "internal/testing/adaptertest/adaptertest.h"

namespace provider::gomiri {
namespace {

auto Make() {
  return [](std::string id, std::string secret) { return New(std::move(id), std::move(secret), nullptr); };
}

TEST(GomiriTest, BindsTheSharedAdapterToTheSite) {
  adaptertest::ExpectRegistrarSite(Make(), "gomiri", brontivo::ErrConnectionTestRequiresZone());
}

TEST(GomiriTest, RefusesBlankCredentials) {
  adaptertest::ExpectRegistrarSiteRefusesBlankCredentials(Make(), "gomiri");
}

}  // namespace
}  // namespace provider::gomiri
