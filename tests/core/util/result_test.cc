// Error chains as printed: each level's words once, the innermost cause's last.
#include <gtest/gtest.h>

#include <string>

#include "vyke/result.h"

namespace vyke {
namespace {

// One kind used at two levels of the first case: the chain must name it only once.
constexpr ErrorKind kLoadFailed{"load failed"};

TEST(ErrorChain, EachLevelAddsItsWordsOnce) {
  const Error sys = Error::Msg("sync db: Input/output error");
  struct Case {
    const char* what;
    Error error;
    std::string chain;
  };
  // Words a level shares with its cause appear once. When the outer message already holds the
  // inner one, as in the quoting wrap, or the inner one begins with the outer, only the longer
  // text is shown. Otherwise levels are joined by " <- ".
  const Case cases[] = {
      {"a kind over the same kind", Error(kLoadFailed).WithCause(Error(kLoadFailed).WithCause(sys)),
       "load failed <- sync db: Input/output error"},
      {"a wrap that quotes its cause", Error::Wrap("insert: " + std::string(sys.message()), sys),
       "insert: sync db: Input/output error"},
      {"a wrap that does not", Error::Wrap("table items", sys),
       "table items <- sync db: Input/output error"},
      {"a cause that says all its wrapper said", Error::Wrap("load failed",
                                                             Error::Msg("load failed: page 7")),
       "load failed: page 7"},
      {"a message without a cause", sys, "sync db: Input/output error"},
  };
  // `what` labels a failing expectation with its case.
  for (const Case& c : cases) EXPECT_EQ(c.error.Chain(), c.chain) << c.what;
  // Chain's argument replaces the default " <- " separator.
  EXPECT_EQ(Error::Wrap("compact: table items", sys).Chain(": "),
            "compact: table items: sync db: Input/output error");
}

}  // namespace
}  // namespace vyke
