/*
 * Checks should_compact, which says whether a response's token usage has reached the usable part
 * of the model's context. The usable part is the context size less an output reserve and a further
 * reserve. The table pins those reserve rules and how the usage total is read, and each row
 * carries its name so a failing row can be identified.
 */
#include "engine/generation/compaction.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using velmora::generation::should_compact;

TEST(CompactionTrigger, UsableContextDecides) {
  struct Case {
    const char* name;
    json usage;
    long long context;
    std::optional<long long> output, reserved;
    bool expected;
  };
  // For context 128000 and output 16384 the usable size is 95232, so 95232 compacts and 95231 does
  // not. With an output limit of 0 or none it is 128000 - 8192 - 8192 = 111616. A context of 4096
  // never triggers. When total is 0 or absent the counts are summed without cache_write: 90000 +
  // 3000 + 2000 + 232 = 95232.
  const Case cases[] = {
      // 128000 - 16384 - 16384 = 95232.
      {"at the usable size", {{"total", 95232}}, 128000, 16384, std::nullopt, true},
      {"just below", {{"total", 95231}}, 128000, 16384, std::nullopt, false},
      {"no output limit: 8192 reserve twice",
       {{"total", 128000 - 8192 - 8192}},
       128000,
       std::nullopt,
       std::nullopt,
       true},
      {"output limit 0 counts as none",
       {{"total", 128000 - 16384 - 1}},
       128000,
       0,
       std::nullopt,
       false},
      {"large output limit: reserve capped at 20000",
       {{"total", 200000 - 64000 - 20000}},
       200000,
       64000,
       std::nullopt,
       true},
      {"explicit reserve", {{"total", 100000 - 8192 - 1000}}, 100000, std::nullopt, 1000, true},
      {"default context never triggers",
       {{"total", 1000000}},
       4096,
       std::nullopt,
       std::nullopt,
       false},
      {"total 0 sums the counts",
       {{"total", 0}, {"input", 90000}, {"output", 6000}},
       128000,
       16384,
       std::nullopt,
       true},
      {"sum without cache writes",
       {{"input", 90000},
        {"output", 3000},
        {"reasoning", 2000},
        {"cache_read", 232},
        {"cache_write", 50000}},
       128000,
       16384,
       std::nullopt,
       true},
      {"sum just short without cache writes",
       {{"input", 90000},
        {"output", 3000},
        {"reasoning", 2000},
        {"cache_read", 231},
        {"cache_write", 50000}},
       128000,
       16384,
       std::nullopt,
       false},
      {"empty usage", json::object(), 128000, 16384, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_compact(c.usage, c.context, c.output, c.reserved), c.expected) << c.name;
  }
}
