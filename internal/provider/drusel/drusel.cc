#include "internal/provider/drusel/drusel.h"

namespace provider::drusel {

errs::Result<std::unique_ptr<brontivo::Provider>> New(std::string access_instance_id,
                                                      std::string secret,
                                                      std::shared_ptr<httpclient::Client> client,
                                                      brontivo::Options options) {
  return brontivo::New(std::string(kName), kDefaultBaseURL, std::move(access_instance_id),
                       std::move(secret), std::move(client), std::move(options));
}

}  // namespace provider::drusel
