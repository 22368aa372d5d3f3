// Damaged files opened in-process, every variant (about 23,000; see engine_damage.h).
#include "integration/engine_damage.h"

namespace vyke::core::damage {
namespace {

TEST(EngineDamage, EveryVariantOpensConsistentlyOrFailsWithAMessage) { RunVariants(1); }

}  // namespace
}  // namespace vyke::core::damage
