#include "lib/structs/structs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ferrow::lib::structs {
namespace {

class Record {
 public:
  int A = 0;
  std::string B;
  std::shared_ptr<int> C;
  static constexpr auto PublicFields() { return std::tuple{&Record::A, &Record::B, &Record::C}; }

  int hidden() const { return hidden_; }
  void set_hidden(int v) { hidden_ = v; }

 private:
  int hidden_ = 0;
};

TEST(StructsTest, SetDefaultsCopiesPublicFieldsOnly) {
  Record src;
  src.A = 1;
  src.B = "b";
  src.C = std::make_shared<int>(3);
  src.set_hidden(7);
  Record dst;
  dst.set_hidden(9);
  SetDefaults(dst, src);
  EXPECT_EQ(dst.A, 1);
  EXPECT_EQ(dst.B, "b");
  EXPECT_EQ(dst.C, src.C);  // shallow: the same object
  EXPECT_EQ(dst.hidden(), 9);
}

}  // namespace
}  // namespace ferrow::lib::structs
