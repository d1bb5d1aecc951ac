// Copying the public fields of one record into another.
#pragma once

#include <tuple>

namespace ferrow::lib::structs {

// A record takes part by listing its public fields, in declaration order:
//
//   struct Transport {
//     int MaxIdleConns = 100;
//     static constexpr auto PublicFields() {
//       return std::tuple{&Transport::MaxIdleConns};
//     }
//    private:
//     Pool pool_;  // keeps its value
//   };
template <class T>
concept HasPublicFields = requires { T::PublicFields(); };

// SetDefaults gives each public field of dst the value of the same field of
// src (a shallow copy); every other member of dst keeps its value.
template <HasPublicFields T>
void SetDefaults(T& dst, const T& src) {
  std::apply([&](auto... field) { ((dst.*field = src.*field), ...); }, T::PublicFields());
}

}  // namespace ferrow::lib::structs
