/*
 * Builds the handler registry: one function-local static instance per handler or entry kind is
 * registered against index type codes, with the B-tree handler and the compose entry each serving
 * two types.
 */
#include "core/index/registry.h"

#include "core/index/btree_handler.h"
#include "core/index/compose_chain.h"
#include "core/index/primary_handler.h"
#include "core/index/time_index.h"

namespace vyke::core {

ComposeType BuildCompose() {
  // These are statics so that they outlive every registry returned here, as RegisterHandler
  // requires of its handlers.
  static BTreeHandler btree;
  static ComposeChainHandler compose;
  static IndexTimeEntry time_entry;
  static ComposeEntry compose_entry;
  static PrimaryHandler primary;
  static TimeIndexHandler time;

  ComposeType c;
  c.RegisterHandler(IndexTypeBTree, btree);
  c.RegisterHandler(IndexTypeStr, btree);
  c.RegisterHandler(IndexTypeCompose, compose);
  c.registerEntry(IndexTypeTime, time_entry);
  c.registerEntry(IndexTypeCompose, compose_entry);
  c.registerEntry(IndexTypeStr, compose_entry);
  c.RegisterHandler(IndexTypePrimary, primary);
  c.RegisterHandler(IndexTypeTime, time);
  return c;
}

}  // namespace vyke::core
