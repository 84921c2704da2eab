#pragma once
// ZELVIK_TRY(expr): when the std::expected that `expr` gives holds an error, the enclosing
// function returns that error; otherwise the value is dropped and the function goes on.

#include <expected>
#include <utility>

#define ZELVIK_TRY(expr)                                            \
  do {                                                              \
    if (auto zelvik_try_result = (expr); !zelvik_try_result)        \
      return std::unexpected(std::move(zelvik_try_result.error())); \
  } while (0)
