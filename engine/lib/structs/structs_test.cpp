/*
 * Two tests of the record helpers: one copies a record's listed members and checks that its
 * private member stays, the other writes a record as key and text pairs through a field table and
 * reads it back through the same table. In the second, overloads picked by member type act as the
 * codec, since the table holds no conversion.
 */
#include "lib/structs/structs.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/structs/fields.h"

namespace ferrow::lib::structs {
namespace {

class Record {
 public:
  int A = 0;
  std::string B;
  std::shared_ptr<int> C;
  // Leaving hidden_ out of this list is what keeps SetDefaults from copying it.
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
  // Differs from the 7 in src, so a copied hidden_ would show below.
  dst.set_hidden(9);
  SetDefaults(dst, src);
  EXPECT_EQ(dst.A, 1);
  EXPECT_EQ(dst.B, "b");
  EXPECT_EQ(dst.C, src.C);  // shallow: the same object
  EXPECT_EQ(dst.hidden(), 9);
}

struct Keyed {
  std::string Name;
  int Count = 0;
  std::string Note;
};

constexpr std::tuple kKeyedFields{
    Field{"name", &Keyed::Name},
    Field{"count", &Keyed::Count},
    Field{"note", &Keyed::Note, kIfSet}};

std::string Text(const std::string& v) { return v; }
std::string Text(int v) { return std::to_string(v); }
void FromText(const std::string& t, std::string& v) { v = t; }
void FromText(const std::string& t, int& v) { v = std::stoi(t); }
bool Set(const std::string& v) { return !v.empty(); }
// Needed to compile even though count is always written: the plain if in the test's lambda
// instantiates Set for each member type.
bool Set(int v) { return v != 0; }

// One table drives both directions: keys in table order, a field marked
// kIfSet left out while empty, and every key read back into its member.
TEST(StructsTest, FieldTableBothWays) {
  const Keyed k{.Name = "a", .Count = 0, .Note = ""};
  std::vector<std::pair<std::string, std::string>> wire;
  auto write = [&](const Keyed& v) {
    wire.clear();
    EachField(kKeyedFields, [&](const auto& f) {
      if (f.ifSet && !Set(v.*f.member)) return;
      wire.emplace_back(f.key, Text(v.*f.member));
    });
  };
  write(k);
  EXPECT_EQ(wire, (std::vector<std::pair<std::string, std::string>>{{"name", "a"}, {"count", "0"}}));

  write(Keyed{.Name = "b", .Count = 3, .Note = "n"});
  EXPECT_EQ(wire.size(), 3u);
  EXPECT_EQ(wire.back(), (std::pair<std::string, std::string>{"note", "n"}));
  const std::map<std::string, std::string> read(wire.begin(), wire.end());
  Keyed back;
  // at throws on a missing key, so this needs the second record, which wrote all three keys; the
  // first write left out note.
  EachField(kKeyedFields, [&](const auto& f) { FromText(read.at(f.key), back.*f.member); });
  EXPECT_EQ(back.Name, "b");
  EXPECT_EQ(back.Count, 3);
  EXPECT_EQ(back.Note, "n");
}

}  // namespace
}  // namespace ferrow::lib::structs
