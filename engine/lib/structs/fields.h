// A record's keyed field table: each wire key with the member it stands
// for, in wire order, so that one table serves reading and writing.
//
//   constexpr std::tuple kUserFields{
//       Field{"id", &User::ID},
//       Field{"email", &User::Email, kIfSet}};
//   EachField(kUserFields, [&](const auto& f) { Put(j, f.key, user.*f.member); });
//
// What a value looks like on the wire is the codec's business (the caller
// of EachField); the table only says which key, which member, and whether
// the member is written always or only when it is set.
#pragma once

#include <tuple>
#include <type_traits>

namespace ferrow::lib::structs {

// When a field is written: always, or only when it holds a value.
struct Always {};
struct IfSet {};
inline constexpr IfSet kIfSet;

template <class R, class M, class When = Always>
struct Field {
  using Record = R;
  using Member = M;
  static constexpr bool ifSet = std::is_same_v<When, IfSet>;

  const char* key;
  M R::* member;
  When when{};
};
template <class R, class M>
Field(const char*, M R::*) -> Field<R, M, Always>;
template <class R, class M, class When>
Field(const char*, M R::*, When) -> Field<R, M, When>;

// EachField calls fn with each field of the table, in table order.
template <class... F, class Fn>
constexpr void EachField(const std::tuple<F...>& fields, Fn&& fn) {
  std::apply([&](const F&... f) { (fn(f), ...); }, fields);
}

}  // namespace ferrow::lib::structs
