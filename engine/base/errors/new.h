// errors::New: a formatted error that keeps its %w causes in its chain.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/strfmt/format.h"

namespace ferrow::errors {

// New formats like strfmt::Sprintf; each Error given to a %w verb stays
// reachable from the new error, so Is and As find it and its classes.
template <class... Args>
Error New(std::string_view format, const Args&... args) {
  std::string text;
  std::vector<std::size_t> wrapped;
  std::vector<Error> causes;
  if constexpr (sizeof...(Args) == 0) {
    strfmt::FormatTo(text, format, {});
  } else {
    const strfmt::Arg list[] = {strfmt::MakeArg(args)...};
    strfmt::FormatTo(text, format, list, &wrapped);
    for (std::size_t i : wrapped) {
      if (*list[i].error) causes.push_back(*list[i].error);
    }
  }
  return Error(std::make_shared<const TextNode>(std::move(text), std::move(causes)));
}

}  // namespace ferrow::errors
