/*
 * Prices one request in dollars from per-million-token prices, the token counts and a markup.
 */
#include "domain/provider/pricing.hpp"

namespace velmora {

std::optional<double> request_cost(const ModelPricing& price, const TokenUse& tokens, double markup_percent) {
  if (price.prompt <= 0 && price.completion <= 0) return std::nullopt;
  // For example, 1000 input tokens at 2 and 500 output tokens at 8 give 0.002 + 0.004 = 0.006.
  double cost = tokens.input * price.prompt / 1000000.0 + (tokens.output + tokens.reasoning) * price.completion / 1000000.0;
  if (markup_percent > 0) cost *= 1 + markup_percent / 100.0;
  return cost;
}

}  // namespace velmora
