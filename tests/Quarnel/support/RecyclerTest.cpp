#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "Quarnel/support/Recycler.hpp"

namespace {

using Quarnel::support::Recycler;

struct Block {
  long payload[6];
};

TEST(Recycler, ABlockGivenBackIsHandedOutAgain) {
  if (Recycler<Block>::kKept == 0) GTEST_SKIP() << "no recycling under AddressSanitizer";
  Recycler<Block> r;
  Block* a = r.allocate(1);
  r.deallocate(a, 1);
  EXPECT_EQ(r.allocate(1), a);
  r.deallocate(a, 1);
  // Arrays go to the heap and back, never to the list.
  Block* many = r.allocate(3);
  r.deallocate(many, 3);
  EXPECT_EQ(r.allocate(1), a);
  r.deallocate(a, 1);
}

TEST(Recycler, ListsKeepAFewBlocksAndLetTheRestGo) {
  // More blocks than a list keeps, given back on this thread and on others,
  // some of them made elsewhere: nothing is lost nor given out twice (the
  // sanitizer builds see to the heap's side).
  Recycler<Block> r;
  std::vector<Block*> blocks;
  for (std::size_t i = 0; i < 3 * Recycler<Block>::kKept + 5; ++i) blocks.push_back(r.allocate(1));
  EXPECT_EQ(std::set<Block*>(blocks.begin(), blocks.end()).size(), blocks.size());
  std::thread other([&] {
    for (std::size_t i = 0; i < blocks.size() / 2; ++i) r.deallocate(blocks[i], 1);
    Block* made = r.allocate(1);
    r.deallocate(made, 1);
  });
  other.join();
  for (std::size_t i = blocks.size() / 2; i < blocks.size(); ++i) r.deallocate(blocks[i], 1);
  // Shared objects made with it, as the library makes them.
  std::vector<std::shared_ptr<Block>> shared;
  for (int i = 0; i < 200; ++i) shared.push_back(std::allocate_shared<Block>(r));
  std::thread([moved = std::move(shared)]() mutable { moved.clear(); }).join();
}

}  // namespace
