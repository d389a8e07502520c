#include <gtest/gtest.h>

#include "state/state.hpp"

namespace tarno {
namespace {

TEST(Identity, PeerIdsAreFreshVersion4Uuids) {
  const auto a = new_identity(), b = new_identity();
  EXPECT_NE(a.peer_id, b.peer_id);
  ASSERT_EQ(a.peer_id.size(), 36u);
  EXPECT_EQ(a.peer_id[14], '4');
  EXPECT_NE(std::string("89ab").find(a.peer_id[19]), std::string::npos);
}

}  // namespace
}  // namespace tarno
