// What a model request costs, from the model's prices per million tokens.
#pragma once
#include "domain/provider/provider.hpp"

#include <optional>

namespace velmora {

struct TokenUse {
  long long input = 0, output = 0, reasoning = 0;
};

// The cost in dollars: input at the prompt price, output and reasoning at the completion price,
// raised by `markup_percent` (the hosted account's markup; 0 without one). None when the
// model has no prices.
std::optional<double> request_cost(const ModelPricing& price, const TokenUse& tokens, double markup_percent);

}  // namespace velmora
