#include "core/ulid/ulid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velmora {
namespace {

TEST(Ulid, FormatAlphabetAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = generate_ulid();
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << id;
    EXPECT_LE(id[0], '7');  // 128 bits: the first digit carries three bits
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Ulid, TimeIsEncodedAndOrdersAsText) {
  // Known encoding of the time part (the ULID specification's example time).
  EXPECT_EQ(generate_ulid_at(1469918176385ull).substr(0, 10), "01ARYZ6S41");
  EXPECT_EQ(generate_ulid_at(0).substr(0, 10), "0000000000");
  EXPECT_EQ(generate_ulid_at(0xFFFFFFFFFFFFull).substr(0, 10), "7ZZZZZZZZZ");
  EXPECT_LT(generate_ulid_at(1000), generate_ulid_at(1001));
  EXPECT_LT(generate_ulid(), generate_ulid_at(0xFFFFFFFFFFFFull));
  // The random part differs between two ids of the same millisecond.
  EXPECT_NE(generate_ulid_at(5).substr(10), generate_ulid_at(5).substr(10));
}

}  // namespace
}  // namespace velmora
