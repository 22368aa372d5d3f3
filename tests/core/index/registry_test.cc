/*
 * Checks the index-type registry: the shared Compose() object maps each known type code to a
 * handler of the expected class and hands out entry objects only for some codes. A fresh
 * ComposeType starts empty, and a later registration for a code overwrites the earlier one.
 */
#include "core/index/registry.h"

#include <gtest/gtest.h>

#include "core/index/btree_handler.h"
#include "core/index/compose_chain.h"
#include "core/index/primary_handler.h"
#include "core/index/time_index.h"

namespace vyke::core {
namespace {

TEST(Registry, MapsEveryIndexTypeToItsHandlerAndEntryObject) {
  ComposeType& c = Compose();
  EXPECT_NE(dynamic_cast<TimeIndexHandler*>(c.GetHandler(IndexTypeTime)), nullptr);
  EXPECT_NE(dynamic_cast<PrimaryHandler*>(c.GetHandler(IndexTypePrimary)), nullptr);
  EXPECT_NE(dynamic_cast<BTreeHandler*>(c.GetHandler(IndexTypeStr)), nullptr);
  EXPECT_NE(dynamic_cast<ComposeChainHandler*>(c.GetHandler(IndexTypeCompose)), nullptr);
  EXPECT_NE(dynamic_cast<BTreeHandler*>(c.GetHandler(IndexTypeBTree)), nullptr);
  // One stateless instance serves both B-tree codes.
  EXPECT_EQ(c.GetHandler(IndexTypeStr), c.GetHandler(IndexTypeBTree));
  // Codes 0, 6 and 255 have no handler; the code is streamed into the failure message so a failing
  // value is named.
  for (int t : {0, 6, 255}) EXPECT_EQ(c.GetHandler(static_cast<std::uint8_t>(t)), nullptr) << t;

  ASSERT_NE(c.GetEntryHandler(IndexTypeTime), nullptr);
  EXPECT_NE(dynamic_cast<TimeDataPage*>(&c.GetEntryHandler(IndexTypeTime)->DataEntry()), nullptr);
  ASSERT_NE(c.GetEntryHandler(IndexTypeCompose), nullptr);
  EXPECT_NE(dynamic_cast<ComposeEntryPage*>(&c.GetEntryHandler(IndexTypeCompose)->DataEntry()),
            nullptr);
  EXPECT_NE(c.GetEntryHandler(IndexTypeStr), nullptr);
  // Str and BTree share one handler, yet only Str has an entry object, so entry objects are
  // registered per code rather than per handler.
  EXPECT_EQ(c.GetEntryHandler(IndexTypePrimary), nullptr);
  EXPECT_EQ(c.GetEntryHandler(IndexTypeBTree), nullptr);
  // Compose() returns the same object on every call, so the lookups above describe the one shared
  // registry.
  EXPECT_EQ(&Compose(), &c);
}

TEST(Registry, ALaterRegistrationReplacesTheEarlierOne) {
  // A default-constructed ComposeType has no registrations, independent of the shared one.
  ComposeType c;
  ComposeChainHandler compose;
  TimeIndexHandler time;
  EXPECT_EQ(c.GetHandler(IndexTypeCompose), nullptr);
  c.RegisterHandler(IndexTypeCompose, compose);
  // The second registration wins even when its handler is of a different class.
  c.RegisterHandler(IndexTypeCompose, time);
  EXPECT_EQ(c.GetHandler(IndexTypeCompose), &time);
}

}  // namespace
}  // namespace vyke::core
