/*
 * Opens the system's maths library and a library that does not exist, to check binding, null
 * pointers after a failure and which error text is kept. The first test uses SharedLibrary
 * directly, the second goes through bind_library(). Both rely on libm.so.6 being present.
 */
#include "core/shared_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

TEST(SharedLibrary, BindsWhatTheLibraryHasAndSaysWhatItLacks) {
  SharedLibrary maths("libm.so.6");
  ASSERT_TRUE(maths.loaded()) << maths.error();
  double (*cosine)(double) = nullptr;
  ASSERT_TRUE(maths.bind(cosine, "cos"));
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

  // Starts out non-null, so the null seen afterwards must have been written by the failed bind().
  int (*missing)(int) = [](int x) { return x; };
  EXPECT_FALSE(maths.bind(missing, "orvanta_no_such_function"));
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(maths.error().find("orvanta_no_such_function"), std::string::npos) << maths.error();

  SharedLibrary absent("liborvanta-absent.so.1");
  EXPECT_FALSE(absent.loaded());
  EXPECT_NE(absent.error().find("liborvanta-absent.so.1"), std::string::npos) << absent.error();
  // cosine still holds the address from the first library here; the failed bind() has to clear it.
  EXPECT_FALSE(absent.bind(cosine, "cos"));
  EXPECT_EQ(cosine, nullptr);
}

struct Maths {
  double (*cosine)(double) = nullptr;
};

TEST(SharedLibrary, BoundOnceOrWithTheReasonWhyNot) {
  auto bound = bind_library<Maths>(
      "libm.so.6", [](SharedLibrary& l, Maths& m) { return l.bind(m.cosine, "cos"); }, "unused");
  EXPECT_EQ(bound.error, "");
  ASSERT_NE(bound.functions.cosine, nullptr);
  EXPECT_DOUBLE_EQ(bound.functions.cosine(0.0), 1.0);

  // The loader has given a reason, so the fallback "unused" must not appear.
  auto lacking = bind_library<Maths>(
      "libm.so.6", [](SharedLibrary& l, Maths& m) { return l.bind(m.cosine, "orvanta_no_such_function"); }, "unused");
  EXPECT_NE(lacking.error.find("orvanta_no_such_function"), std::string::npos) << lacking.error;

  // Binding succeeds but the callback still returns false, as when a library's own start-up fails.
  // The loader has no message then, so the fallback becomes the error.
  auto refused = bind_library<Maths>(
      "libm.so.6", [](SharedLibrary& l, Maths& m) { return l.bind(m.cosine, "cos") && false; }, "start-up failed");
  EXPECT_EQ(refused.error, "start-up failed");

  // The callback would report success, but it is not called when the library cannot be opened.
  auto absent = bind_library<Maths>("liborvanta-absent.so.1", [](SharedLibrary&, Maths&) { return true; }, "unused");
  EXPECT_NE(absent.error.find("liborvanta-absent.so.1"), std::string::npos) << absent.error;
}

}  // namespace
}  // namespace orvanta
