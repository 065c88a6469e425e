#include "internal/provider/drusel/drusel.h"

#include <gtest/gtest.h>

#include "internal/testing/adaptertest/adaptertest.h"

namespace provider::drusel {
namespace {

auto Make() {
  return [](std::string id, std::string secret) { return New(std::move(id), std::move(secret), nullptr); };
}

TEST(DruselTest, BindsTheSharedAdapterToTheSite) {
  adaptertest::ExpectRegistrarSite(Make(), "drusel", brontivo::ErrConnectionTestRequiresZone());
}

TEST(DruselTest, RefusesBlankCredentials) {
  adaptertest::ExpectRegistrarSiteRefusesBlankCredentials(Make(), "drusel");
}

}  // namespace
}  // namespace provider::drusel
