// Damaged files opened in-process, every 16th variant (about 1,440; see engine_damage.h): the
// run the sanitizer builds make.
#include "integration/engine_damage.h"

namespace vyke::core::damage {
namespace {

TEST(EngineDamage, EverySixteenthVariantOpensConsistentlyOrFailsWithAMessage) { RunVariants(16); }

}  // namespace
}  // namespace vyke::core::damage
