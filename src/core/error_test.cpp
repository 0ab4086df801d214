/*
 * Checks errors by text and by identity, since two errors may read alike and still be different.
 * The cases cover wrapping, empty values, joining, the fixed errors, and results that carry either
 * a value or an error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace kb {
namespace {

TEST(Error, WrapKeepsTextAndIdentity) {
  Error base = Error::New("disk full");
  Error wrapped = Error::Wrap("write chunk", Error::Wrap("upload", base));
  EXPECT_EQ(wrapped.Message(), "write chunk: upload: disk full");
  EXPECT_TRUE(Is(wrapped, base));
  EXPECT_FALSE(Is(wrapped, Error::New("disk full")));  // same text, other identity
  // The search runs from a wrapper towards its cause, never back.
  EXPECT_FALSE(Is(base, wrapped));

  Error custom = Error::WithCause("backup stopped early", ErrCanceled());
  // The cause adds nothing to the text here, yet is still found below, even through a further
  // wrapping.
  EXPECT_EQ(custom.Message(), "backup stopped early");
  EXPECT_TRUE(Is(Error::Wrap("run", custom), ErrCanceled()));
}

TEST(Error, EmptyValues) {
  Error none;
  EXPECT_TRUE(none.ok()) << none.Message();
  EXPECT_EQ(none.Message(), "");
  // Two successes match each other, but success never matches a failure, in either argument
  // position.
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_FALSE(Is(none, ErrEOF()));
  EXPECT_FALSE(Is(ErrEOF(), Error()));
}

TEST(Error, JoinSkipsEmptyAndKeepsMembers) {
  EXPECT_TRUE(Join({}).ok());
  EXPECT_TRUE(Join({Error(), Error()}).ok());

  Error a = Error::New("first");
  Error b = Error::Wrap("second", ErrDeadlineExceeded());
  // The empty entries must leave neither a blank line in the text nor a member behind.
  Error joined = Join({Error(), a, Error(), b});
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.Message(), "first\nsecond: context deadline exceeded");
  EXPECT_TRUE(Is(joined, a));
  // The target sits three steps down: through the outer wrapping, into a joined member, then along
  // that member's own cause.
  EXPECT_TRUE(Is(Error::Wrap("outer", joined), ErrDeadlineExceeded()));
  EXPECT_FALSE(Is(joined, ErrCanceled()));
  EXPECT_EQ(Join({a}).Message(), "first");
}

TEST(Error, FixedTexts) {
  EXPECT_EQ(ErrCanceled().Message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().Message(), "context deadline exceeded");
  EXPECT_EQ(ErrTimeout().Message(), "i/o timeout");
  EXPECT_EQ(ErrEOF().Message(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF().Message(), "unexpected EOF");
  EXPECT_EQ(ErrClosed().Message(), "use of closed connection");
  // Two separate calls must yield the same node, or callers could not test for a fixed error.
  EXPECT_TRUE(Is(ErrEOF(), ErrEOF()));
}

TEST(Error, ResultCarriesValueOrError) {
  Result<int> r = Fail("bad value");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "bad value");

  Result<int> v = 7;
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, 7);
  // A plain std::expected of the same kind converts, value or error.
  Result<std::string> from = std::expected<std::string, Error>(std::unexpect, ErrEOF());
  ASSERT_FALSE(from.ok());
  EXPECT_TRUE(Is(from.error(), ErrEOF()));
  // The void form defaults to success, so a function with nothing to return can use it.
  Result<void> done;
  EXPECT_TRUE(done.ok());
}

}  // namespace
}  // namespace kb
