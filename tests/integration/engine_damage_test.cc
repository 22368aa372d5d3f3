// Damaged files opened in-process, every 8th variant (about 2,900; see engine_damage.h): the
// run the sanitizer builds make.
#include "integration/engine_damage.h"

namespace vyke::core::damage {
namespace {

TEST(EngineDamage, EveryEighthVariantOpensConsistentlyOrFailsWithAMessage) { RunVariants(8); }

}  // namespace
}  // namespace vyke::core::damage
