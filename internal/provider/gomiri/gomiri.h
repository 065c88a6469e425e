// The registrar DNS API at the gomiri site.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/provider/brontivo/brontivo.h"

namespace provider::gomiri {

// The site name, also its provider type.
inline constexpr std::string_view kName = "gomiri";
// The site's web origin.
inline constexpr std::string_view kDefaultBaseURL = "https://www.gomiri.com";

// The registrar adapter bound to this site; errors as brontivo::New gives
// them.
errs::Result<std::unique_ptr<brontivo::Provider>> New(std::string access_instance_id,
                                                      std::string secret,
                                                      std::shared_ptr<httpclient::Client> client,
                                                      brontivo::Options options = {});

}  // namespace provider::gomiri
