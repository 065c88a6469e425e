// The adapter factory as its users see it: one fresh provider adapter per
// use, built from a stored provider account.
#pragma once

#include <memory>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/provider/provider.h"

namespace reconcile {

// Builds the adapter of one DNS provider account. Every call gives a new
// adapter (decrypted credentials live only as long as the adapter); a
// disabled, unknown or incomplete account is an error. The engine, the
// actual-state loader and the zone and provider services share this one
// interface.
class ProviderFactory {
 public:
  virtual ~ProviderFactory() = default;
  virtual errs::Result<std::shared_ptr<provider::Provider>> Provider(
      const ctx::Context& ctx, std::string_view provider_id) = 0;
};

}  // namespace reconcile
