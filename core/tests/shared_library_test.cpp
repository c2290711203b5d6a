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

  int (*missing)(int) = [](int x) { return x; };
  EXPECT_FALSE(maths.bind(missing, "orvanta_no_such_function"));
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(maths.error().find("orvanta_no_such_function"), std::string::npos) << maths.error();

  SharedLibrary absent("liborvanta-absent.so.1");
  EXPECT_FALSE(absent.loaded());
  EXPECT_NE(absent.error().find("liborvanta-absent.so.1"), std::string::npos) << absent.error();
  EXPECT_FALSE(absent.bind(cosine, "cos"));
  EXPECT_EQ(cosine, nullptr);
}

}  // namespace
}  // namespace orvanta
