// Whether two JSON values are the same to the bit: what the JSON tests and
// the JSON fuzz target compare our reader against the reference library by.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace kestrune::test {

/// Same structure, same types at every level (integer, unsigned and float
/// kept apart, where json's own == calls 1, 1u and 1.0 equal), the same
/// bits in every float (so -0.0 is not 0.0), members in the same order.
/// Iterative: values may nest thousands deep.
inline bool identicalJson(const nlohmann::json& a, const nlohmann::json& b) {
  using json = nlohmann::json;
  std::vector<std::pair<const json*, const json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case json::value_t::number_float: {
        const double u = x->get<double>();
        const double v = y->get<double>();
        if (std::memcmp(&u, &v, sizeof u) != 0) return false;
        break;
      }
      case json::value_t::array:
        if (x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
        break;
      case json::value_t::object: {
        if (x->size() != y->size()) return false;
        for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
          if (i.key() != j.key()) return false;
          pending.emplace_back(&*i, &*j);
        }
        break;
      }
      default:
        if (*x != *y) return false;  // scalars only: no recursion
    }
  }
  return true;
}

}  // namespace kestrune::test
