// Damaged files opened in-process, every 40th variant (about 570; see engine_damage.h): the
// run the sanitizer builds make.
#include "integration/engine_damage.h"

namespace vyke::core::damage {
namespace {

TEST(EngineDamage, EveryFortiethVariantOpensConsistentlyOrFailsWithAMessage) { RunVariants(40); }

}  // namespace
}  // namespace vyke::core::damage
