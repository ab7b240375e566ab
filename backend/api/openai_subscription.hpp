// Routes of the ChatGPT subscription sign-in.
#pragma once
#include "app/main/http.hpp"

#include <memory>

namespace velmora {
class OpenAISignIn;
}

namespace velmora::api {

void register_openai_subscription_routes(http::Router& r, std::shared_ptr<OpenAISignIn> signin);

}  // namespace velmora::api
