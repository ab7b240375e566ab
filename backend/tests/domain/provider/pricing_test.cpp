// The cost of one model request from the model's prices.
#include "domain/provider/pricing.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Prices are per million tokens and reasoning tokens are charged at the completion price. For
// example, 2.0 + 10.0 × 0.5 = 7.0, then a 50 percent markup gives 10.5. With no prices the cost is
// nullopt whatever the markup, while zero tokens cost 0.0.
TEST(Pricing, RequestCost) {
  struct Case {
    const char* name;
    ModelPricing price;
    TokenUse tokens;
    double markup;
    std::optional<double> want;
  } cases[] = {
      {"no prices", {0, 0}, {1000, 1000, 0}, 0, std::nullopt},
      {"no prices, markup or not", {0, 0}, {1000, 1000, 0}, 20, std::nullopt},
      {"input and output", {2.0, 10.0}, {1'000'000, 500'000, 0}, 0, 7.0},
      {"reasoning at the completion price", {2.0, 10.0}, {0, 100'000, 100'000}, 0, 2.0},
      {"only a prompt price", {3.0, 0}, {1'000'000, 1'000'000, 0}, 0, 3.0},
      {"markup raises the cost", {2.0, 10.0}, {1'000'000, 500'000, 0}, 50, 10.5},
      {"no tokens", {2.0, 10.0}, {0, 0, 0}, 50, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = request_cost(c.price, c.tokens, c.markup);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) EXPECT_DOUBLE_EQ(*got, *c.want);
  }
}

}  // namespace
}  // namespace velmora
